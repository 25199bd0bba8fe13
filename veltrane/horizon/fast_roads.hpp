// What ts_forecast's two fast roads, the fit road (fit_road.cpp) and the dates
// road (dates_road.cpp), share. Holds: the test that the namespace names the
// genuine libraries, the exact-type tests, the reader of an exact int, floor
// division, and the (n, 1) int64 array that each road fills with day counts.
// Touches: the interpreter's table of modules and attributes of the modules
// and objects it is given, read only; the one object it makes is that array.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "veltrane/horizon/horizon.hpp"

namespace horizon::fast_roads {

inline const Name n_pandas{"pandas"};
inline const Name n_numpy{"numpy"};
inline const Name n_ndarray{"ndarray"};
inline const Name n_timestamps_module{"pandas._libs.tslibs.timestamps"};

// pandas' NaT: the least int64.
constexpr std::int64_t nat = std::numeric_limits<std::int64_t>::min();

// `object is module.<name>`; a missing module or attribute is no match, so
// that the row-by-row steps report it where they need the name.
bool is_attr_of(py::handle object, py::handle module, const Name& name);

// `type(object) is module.<type_name>`: subclasses do not count.
bool is_exact(py::handle object, py::handle module, const Name& type_name);

// The names the row-by-row steps look up in the namespace are the real
// library objects: `pd` the loaded `pandas`, `LinearRegression` scikit-learn's,
// `datetime` and `timedelta` the standard classes, and pandas' own Timestamp
// (the epoch of each row is made through pd.Timestamp).
bool namespace_names_the_real_libraries(const Namespace& g, py::handle pandas);

using veltrane::exact_int;

// Towards minus infinity, like the days of a pandas Timedelta. Inline, so that
// a divisor known where it is called is divided by as a constant.
constexpr std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// numpy.empty((n, 1), dtype=numpy.int64), the shape in which scikit-learn
// takes n samples of one feature as it takes the steps' list of one-element
// lists; null unless it is an exact ndarray (scikit-learn treats other array
// types, such as np.matrix, otherwise than those lists). Its buffer is still
// to be checked before it is written.
py::object new_day_counts(py::handle numpy, Py_ssize_t n);

}  // namespace horizon::fast_roads
