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

// The functions of pandas' files that the fit road and set_index's road call
// or read, each checked to be what its file defines before it runs.
enum class PandasFunction {
    series_values,    // Series.values, the property
    series_dtype,     // Series.dtype
    range_start,      // RangeIndex.start
    range_step,       // RangeIndex.step
    frame_flags,      // NDFrame.flags
    duplicate_labels, // Flags.allows_duplicate_labels
    set_index,        // DataFrame.set_index
    frame_getitem,    // DataFrame.__getitem__
};

// `function` is the one that pandas' file defines for `which`: a plain
// function with the globals of that module, no closure and no positional
// defaults, whose code equals the code the module's file compiles to, as the
// kit itself compiled it on the first use. Runs no Python code but that first
// compile, which runs none either.
bool is_pandas_own(py::handle function, PandasFunction which);

// `object.<name>`, read only once attribute access on the exact `object`
// would call pandas' own property getter for `which`; then that getter is
// called, as attribute access calls it. A null object otherwise, with nothing
// of the host's run.
py::object pandas_property(py::handle object, const Name& name, PandasFunction which);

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
