#include "native/classes.hpp"

namespace veltrane {
namespace class_detail {
namespace {

// types.resolve_bases: a base that is not a class may stand in for others.
py::tuple resolve_bases(py::tuple bases) {
    static const Name mro_entries{"__mro_entries__"};
    py::list resolved;
    bool changed = false;
    for (py::handle base : bases) {
        if (PyType_Check(base.ptr())) {
            resolved.append(base);
            continue;
        }
        py::object method = optional_attr(base, mro_entries);
        if (!method) {
            resolved.append(base);
            continue;
        }
        // The hook gets the whole original tuple, not the bases resolved so far.
        py::object entries = method(bases);
        if (!PyTuple_Check(entries.ptr())) {
            raise(PyExc_TypeError, "__mro_entries__ must return a tuple");
        }
        for (py::handle entry : entries) {
            resolved.append(entry);
        }
        // Set even when the entries are empty, since the base itself has then been dropped.
        changed = true;
    }
    // Handing back the same tuple object matters: finish compares by identity to decide whether to
    // record the original bases.
    return changed ? py::tuple(resolved) : bases;
}

// The most derived metaclass of the bases, as the interpreter picks it.
py::object calculate_metaclass(py::tuple bases) {
    PyTypeObject* winner =
        PyTuple_GET_SIZE(bases.ptr()) == 0 ? &PyType_Type : Py_TYPE(PyTuple_GET_ITEM(bases.ptr(), 0));
    for (py::handle base : bases) {
        PyTypeObject* candidate = Py_TYPE(base.ptr());
        if (PyType_IsSubtype(winner, candidate)) {
            continue;
        }
        // With metaclasses type then ABCMeta, ABCMeta replaces type here; in the reverse order the
        // test above keeps it.
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
              "metaclasses of all its bases");
    }
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(winner));
}

}  // namespace

Prepared prepare(py::str name, py::tuple bases) {
    static const Name prepare_name{"__prepare__"};
    Prepared prepared;
    prepared.orig_bases = bases;
    prepared.bases = resolve_bases(bases);
    prepared.metaclass = calculate_metaclass(prepared.bases);
    py::object method = optional_attr(prepared.metaclass, prepare_name);
    prepared.namespace_ = method ? method(name, prepared.bases) : py::object(py::dict());
    if (!PyMapping_Check(prepared.namespace_.ptr())) {
        PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                     Py_TYPE(prepared.metaclass.ptr())->tp_name, Py_TYPE(prepared.namespace_.ptr())->tp_name);
        throw_python_error();
    }
    return prepared;
}

py::object finish(py::str name, Prepared& prepared) {
    if (!prepared.bases.is(prepared.orig_bases)) {
        // Written after the fill, so it replaces any value the fill stored under this key.
        prepared.namespace_["__orig_bases__"] = prepared.orig_bases;
    }
    return prepared.metaclass(name, prepared.bases, prepared.namespace_);
}

}  // namespace class_detail

// Resolves no __mro_entries__, calls no __prepare__ and records no __orig_bases__.
py::object call_type(const char* name, py::tuple bases, py::dict namespace_) {
    py::handle type = reinterpret_cast<PyObject*>(&PyType_Type);
    return type(py::str(name), bases, namespace_);
}

}  // namespace veltrane
