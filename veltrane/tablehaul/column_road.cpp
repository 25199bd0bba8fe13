// The column road, the fast road of one whole read_sql_table: pandas and
// SQLAlchemy still make every statement (the builder's transaction, has_table,
// the reflection, the SELECT), through the connection prepare_data reads
// with, and pandas' own _harmonize_columns finishes the frame; what is left
// out is the rows as Python objects: the row road's packet loop reads the
// SELECT's rows straight into one buffer per column (column_sink.hpp), and the
// frame is built from them as _convert_arrays_to_dataframe would build it.
// Here are the road's relied-on table, its gate, the steps of read_sql_table,
// SQLDatabase.read_table and SQLTable.read as pandas' files write them, and
// the frame's arrays. Whatever the gate doubts runs as pandas' own read.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "native/file_functions.hpp"
#include "native/state.hpp"
#include "native/buffer_view.hpp"
#include "veltrane/tablehaul/column_sink.hpp"
#include "veltrane/tablehaul/row_road.hpp"

namespace tablehaul {
namespace {

const Name n_pd{"pd"};
const Name n_read_sql_table{"read_sql_table"};
const Name n_read_table{"read_table"};
const Name n_read{"read"};
const Name n_has_table{"has_table"};
const Name n_meta{"meta"};
const Name n_reflect{"reflect"};
const Name n_bind{"bind"};
const Name n_only{"only"};
const Name n_views{"views"};
const Name n_con{"con"};
const Name n_index{"index"};
const Name n_index_col{"index_col"};
const Name n_schema{"schema"};
const Name n_table{"table"};
const Name n_columns{"columns"};
const Name n_type{"type"};
const Name n_asdecimal{"asdecimal"};
const Name n_pd_sql{"pd_sql"};
const Name n_execute{"execute"};
const Name n_keys{"keys"};
const Name n_fetchall{"fetchall"};
const Name n_frame{"frame"};
const Name n_harmonize_columns{"_harmonize_columns"};
const Name n_exit_stack{"exit_stack"};
const Name n_coerce_float{"coerce_float"};
const Name n_parse_dates{"parse_dates"};
const Name n_chunksize{"chunksize"};
const Name n_dtype_backend{"dtype_backend"};
const Name n_dtype{"dtype"};
const Name n_need_transaction{"need_transaction"};
const Name n_empty{"empty"};
const Name n_view{"view"};
const Name n_fromiter{"fromiter"};
const Name n_from_arrays{"_from_arrays"};
const Name n_verify_integrity{"verify_integrity"};
const Name n_metadata{"_metadata"};
const Name n_processors{"_processors"};
const Name n_cursor{"cursor"};
const Name n_rows_attr{"_rows"};
const Name n_version{"__version__"};
const Name n_numpy_text{"numpy"};

// --- what the road relies on ---------------------------------------------------------

// The pandas functions whose steps the road takes (or, for the last two,
// whose answer it gives), as their files define them, with their defaults.
enum Relied : std::size_t {
    read_sql_table_fn,
    sqldatabase_read_table,
    sqltable_read,
    convert_arrays_to_dataframe,
    convert_object_array,
};
constexpr veltrane::FileFunction relied_functions[] = {
    {"pandas.io.sql", "read_sql_table", "NNTNNNX"},
    {"pandas.io.sql", "SQLDatabase.read_table", "NTNNNNs"},
    {"pandas.io.sql", "SQLTable.read", "TNNNs"},
    {"pandas.io.sql", "_convert_arrays_to_dataframe", "Ts"},
    {"pandas.core.internals.construction", "convert_object_array", "sF"},
};

// The pandas releases whose lib.maybe_convert_objects (compiled code, which
// no file comparison can vouch for) the road's typed arrays reproduce.
constexpr const char* tested_pandas[] = {"3.0.6", "3.1.2"};

// The names pandas.io.sql's relied-on functions look up in its globals, each
// of which must be bound there (what is bound is called, not judged, except
// where the gate says).
constexpr const char* sql_globals[] = {"check_dtype_backend", "pandasSQL_builder", "lib", "SQLTable",
                                       "SQLDatabase", "_convert_arrays_to_dataframe", "convert_object_array",
                                       "DataFrame", "np"};

// The reflected column types (exact classes of sqlalchemy.dialects.mysql)
// whose values the road holds, and how.
struct TypeKind {
    const char* name;
    ColumnKind kind;
};
constexpr TypeKind column_types[] = {
    {"TINYINT", ColumnKind::integer},   {"SMALLINT", ColumnKind::integer},  {"MEDIUMINT", ColumnKind::integer},
    {"INTEGER", ColumnKind::integer},   {"BIGINT", ColumnKind::integer},    {"DOUBLE", ColumnKind::real},
    {"FLOAT", ColumnKind::real},        {"DECIMAL", ColumnKind::decimal},   {"NUMERIC", ColumnKind::decimal},
    {"DATETIME", ColumnKind::datetime}, {"TIMESTAMP", ColumnKind::datetime}, {"DATE", ColumnKind::date},
    {"VARCHAR", ColumnKind::text},      {"CHAR", ColumnKind::text},         {"TEXT", ColumnKind::text},
    {"TINYTEXT", ColumnKind::text},     {"MEDIUMTEXT", ColumnKind::text},   {"LONGTEXT", ColumnKind::text},
    {"BLOB", ColumnKind::bytes},        {"TINYBLOB", ColumnKind::bytes},    {"MEDIUMBLOB", ColumnKind::bytes},
    {"LONGBLOB", ColumnKind::bytes},    {"VARBINARY", ColumnKind::bytes},   {"BINARY", ColumnKind::bytes},
};

}  // namespace

veltrane::OnceStored<veltrane::FileFunctions> kept::column_road_files;

namespace {

veltrane::FileFunctions& file_functions() {
    return kept::column_road_files.get([] { return veltrane::FileFunctions(relied_functions); });
}

py::handle module_named(const char* name) { return veltrane::module_in_sys_modules(py::str(name)); }

py::handle entry(py::handle dict, const char* name) { return find_entry(dict, py::str(name)); }

bool is_cython_function(py::handle value) {
    return value && std::strstr(Py_TYPE(value.ptr())->tp_name, "cython_function_or_method") != nullptr;
}

// The class's attribute `name`, as an instance finds it, is relied-on function `which`.
bool class_runs_own(py::handle cls, const char* name, Relied which) {
    if (!cls || !PyType_Check(cls.ptr()) || !veltrane::gets_attributes_as_object_does(cls)) {
        return false;
    }
    std::optional<py::handle> found = veltrane::class_entry(cls, py::str(name));
    return found && *found && file_functions().is_own(*found, which);
}

// pandas' read_sql_table is what `pd.read_sql_table` names, and every step
// the road takes in its place is pandas' own.
bool pandas_is_genuine(py::handle pd) {
    // First, before any entry is borrowed: the first use may let the GIL go,
    // and the files' compile may warn, and so run Python code.
    if (!file_functions().load()) {
        return false;
    }
    py::handle pandas = module_named("pandas");
    py::handle sql = module_named("pandas.io.sql");
    py::handle construction = module_named("pandas.core.internals.construction");
    py::handle lib = module_named("pandas._libs.lib");
    py::handle numpy = module_named("numpy");
    if (!pandas || !pd.is(pandas) || !sql || !construction || !lib || !numpy) {
        return false;
    }
    py::handle version = entry(PyModule_GetDict(pandas.ptr()), "__version__");
    bool tested = false;
    for (const char* release : tested_pandas) {
        tested = tested || (version && PyUnicode_CheckExact(version.ptr()) &&
                            PyUnicode_CompareWithASCIIString(version.ptr(), release) == 0);
    }
    if (!tested) {
        return false;
    }
    py::handle g = PyModule_GetDict(sql.ptr());
    if (!veltrane::has_only_str_keys(g) || !veltrane::has_only_str_keys(PyModule_GetDict(pandas.ptr()))) {
        return false;
    }
    for (const char* name : sql_globals) {
        if (!entry(g, name)) {
            return false;
        }
    }
    py::handle construction_lib = entry(PyModule_GetDict(construction.ptr()), "lib");
    auto& functions = file_functions();
    return functions.is_own(entry(PyModule_GetDict(pandas.ptr()), "read_sql_table"), read_sql_table_fn) &&
           functions.is_own(entry(g, "_convert_arrays_to_dataframe"), convert_arrays_to_dataframe) &&
           functions.is_own(entry(g, "convert_object_array"), convert_object_array) &&
           class_runs_own(entry(g, "SQLDatabase"), "read_table", sqldatabase_read_table) &&
           class_runs_own(entry(g, "SQLTable"), "read", sqltable_read) && entry(g, "lib").is(lib) &&
           construction_lib.is(lib) && entry(g, "np").is(numpy) &&
           is_cython_function(entry(PyModule_GetDict(lib.ptr()), "maybe_convert_objects"));
}

// An instance of exactly `cls` whose own dict does not shadow `name`.
bool plain_instance(py::handle object, py::handle cls, const Name& name) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(object.ptr())) != cls.ptr()) {
        return false;
    }
    PyObject** slot = _PyObject_GetDictPtr(object.ptr());
    return slot == nullptr || *slot == nullptr || (PyDict_CheckExact(*slot) && !find_entry(*slot, name));
}

