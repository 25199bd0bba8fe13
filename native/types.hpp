// Heap types built the way CPython builds its own: a type made once from its
// PyType_Spec, and garbage-collected objects whose owned references are
// listed once for traverse, clear and dealloc.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "native/once.hpp"
#include "native/python.hpp"

namespace veltrane {

// What differs between the heap types of the kit: every one is collected,
// immutable and made by the kit alone (Python code cannot instantiate it).
// With `bare_name`, the type's C name is the part of `name` after the last
// dot, as for a class made by a class statement (the rest is its
// __module__): the interpreter's messages that name the type then read as
// they do for the built-in type it stands in for.
struct TypeSpec {
    const char* name;
    std::size_t basicsize;
    PyType_Slot* slots;
    unsigned int extra_flags = 0;
    bool bare_name = false;
};

// A heap type made from its spec on first use and kept for the process
// (through OnceStored: two threads' first uses make one type).
class HeapType {
public:
    static constexpr unsigned int flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

    explicit constexpr HeapType(const TypeSpec& type)
        : spec_{type.name, static_cast<int>(type.basicsize), 0, flags | type.extra_flags, type.slots},
          bare_name_(type.bare_name) {}
    PyTypeObject* get();
    // The type once made, else null; never makes it.
    PyTypeObject* if_made() {
        PyObject** made = type_.if_ready();
        return made != nullptr ? reinterpret_cast<PyTypeObject*>(*made) : nullptr;
    }

    // A new instance, not yet tracked by the collector: every field is to be
    // set before `track` hands it out.
    template <class Object>
    Object* allocate() {
        Object* object = PyObject_GC_New(Object, get());
        if (object == nullptr) {
            throw_python_error();
        }
        return object;
    }

    // Hands a filled-in object to the collector and to its owner.
    template <class Object>
    static py::object track(Object* object) {
        PyObject_GC_Track(object);
        return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(object));
    }

private:
    PyType_Spec spec_;
    bool bare_name_;
    OnceStored<PyObject*> type_;
};

inline PyTypeObject* HeapType::get() {
    if (PyTypeObject* made = if_made()) {
        return made;
    }
    PyObject* type = type_.get([&] {
        py::object made = owned_or_throw(PyType_FromSpec(&spec_));
        if (bare_name_) {
            // The spec's text lives for the process, as the type does.
            const char* dot = std::strrchr(spec_.name, '.');
            reinterpret_cast<PyTypeObject*>(made.ptr())->tp_name = dot != nullptr ? dot + 1 : spec_.name;
        }
        return made.release().ptr();
    });
    return reinterpret_cast<PyTypeObject*>(type);
}

namespace types_detail {
// An empty list of fields: the default of OwnedFields' `kept`.
template <class Object>
inline constexpr std::array<PyObject* Object::*, 0> no_fields{};
}  // namespace types_detail

// The collector's slots of `Object`, whose owned references are the members
// in `cleared` and `kept` (arrays of `PyObject* Object::*`) and whose
// weak-reference list, for a type that offers weak references, is the member
// `weakrefs` (a type without that member offers none). tp_clear drops only `cleared`:
// the references that may take part in a cycle. `kept` holds what the
// object's own slots read unchecked, which must outlive a clear (a finalizer
// may still reach a cleared object) and cannot hold a cycle; it goes at dealloc.
template <class Object, const auto& cleared, const auto& kept = types_detail::no_fields<Object>>
struct OwnedFields {
    static Object* of(PyObject* self) { return reinterpret_cast<Object*>(self); }

    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        for (auto field : cleared) {
            Py_VISIT(of(self)->*field);
        }
        for (auto field : kept) {
            Py_VISIT(of(self)->*field);
        }
        return 0;
    }

    static int clear(PyObject* self) {
        for (auto field : cleared) {
            Py_CLEAR(of(self)->*field);
        }
        return 0;
    }

    static void dealloc(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        if (type->tp_finalize != nullptr && PyObject_CallFinalizerFromDealloc(self) < 0) {
            return;  // resurrected by the finalizer
        }
        PyObject_GC_UnTrack(self);
        if constexpr (requires(Object* object) { object->weakrefs; }) {
            if (of(self)->weakrefs != nullptr) {
                PyObject_ClearWeakRefs(self);
            }
        }
        clear(self);
        for (auto field : kept) {
            Py_CLEAR(of(self)->*field);
        }
        type->tp_free(self);
        Py_DECREF(type);
    }
};

}  // namespace veltrane
