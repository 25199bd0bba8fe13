// Where C++ exceptions meet Python ones. Every entry point called by the
// interpreter runs its work through `guarded`, the line no C++ exception may
// cross; `try_except` is a Python try statement with one except clause;
// `passes` is the gate of a fast road, which lets no ordinary Exception out.
#pragma once

#include <type_traits>
#include <utility>

#include "native/python.hpp"

namespace veltrane {

namespace boundary_detail {
// Sets the Python error matching the C++ exception being handled.
void restore_as_python_error() noexcept;

// The C++ exception being handled, as the matching Python error.
py::error_already_set as_python_error();

// Makes `exception` the one being handled, as inside an `except` block, so
// that code such as traceback.print_exc() sees it; restores the previous one.
class HandlingException {
public:
    explicit HandlingException(py::handle exception);
    ~HandlingException();
    HandlingException(const HandlingException&) = delete;
    HandlingException& operator=(const HandlingException&) = delete;

private:
    py::object previous_;
};
}  // namespace boundary_detail

// Runs `work` for the interpreter: work that returns an object gives its new
// reference, or null with the error set; work that returns nothing gives 0,
// or -1 with the error set.
template <class Work>
auto guarded(Work&& work) noexcept {
    constexpr bool gives_status = std::is_void_v<decltype(work())>;
    try {
        if constexpr (gives_status) {
            work();
            return 0;
        } else {
            return work().release().ptr();
        }
    } catch (...) {
        boundary_detail::restore_as_python_error();
        if constexpr (gives_status) {
            return -1;
        } else {
            return static_cast<PyObject*>(nullptr);
        }
    }
}

// A pending ordinary Exception is cleared, as a closed road drops it; any
// other BaseException is thrown, since the steps would let it through.
void clear_ordinary_error();

// `except exception_class:` would take `exception` (a subclass, or a class in
// a tuple of classes, matches). The tests and handlers of try_except receive
// the exception object, as `except ... as e` binds it, not pybind11's
// error_already_set, so its `matches` is not at hand there; this is the one
// test of a caught exception in the kit.
inline bool exception_matches(py::handle exception, py::handle exception_class) {
    return PyErr_GivenExceptionMatches(exception.ptr(), exception_class.ptr()) != 0;
}

// The one form of a fast road's gate. A false result closes the road, and
// so does an ordinary Exception that `checks` raises (a Python error, or a
// C++ one in its Python form): it is cleared, and the row-by-row steps run
// and meet any such fault themselves. Any other BaseException
// (KeyboardInterrupt, SystemExit, GeneratorExit) propagates, as it would from
// the steps. `closed` runs whenever the checks raise, whichever kind: a gate
// forgets there what it was about to keep.
template <class Checks, class Closed>
bool passes(Checks&& checks, Closed&& closed) {
    try {
        if (checks()) {
            if (!PyErr_Occurred()) {
                return true;
            }
            closed();
        }
    } catch (...) {
        boundary_detail::restore_as_python_error();
        closed();
    }
    clear_ordinary_error();
    return false;
}

template <class Checks>
bool passes(Checks&& checks) {
    return passes(std::forward<Checks>(checks), [] {});
}

// What a handler of `try_except` returns to raise the handled exception again.
struct Reraise {};
inline constexpr Reraise reraise{};

// try:
//     return work()
// except <handled> as e:
//     return handler(e)      # or: handler(e); raise
//
// `handled` is an exception class, or a test `bool(py::handle exception)`
// for a class looked up only once an exception has arrived (as an except
// clause does) or for a condition beyond the class. While `handled` and
// `handler` run, the exception is the one being handled (sys.exception()).
// A handler that returns `reraise` raises the same exception object again.
// A C++ exception that is no Python error is first turned into its Python
// form, so that it is matched like any other.
template <class Work, class Handled, class Handler>
auto try_except(Work&& work, Handled&& handled, Handler&& handler) -> decltype(work()) {
    try {
        return work();
    } catch (...) {
        py::error_already_set error = boundary_detail::as_python_error();
        py::handle exception = error.value();
        boundary_detail::HandlingException handling(exception);
        bool matched;
        if constexpr (std::is_convertible_v<Handled&, py::handle>) {
            matched = exception_matches(exception, handled);
        } else {
            matched = handled(exception);
        }
        if (!matched) {
            throw error;
        }
        if constexpr (std::is_same_v<std::invoke_result_t<Handler&, py::handle>, Reraise>) {
            handler(exception);
            throw error;
        } else {
            return handler(exception);
        }
    }
}

}  // namespace veltrane
