// The in-place step `df.set_index("timestamp", inplace=True)` of ts_forecast.
// pandas 3.1 deprecates the keyword and warns at every call. For a plain
// pandas DataFrame whose set_index is pandas' own, the same change is made
// with the operations that method performs itself; anything else gets the call.
// Holds: that step, and its fast road's gate, move_of. Touches: the
// interpreter's table of modules, read only, until the gate opens; then the
// caller's table, as the call would change it.
#include "native/boundary.hpp"
#include "veltrane/horizon/fast_roads.hpp"
#include "veltrane/horizon/horizon.hpp"

namespace horizon {
namespace {

const Name n_set_index{"set_index"};
const Name n_inplace{"inplace"};
const Name n_pandas{"pandas"};
const Name n_frame_module{"pandas.core.frame"};
const Name n_index_module{"pandas.core.indexes.base"};
const Name n_series_module{"pandas.core.series"};
const Name n_flags_module{"pandas.core.flags"};
const Name n_flags_type{"Flags"};
const Name n_getitem{"__getitem__"};
const Name n_series{"Series"};
const Name n_index_type{"Index"};
const Name n_index{"index"};
const Name n_flags{"flags"};
const Name n_allows_duplicate_labels{"allows_duplicate_labels"};
const Name n_dtype{"dtype"};
const Name n_kind{"kind"};
const Name n_datetime_kind{"M"};

bool is_same_text(py::handle value, const Name& text) { return veltrane::is_exact_text(value, text.get()); }

using fast_roads::PandasFunction;

// What the keyword call would run: pandas' own set_index, bound to the table.
// The class's entry is judged before the attribute is read, so that a
// replaced one is never run here.
bool set_index_is_pandas_own(py::handle df) {
    py::handle type = py::type::handle_of(df);
    std::optional<py::handle> entry = veltrane::class_entry(type, n_set_index);
    if (!veltrane::gets_attributes_as_object_does(type) || !entry || !*entry ||
        !fast_roads::is_pandas_own(*entry, PandasFunction::set_index)) {
        return false;
    }
    py::object bound = veltrane::optional_attr(df, n_set_index);
    return bound && PyMethod_Check(bound.ptr()) && PyMethod_GET_SELF(bound.ptr()) == df.ptr() &&
           PyMethod_GET_FUNCTION(bound.ptr()) == entry->ptr();
}

// df[key] through pandas' own DataFrame.__getitem__; a null object when the
// class's is another, which is then never run here.
py::object column_of(py::handle df, const Name& key) {
    std::optional<py::handle> entry = veltrane::class_entry(py::type::handle_of(df), n_getitem);
    if (!entry || !*entry || !fast_roads::is_pandas_own(*entry, PandasFunction::frame_getitem)) {
        return py::object();
    }
    return df[key];
}

// What the road moves: the column, and the Index class to make of it, both
// read by the gate (Python code it runs may unbind the class's module).
struct Move {
    py::object column;
    py::object index_type;
};

py::object imported(const Name& name) {
    return py::reinterpret_borrow<py::object>(veltrane::imported_module(name));
}

// The checks of move_of, any of which may raise. The modules are held owned:
// the checks run Python code, which may drop them from sys.modules.
Move move_if_movable(py::handle df) {
    py::object pandas = imported(n_pandas);
    py::object frame_module = imported(n_frame_module);
    py::object index_module = imported(n_index_module);
    py::object series_module = imported(n_series_module);
    py::object flags_module = imported(n_flags_module);
    if (!pandas || !frame_module || !index_module || !series_module || !flags_module) {
        return {};
    }
    py::object frame_type = veltrane::optional_attr(frame_module, n_data_frame);
    if (!frame_type || !py::type::handle_of(df).is(frame_type) ||
        !frame_type.is(veltrane::optional_attr(pandas, n_data_frame))) {
        return {};
    }
    if (!set_index_is_pandas_own(df)) {
        return {};
    }
    py::object flags = fast_roads::pandas_property(df, n_flags, PandasFunction::frame_flags);
    py::object flags_type = veltrane::optional_attr(flags_module, n_flags_type);
    if (!flags || !flags_type || !py::type::handle_of(flags).is(flags_type)) {
        return {};
    }
    py::object allowed =
        fast_roads::pandas_property(flags, n_allows_duplicate_labels, PandasFunction::duplicate_labels);
    if (!allowed || !veltrane::truthy(allowed)) {
        return {};
    }
    py::object index_type = veltrane::optional_attr(index_module, n_index_type);
    if (!index_type) {
        return {};
    }
    py::object column = column_of(df, n_timestamp);
    py::object series_type = veltrane::optional_attr(series_module, n_series);
    if (!column || !series_type || !py::type::handle_of(column).is(series_type)) {
        return {};
    }
    py::object dtype = fast_roads::pandas_property(column, n_dtype, PandasFunction::series_dtype);
    if (!dtype || !is_same_text(dtype.attr(n_kind), n_datetime_kind)) {
        return {};
    }
    return {column, index_type};
}

// The column the keyword call would move into the index, when that call
// certainly does what `del df[key]; df.index = Index(column, name=key)` does:
// a plain DataFrame, pandas' set_index, duplicate labels allowed (else the
// call raises), the key naming one column (a Series, not a frame of several),
// and dates (pandas' set_index makes a RangeIndex of integers only). Nothing
// otherwise; an ordinary exception on the way closes the road (veltrane::passes).
Move move_of(py::handle df) {
    Move move;
    if (!veltrane::passes([&] {
            move = move_if_movable(df);
            return static_cast<bool>(move.column);
        })) {
        return {};
    }
    return move;
}

}  // namespace

void index_by_timestamp(py::handle df) {
    auto [column, index_type] = move_of(df);
    if (!column) {
        df.attr(n_set_index)(n_timestamp, py::arg("inplace") = true);
        return;
    }
    // The order of set_index itself: the column read, deleted, then the index set.
    py::object index = index_type(column, py::arg("name") = n_timestamp);
    if (PyObject_DelItem(df.ptr(), n_timestamp.get().ptr()) < 0) {
        veltrane::throw_python_error();
    }
    df.attr(n_index) = index;
}

}  // namespace horizon
