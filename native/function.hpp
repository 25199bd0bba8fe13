// Function objects whose work is done in C++ but which look and bind like
// functions defined in Python: name, qualified name, docstring, module,
// globals, annotations, defaults and a code object that describes the
// parameters, so inspect.signature and the coroutine-function tests work.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "native/python.hpp"

namespace veltrane {

// What a native function's work receives: the bound arguments in parameter
// order (borrowed for the duration of the call) and the function's globals.
struct NativeCall {
    Namespace globals;
    PyObject* const* arguments;

    py::handle operator[](std::size_t index) const { return arguments[index]; }
};

struct FunctionSpec {
    const char* name;
    const char* qualname;
    const char* doc = nullptr;  // null: __doc__ is None
    std::vector<const char*> parameters;
    std::vector<std::pair<const char*, const char*>> annotations;  // all values are strings
    py::object (*work)(const NativeCall& call) = nullptr;
    bool coroutine = false;  // sets the coroutine flag on __code__
};

// The interpreter's recursion check, and the C stack's reserve, held for the
// extent of one native call; a call that is refused has RecursionError set.
class RecursionDepth {
public:
    RecursionDepth();
    ~RecursionDepth();
    RecursionDepth(const RecursionDepth&) = delete;
    RecursionDepth& operator=(const RecursionDepth&) = delete;
    bool entered() const { return entered_; }

private:
    static bool enter();
    bool entered_;
};

// `value` is a native function of this layer whose work is `work` and whose
// globals are `globals`: a call of it does that work in that namespace, as a
// call of any other such function would. Reads stored fields only.
bool is_native_function(py::handle value, py::object (*work)(const NativeCall& call), py::handle globals);

// Creates a function object. `defaults` is a tuple for the trailing
// parameters, or None.
py::object make_function(const FunctionSpec& spec, py::handle module_name, py::handle globals,
                         py::handle defaults = py::none());

}  // namespace veltrane