// The kinds of the reflected table's columns, each an exact MySQL type the
// road holds (floats and decimals read with asdecimal off, as pandas'
// reflection leaves them); false for any other.
bool plan_of(py::handle sa_table, std::vector<ColumnKind>& plan) {
    py::handle mysql = module_named("sqlalchemy.dialects.mysql");
    if (!mysql) {
        return false;
    }
    py::handle types = PyModule_GetDict(mysql.ptr());
    for (py::handle column : sa_table.attr(n_columns)) {
        py::object type = column.attr(n_type);
        const TypeKind* found = nullptr;
        for (const TypeKind& candidate : column_types) {
            py::handle cls = entry(types, candidate.name);
            if (cls && reinterpret_cast<PyObject*>(Py_TYPE(type.ptr())) == cls.ptr()) {
                found = &candidate;
                break;
            }
        }
        if (found == nullptr) {
            return false;
        }
        if (found->kind == ColumnKind::real || found->kind == ColumnKind::decimal) {
            PyObject** slot = _PyObject_GetDictPtr(type.ptr());
            if (slot == nullptr || *slot == nullptr || find_entry(*slot, n_asdecimal).ptr() != Py_False) {
                return false;
            }
        }
        plan.push_back(found->kind);
    }
    return !plan.empty();
}

