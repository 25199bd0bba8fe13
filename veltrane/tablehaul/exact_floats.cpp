// Floating-point columns read as the floats the server sent. pandas'
// read_sql_table turns off `asdecimal` on the reflected columns it reads, so
// that they come back as plain floats; up to pandas 3.0 it does so only for
// `Numeric` types. Since SQLAlchemy 2.1 `Float` is no longer a `Numeric`, and
// MySQL's DOUBLE reflects with asdecimal=True: each value then goes through a
// Decimal of 10 places and back (3.5e-12 becomes 0.0). While one table is
// read, a column_reflect listener turns `asdecimal` off on the reflected
// `Float` types that are not `Numeric`, as pandas 3.1 does itself. It acts
// only on the reflection made through the connection prepare_data reads with,
// and is not laid where Float is a Numeric (SQLAlchemy before 2.1); where
// pandas' own reset already covers those columns (3.1) it changes nothing.
#include "native/function.hpp"
#include "native/state.hpp"
#include "veltrane/tablehaul/tablehaul.hpp"

namespace tablehaul {
namespace {

const Name n_sqlalchemy{"sqlalchemy"};
const Name n_event{"event"};
const Name n_listen{"listen"};
const Name n_remove{"remove"};
const Name n_table{"Table"};
const Name n_float{"Float"};
const Name n_numeric{"Numeric"};
const Name n_column_reflect{"column_reflect"};
const Name n_bind{"bind"};
const Name n_type{"type"};
const Name n_asdecimal{"asdecimal"};

// The listener, bound to the connection: (connection, inspector, table, column_info).
py::object float_column_as_float(const veltrane::NativeCall& call) {
    py::handle connection = call[0];
    py::handle inspector = call[1];
    py::handle column_info = call[3];
    py::object bind = inspector.attr(n_bind);
    if (!bind.is(connection)) {
        return py::none();
    }
    py::object type = column_info[n_type];
    py::object sqlalchemy = call.globals[n_sqlalchemy];
    if (py::isinstance(type, sqlalchemy.attr(n_float)) && !py::isinstance(type, sqlalchemy.attr(n_numeric))) {
        type.attr(n_asdecimal) = py::bool_(false);
    }
    return py::none();
}

}  // namespace

veltrane::OnceStored<py::object> kept::float_listener;

py::object read_with_exact_floats(const Namespace& g, py::handle connection, const std::function<py::object()>& read) {
    py::object sqlalchemy = g[n_sqlalchemy];
    // Where Float is a Numeric (SQLAlchemy before 2.1), pandas' own reset reaches every float column.
    int float_is_numeric = PyObject_IsSubclass(sqlalchemy.attr(n_float).ptr(), sqlalchemy.attr(n_numeric).ptr());
    if (float_is_numeric < 0) {
        veltrane::throw_python_error();
    }
    if (float_is_numeric == 1) {
        return read();
    }
    py::handle function = kept::float_listener.get([&] {
        return veltrane::make_function({.name = "float_column_as_float",
                                        .qualname = "float_column_as_float",
                                        .parameters = {"connection", "inspector", "table", "column_info"},
                                        .work = float_column_as_float},
                                       py::str("veltrane.tablehaul"), g.dict());
    });
    // One listener object per read: SQLAlchemy tells listeners apart by function and
    // bound object, so a read on another thread keeps its own when this one is removed.
    py::object listener = owned_or_throw(PyMethod_New(function.ptr(), connection.ptr()));
    py::object event = sqlalchemy.attr(n_event);
    py::object table = sqlalchemy.attr(n_table);
    event.attr(n_listen)(table, n_column_reflect, listener);
    py::object frame;
    try {
        frame = read();
    } catch (...) {
        // The read's own failure stands.
        try_except([&] { event.attr(n_remove)(table, n_column_reflect, listener); }, PyExc_BaseException,
                   [](py::handle) {});
        throw;
    }
    event.attr(n_remove)(table, n_column_reflect, listener);
    return frame;
}

}  // namespace tablehaul
