// The `with` statement: __enter__, the body, then __exit__ with the body's
// exception (which __exit__ may suppress) or with three Nones.
#pragma once

#include "native/python.hpp"

namespace veltrane {

namespace context_detail {
// __enter__ and __exit__, bound to the manager.
struct Protocol {
    py::object enter;
    py::object exit;
};
Protocol lookup(py::handle manager);
// Calls __exit__ with the exception being handled in C++: returns when
// __exit__ suppresses it, raises it otherwise.
void exit_with_current_exception(const Protocol& protocol);
void exit_cleanly(const Protocol& protocol);
}  // namespace context_detail

template <class Body>
void with_context(py::handle manager, Body&& body) {
    context_detail::Protocol protocol = context_detail::lookup(manager);
    py::object entered = protocol.enter();
    try {
        body(entered);
    } catch (...) {
        context_detail::exit_with_current_exception(protocol);
        return;
    }
    context_detail::exit_cleanly(protocol);
}

}  // namespace veltrane