// SQLAlchemy's result processing of each column is what the kinds assume:
// none, or to_float where PyMySQL's float or Decimal becomes a float.
bool processors_fit(py::handle result, const std::vector<ColumnKind>& plan) {
    py::handle cursor = module_named("sqlalchemy.engine.cursor");
    py::handle processors_module = module_named("sqlalchemy.engine.processors");
    if (!cursor || !processors_module) {
        return false;
    }
    py::handle cursor_g = PyModule_GetDict(cursor.ptr());
    py::handle to_float = entry(PyModule_GetDict(processors_module.ptr()), "to_float");
    if (!to_float || reinterpret_cast<PyObject*>(Py_TYPE(result.ptr())) != entry(cursor_g, "CursorResult").ptr()) {
        return false;
    }
    py::object metadata = result.attr(n_metadata);
    if (reinterpret_cast<PyObject*>(Py_TYPE(metadata.ptr())) != entry(cursor_g, "CursorResultMetaData").ptr()) {
        return false;
    }
    py::object processors = metadata.attr(n_processors);
    if (!PyList_CheckExact(processors.ptr()) || PyList_GET_SIZE(processors.ptr()) != static_cast<Py_ssize_t>(plan.size())) {
        return false;
    }
    for (std::size_t i = 0; i < plan.size(); ++i) {
        PyObject* processor = PyList_GET_ITEM(processors.ptr(), static_cast<Py_ssize_t>(i));
        bool fits = plan[i] == ColumnKind::decimal ? processor == to_float.ptr()
                    : plan[i] == ColumnKind::real  ? (processor == Py_None || processor == to_float.ptr())
                                                   : processor == Py_None;
        if (!fits) {
            return false;
        }
    }
    return true;
}

