// The methods of MySQLDatabaseTableHaul, as the class's own Python code
// would run them. They read and set the instance's attributes and look up
// the module's names (logging, inspect, pd, os, pickle, ...) in the module
// namespace where they are used. The connection string's rules are in
// connection_string.cpp, the cache write in cache_write.cpp, and the table
// reads go through the column road and the row road (row_road.hpp),
// prepare_data's fast roads, and read floating-point columns exactly
// (exact_floats.cpp).
#include <optional>

#include "veltrane/tablehaul/row_road.hpp"
#include "veltrane/tablehaul/tablehaul.hpp"

namespace tablehaul {
namespace {

const Name n_logging{"logging"};
const Name n_create_engine{"create_engine"};
const Name n_sqlalchemy_error{"SQLAlchemyError"};
const Name n_inspect{"inspect"};
const Name n_os{"os"};
const Name n_pickle{"pickle"};
const Name n_pd{"pd"};
const Name n_connection_error{"ConnectionError"};
const Name n_basic_config{"basicConfig"};
const Name n_info_level{"INFO"};
const Name n_info{"info"};
const Name n_connect{"connect"};
const Name n_get_table_names{"get_table_names"};
const Name n_get_columns{"get_columns"};
const Name n_path{"path"};
const Name n_join{"join"};
const Name n_exists{"exists"};
const Name n_load{"load"};
const Name n_data_frame{"DataFrame"};
const Name n_attrs{"attrs"};
const Name n_connection_string{"connection_string"};
const Name n_engine{"engine"};
const Name n_cache_path{"cache_path"};
const Name n_cache_file{"cache_file"};
const Name n_name{"name"};
const Name n_type{"type"};

// The URL the instance holds now, or None: a failure must still be logged
// when the attribute has been removed or replaced.
py::object current_url(py::handle self) {
    py::object url = veltrane::optional_attr(self, n_connection_string);
    return url ? url : py::object(py::none());
}

// The handler of a method's failures: one ERROR line, then the same exception raised again.
auto log_and_reraise(const Namespace& g, py::handle self, const char* prefix) {
    return [&g, self, prefix](py::handle exception) {
        log_error(g, prefix, exception, current_url(self));
        return veltrane::reraise;
    };
}

// Opens one connection and closes it again.
void open_test_connection(py::handle self) {
    with_statement(self.attr(n_engine).attr(n_connect)(), [](py::handle) {});
}

// `if not self.engine: raise ConnectionError(...)`, with ConnectionError read from the namespace.
void require_engine(const Namespace& g, py::handle self) {
    if (!truthy(self.attr(n_engine))) {
        veltrane::raise(g[n_connection_error], "Database connection not established.");
    }
}

void set_table_name(py::handle df, py::handle table_name) {
    // Not through pandas' own __setattr__: that would overwrite a "name" column.
    if (PyObject_GenericSetAttr(df.ptr(), n_name.get().ptr(), table_name.ptr()) < 0) {
        veltrane::throw_python_error();
    }
}

// Tables read from a cache file get their names back from df.attrs.
void restore_table_names(const Namespace& g, py::handle loaded) {
    if (!PyList_Check(loaded.ptr())) {
        return;
    }
    py::object frame_type = g[n_pd].attr(n_data_frame);
    // As a for loop walks it: the isinstance and attrs calls run Python code that may change the list.
    veltrane::for_each_in_list(loaded, [&](py::handle item) {
        if (!py::isinstance(item, frame_type)) {
            return;
        }
        py::object attrs = item.attr(n_attrs);
        if (py::object name = PyDict_Check(attrs.ptr()) ? py::reinterpret_borrow<py::object>(find_entry(attrs, n_name))
                                                         : py::object()) {
            set_table_name(item, name);
        }
    });
}

// The cache file's content, its tables named again; nothing when it cannot be
// read: that is logged, not raised, and the tables are read from the database instead.
std::optional<py::object> load_cache(const Namespace& g, py::handle self, py::handle cache_full_path) {
    return try_except(
        [&]() -> std::optional<py::object> {
            py::object loaded;
            py::object file = builtins().open(cache_full_path, "rb");
            with_statement(file, [&](py::handle handle) {
                loaded = g[n_pickle].attr(n_load)(handle);
                restore_table_names(g, loaded);
            });
            return loaded;
        },
        PyExc_Exception,
        [&](py::handle exception) -> std::optional<py::object> {
            log_error(g, "Error loading cache: ", exception, current_url(self));
            return std::nullopt;
        });
}

}  // namespace

py::object haul_init(const veltrane::NativeCall& call) {
    py::handle self = call[0];
    const Namespace& g = call.globals;
    py::list values(4);
    for (int i = 0; i < 4; ++i) {
        values[i] = call[1 + i];
    }
    if (!truthy(builtins().all(values))) {
        veltrane::raise(builtins().value_error, "All connection parameters must be provided and not None.");
    }
    py::str url = connection_string(call[1], call[2], call[3], call[4]);
    self.attr(n_connection_string) = url;
    self.attr(n_engine) = py::none();
    self.attr(n_cache_path) = call[5];
    self.attr(n_cache_file) = call[6];
    py::object basic_config = g[n_logging].attr(n_basic_config);
    basic_config(py::arg("level") = g[n_logging].attr(n_info_level));
    return py::none();
}

py::object haul_connect(const veltrane::NativeCall& call) {
    py::handle self = call[0];
    const Namespace& g = call.globals;
    return try_except(
        [&] {
            py::object url = self.attr(n_connection_string);
            self.attr(n_engine) = g[n_create_engine](url);
            refuse_password_outside_latin1(self.attr(n_engine));
            open_test_connection(self);
            g[n_logging].attr(n_info)("Successfully connected to the database.");
            return py::none();
        },
        // SQLAlchemyError is looked up only once an exception has arrived, as the except clause does.
        [&](py::handle exception) { return veltrane::exception_matches(exception, g[n_sqlalchemy_error]); },
        log_and_reraise(g, self, "Error connecting to the database: "));
}

py::object haul_print_table_schemas(const veltrane::NativeCall& call) {
    py::handle self = call[0];
    const Namespace& g = call.globals;
    require_engine(g, self);
    return try_except(
        [&] {
            py::object inspector = g[n_inspect](self.attr(n_engine));
            py::handle print = builtins().print;
            for (py::handle table_name : inspector.attr(n_get_table_names)()) {
                print(join_text({py::str("Table: "), text_of(table_name)}));
                for (py::handle column : inspector.attr(n_get_columns)(table_name)) {
                    py::object name = column[n_name];
                    py::object type = column[n_type];
                    print(join_text({py::str("  "), text_of(name), py::str(": "), text_of(type)}));
                }
            }
            return py::none();
        },
        PyExc_Exception, log_and_reraise(g, self, "Error fetching table schemas: "));
}

py::object haul_prepare_data(const veltrane::NativeCall& call) {
    py::handle self = call[0];
    const Namespace& g = call.globals;
    py::object cache_path = self.attr(n_cache_path);
    py::object cache_file = self.attr(n_cache_file);
    py::object cache_full_path = g[n_os].attr(n_path).attr(n_join)(cache_path, cache_file);

    if (truthy(g[n_os].attr(n_path).attr(n_exists)(cache_full_path))) {
        if (std::optional<py::object> cached = load_cache(g, self, cache_full_path)) {
            return *cached;
        }
    }

    require_engine(g, self);
    py::list dataframes;
    return try_except(
        [&] {
            py::object connection_manager = self.attr(n_engine).attr(n_connect)();
            with_statement(connection_manager, [&](py::handle connection) {
                py::object inspector = g[n_inspect](self.attr(n_engine));
                for (py::handle table_name : inspector.attr(n_get_table_names)()) {
                    py::object df = read_on_row_road(g, connection, [&](py::handle pymysql_connection) {
                        return read_with_exact_floats(g, connection, [&] {
                            return read_table_on_column_road(g, table_name, connection, pymysql_connection);
                        });
                    });
                    set_table_name(df, table_name);
                    df.attr(n_attrs)[n_name] = table_name;
                    dataframes.append(df);
                }
            });
            write_cache_atomically(g, cache_full_path, dataframes);
            return py::object(dataframes);
        },
        PyExc_Exception, log_and_reraise(g, self, "Error fetching tables: "));
}

}  // namespace tablehaul
