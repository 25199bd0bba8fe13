// What the fit road and the dates road share (declared in fast_roads.hpp).
// Touches: the interpreter's table of modules and attributes, read only; it
// makes one numpy array and writes nothing.
#include "veltrane/horizon/fast_roads.hpp"

#include <datetime.h>

#include "native/once.hpp"

namespace horizon::fast_roads {
namespace {

const Name n_int64{"int64"};
const Name n_sklearn_linear_model{"sklearn.linear_model"};

}  // namespace

bool is_attr_of(py::handle object, py::handle module, const Name& name) {
    return object && module && object.is(veltrane::optional_attr(module, name));
}

bool is_exact(py::handle object, py::handle module, const Name& type_name) {
    return is_attr_of(py::type::handle_of(object), module, type_name);
}

bool namespace_names_the_real_libraries(const Namespace& g, py::handle pandas) {
    if (PyDateTimeAPI == nullptr) {
        PyDateTimeAPI = static_cast<PyDateTime_CAPI*>(veltrane::datetime_capi());
    }
    return pandas && g.find(n_pd).is(pandas) &&
           is_attr_of(g.find(n_linear_regression), veltrane::imported_module(n_sklearn_linear_model),
                      n_linear_regression) &&
           g.find(n_datetime).ptr() == reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType) &&
           g.find(n_timedelta).ptr() == reinterpret_cast<PyObject*>(PyDateTimeAPI->DeltaType) &&
           is_attr_of(veltrane::optional_attr(pandas, n_timestamp_type), veltrane::imported_module(n_timestamps_module),
                      n_timestamp_type);
}

py::object new_day_counts(py::handle numpy, Py_ssize_t n) {
    py::object x = numpy.attr(n_empty)(py::make_tuple(n, 1), py::arg("dtype") = numpy.attr(n_int64));
    if (!is_exact(x, numpy, n_ndarray)) {
        return py::object();
    }
    return x;
}

}  // namespace horizon::fast_roads