// --- the frame's arrays ----------------------------------------------------------------

// A new writable int64 array of n items, filled by `fill` through its checked buffer.
template <class Fill>
py::object int64_array(py::handle np, std::size_t n, Fill&& fill) {
    py::object array = np.attr(n_empty)(py::int_(n), py::arg("dtype") = "int64");
    veltrane::BufferView view(array);
    if (!view.holds_int64(1, true) || view.shape(0) != static_cast<Py_ssize_t>(n) ||
        view.stride(0) != static_cast<Py_ssize_t>(sizeof(std::int64_t))) {
        veltrane::raise(PyExc_TypeError, "numpy.empty gave no int64 vector");
    }
    fill(static_cast<std::int64_t*>(view.data()));
    return array;
}

// The array maybe_convert_objects makes of a typed column with a value in it.
py::object typed_array(py::handle np, ColumnBuffer& column, std::size_t n) {
    const std::int64_t* values = column.values.data();
    const std::uint8_t* nulls = column.nulls.data();
    const bool has_null = column.null_count > 0;
    constexpr std::int64_t nan_bits = std::bit_cast<std::int64_t>(std::numeric_limits<double>::quiet_NaN());
    py::object array;
    const char* view_as = nullptr;
    switch (column.kind) {
        case ColumnKind::integer:
            if (!has_null) {
                array = int64_array(np, n, [&](std::int64_t* out) { std::memcpy(out, values, n * sizeof(std::int64_t)); });
                view_as = column.above_int64 ? "uint64" : nullptr;
            } else {
                // ints and None: float64, NaN for None, each int rounded to the nearest double
                bool above = column.above_int64;
                array = int64_array(np, n, [&](std::int64_t* out) {
                    for (std::size_t i = 0; i < n; ++i) {
                        double value = above ? static_cast<double>(static_cast<std::uint64_t>(values[i]))
                                             : static_cast<double>(values[i]);
                        out[i] = nulls[i] ? nan_bits : std::bit_cast<std::int64_t>(value);
                    }
                });
                view_as = "float64";
            }
            break;
        case ColumnKind::real:
        case ColumnKind::decimal:
            array = int64_array(np, n, [&](std::int64_t* out) {
                for (std::size_t i = 0; i < n; ++i) {
                    out[i] = nulls[i] ? nan_bits : values[i];
                }
            });
            view_as = "float64";
            break;
        case ColumnKind::datetime:
            array = int64_array(np, n, [&](std::int64_t* out) {
                for (std::size_t i = 0; i < n; ++i) {
                    out[i] = nulls[i] ? std::numeric_limits<std::int64_t>::min() : values[i];
                }
            });
            view_as = "M8[us]";
            break;
        default:
            veltrane::raise(PyExc_TypeError, "not a typed column");
    }
    std::vector<std::int64_t>().swap(column.values);
    std::vector<std::uint8_t>().swap(column.nulls);
    if (view_as != nullptr) {
        array = array.attr(n_view)(view_as);
    }
    return array;
}

// The object array of a column of objects (or of a typed column of NULLs alone).
py::object object_array(py::handle np, const ColumnBuffer& column, std::size_t n) {
    py::list items(n);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item = is_typed(column.kind) ? Py_None : column.objects[i];
        PyList_SET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(item));
    }
    // fromiter takes each item as it is; numpy 1.x's array() would look into each date for a sequence.
    return np.attr(n_fromiter)(items, py::arg("dtype") = py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)),
                               py::arg("count") = py::int_(n));
}

