// Text as the methods' Python code builds it: format(value, "") for a value
// joined into text, and "".join of the pieces. It touches nothing but its
// arguments.
#include "veltrane/tablehaul/tablehaul.hpp"

namespace tablehaul {
namespace {

const Name n_empty_text{""};

}  // namespace

// py::str would call str(), which differs from format() for a str subclass.
py::str text_of(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) {
        return py::reinterpret_borrow<py::str>(value);
    }
    return owned_or_throw<py::str>(PyObject_Format(value.ptr(), n_empty_text.get().ptr()));
}

py::str join_text(std::initializer_list<py::handle> pieces) {
    py::list parts(pieces.size());
    std::size_t i = 0;
    for (py::handle piece : pieces) {
        parts[i++] = piece;
    }
    return owned_or_throw<py::str>(PyUnicode_Join(n_empty_text.get().ptr(), parts.ptr()));
}

}  // namespace tablehaul
