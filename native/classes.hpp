// Class creation the way a class statement does it: resolve the bases, pick
// the most derived metaclass, let it prepare the namespace, fill the
// namespace, then call the metaclass.
#pragma once

#include "native/python.hpp"

namespace veltrane {

template <class Fill>
py::object create_class(const char* name, py::tuple bases, Fill&& fill);

// Parts of create_class that need no template.
namespace class_detail {
struct Prepared {
    py::object metaclass;
    py::tuple bases;       // after __mro_entries__
    py::tuple orig_bases;  // as given
    py::object namespace_;
};
Prepared prepare(py::str name, py::tuple bases);
py::object finish(py::str name, Prepared& prepared);
}  // namespace class_detail

template <class Fill>
py::object create_class(const char* name, py::tuple bases, Fill&& fill) {
    py::str class_name(name);
    class_detail::Prepared prepared = class_detail::prepare(class_name, bases);
    fill(prepared.namespace_);
    return class_detail::finish(class_name, prepared);
}

// A plain class made by calling the built-in `type(name, bases, namespace)`.
py::object call_type(const char* name, py::tuple bases, py::dict namespace_);

}  // namespace veltrane