// The frame _convert_arrays_to_dataframe builds of these rows: pandas'
// convert_object_array for the columns of objects, the arrays its
// maybe_convert_objects makes for the typed ones.
py::object frame_of(py::handle g, ColumnSink& sink, py::handle column_names) {
    py::handle frame_class = entry(g, "DataFrame");
    std::size_t n = sink.rows;
    if (n == 0) {
        return py::reinterpret_borrow<py::object>(frame_class)(py::arg("columns") = column_names);
    }
    py::handle np = entry(g, "np");
    std::size_t count = sink.columns.size();
    py::list arrays(count);
    py::list objects(0);
    std::vector<std::size_t> object_at;
    for (std::size_t i = 0; i < count; ++i) {
        ColumnBuffer& column = sink.columns[i];
        if (is_typed(column.kind) && column.null_count < n) {
            arrays[i] = typed_array(np, column, n);
        } else {
            objects.append(object_array(np, column, n));
            object_at.push_back(i);
            column.truncate(0);
        }
    }
    if (!object_at.empty()) {
        py::object converted = py::reinterpret_borrow<py::object>(entry(g, "convert_object_array"))(
            objects, py::arg("dtype") = py::none(), py::arg("coerce_float") = true,
            py::arg("dtype_backend") = n_numpy_text);
        if (!PyList_CheckExact(converted.ptr()) || PyList_GET_SIZE(converted.ptr()) != static_cast<Py_ssize_t>(object_at.size())) {
            veltrane::raise(PyExc_TypeError, "convert_object_array gave no list of the columns");
        }
        for (std::size_t k = 0; k < object_at.size(); ++k) {
            arrays[object_at[k]] = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(converted.ptr(), static_cast<Py_ssize_t>(k)));
        }
    }
    py::object index = owned_or_throw(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyRange_Type), py::int_(n).ptr()));
    return py::reinterpret_borrow<py::object>(frame_class)
        .attr(n_from_arrays)(arrays, py::arg("columns") = column_names, py::arg("index") = index,
                             py::arg("verify_integrity") = false);
}

// --- pandas' steps ---------------------------------------------------------------------

[[noreturn]] void table_not_found(py::handle table_name, py::handle con) {
    py::str message = join_text({py::str("Table "), text_of(table_name), py::str(" not found")});
    py::object error = con ? py::reinterpret_borrow<py::object>(PyExc_ValueError)(message, con)
                           : py::reinterpret_borrow<py::object>(PyExc_ValueError)(message);
    veltrane::raise_exception(error);
}

// SQLTable.read(exit_stack, coerce_float=True, parse_dates=None, columns=None,
// chunksize=None, dtype_backend="numpy"), its rows read into columns where the gate allows.
py::object sqltable_read_steps(py::handle g, py::handle table, py::handle pymysql_connection) {
    veltrane::FromImport from_sqlalchemy("sqlalchemy", {"select"}, g);
    py::object select = from_sqlalchemy.get("select");
    py::object sa_table = table.attr(n_table);
    py::object sql_select = select(sa_table);
    ColumnSink sink;
    sink.connection = pymysql_connection.ptr();
    bool planned = veltrane::passes([&] { return plan_of(sa_table, sink.plan); });
    py::object result;
    {
        if (planned) {
            ArmedSink armed(sink);
            result = table.attr(n_pd_sql).attr(n_execute)(sql_select);
        } else {
            result = table.attr(n_pd_sql).attr(n_execute)(sql_select);
        }
    }
    py::object column_names = result.attr(n_keys)();
    bool in_columns = sink.taken && !sink.declined;
    if (in_columns && !veltrane::passes([&] { return processors_fit(result, sink.plan); })) {
        // SQLAlchemy processes these columns otherwise: its fetch gets the rows after all.
        py::list rows = sink.to_rows();
        result.attr(n_cursor).attr(n_rows_attr) = py::tuple(rows);
        in_columns = false;
    }
    py::object frame;
    if (in_columns) {
        result.attr(n_fetchall)();  // none: the rows are in the columns; SQLAlchemy closes the result as it would
        frame = frame_of(g, sink, column_names);
    } else {
        py::object data = result.attr(n_fetchall)();
        frame = py::reinterpret_borrow<py::object>(entry(g, "_convert_arrays_to_dataframe"))(
            data, column_names, true, n_numpy_text);
    }
    table.attr(n_frame) = frame;
    table.attr(n_harmonize_columns)(py::arg("parse_dates") = py::none(), py::arg("dtype_backend") = n_numpy_text);
    return table.attr(n_frame);
}

// SQLDatabase.read_table(table_name, index_col=None, coerce_float=True,
// parse_dates=None, columns=None, chunksize=None, dtype_backend="numpy").
py::object read_table_steps(py::handle g, py::handle pandas_sql, py::handle table_name, py::handle pymysql_connection) {
    py::list only(1);
    only[0] = table_name;
    pandas_sql.attr(n_meta).attr(n_reflect)(py::arg("bind") = pandas_sql.attr(n_con), py::arg("only") = only,
                                            py::arg("views") = true);
    py::object table = py::reinterpret_borrow<py::object>(entry(g, "SQLTable"))(
        table_name, pandas_sql, py::arg("index") = py::none(), py::arg("schema") = py::none());
    py::object exit_stack = pandas_sql.attr(n_exit_stack);
    bool own_read = veltrane::passes([&] {
        return plain_instance(table, entry(g, "SQLTable"), n_read) &&
               class_runs_own(entry(g, "SQLTable"), "read", sqltable_read) && table.attr(n_index).is_none();
    });
    if (!own_read) {
        return table.attr(n_read)(exit_stack, py::arg("coerce_float") = true, py::arg("parse_dates") = py::none(),
                                  py::arg("columns") = py::none(), py::arg("chunksize") = py::none(),
                                  py::arg("dtype_backend") = n_numpy_text);
    }
    return sqltable_read_steps(g, table, pymysql_connection);
}

}  // namespace

py::object read_table_on_column_road(const Namespace& g, py::handle table_name, py::handle connection,
                                     py::handle pymysql_connection) {
    py::object pd = g[n_pd];
    if (!pymysql_connection || !veltrane::passes([&] { return pandas_is_genuine(pd); })) {
        return pd.attr(n_read_sql_table)(table_name, connection);
    }
    py::handle sql_g = PyModule_GetDict(module_named("pandas.io.sql").ptr());
    py::handle lib = entry(sql_g, "lib");
    // read_sql_table(table_name, con), as pandas' file writes it.
    py::reinterpret_borrow<py::object>(entry(sql_g, "check_dtype_backend"))(
        py::reinterpret_borrow<py::object>(entry(PyModule_GetDict(lib.ptr()), "no_default")));
    py::object builder = py::reinterpret_borrow<py::object>(entry(sql_g, "pandasSQL_builder"))(
        connection, py::arg("schema") = py::none(), py::arg("need_transaction") = true);
    py::object table;
    with_statement(builder, [&](py::handle pandas_sql) {
        if (!truthy(pandas_sql.attr(n_has_table)(table_name))) {
            table_not_found(table_name, py::handle());
        }
        bool own_read_table = veltrane::passes([&] {
            return plain_instance(pandas_sql, entry(sql_g, "SQLDatabase"), n_read_table) &&
                   class_runs_own(entry(sql_g, "SQLDatabase"), "read_table", sqldatabase_read_table);
        });
        if (own_read_table) {
            table = read_table_steps(sql_g, pandas_sql, table_name, pymysql_connection);
        } else {
            table = pandas_sql.attr(n_read_table)(table_name, py::arg("index_col") = py::none(),
                                                  py::arg("coerce_float") = true, py::arg("parse_dates") = py::none(),
                                                  py::arg("columns") = py::none(), py::arg("chunksize") = py::none(),
                                                  py::arg("dtype_backend") = n_numpy_text);
        }
    });
    if (!table.is_none()) {
        return table;
    }
    table_not_found(table_name, connection);
}

}  // namespace tablehaul
