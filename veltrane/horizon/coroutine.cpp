// The awaitable returned by ForecastTool._arun. It follows the coroutine
// protocol (send, throw, close, __await__) and fails on its first resumption.
// Its slots are called by the interpreter and written in the plain C API:
// nothing in them may throw.
#include "native/types.hpp"
#include "veltrane/horizon/horizon.hpp"

namespace horizon {
namespace {

enum class State { created, closed };

struct ArunCoroutine {
    PyObject_HEAD
    PyObject* self;  // the tool and the text, held until the coroutine ends
    PyObject* data;
    PyObject* weakrefs;
    State state;
};

constexpr PyObject* ArunCoroutine::*owned_fields[] = {&ArunCoroutine::self, &ArunCoroutine::data};

using Slots = veltrane::OwnedFields<ArunCoroutine, owned_fields>;

ArunCoroutine* as_coroutine(PyObject* object) { return reinterpret_cast<ArunCoroutine*>(object); }

constexpr const char* coroutine_name = "_arun";
constexpr const char* coroutine_qualname = "ForecastTool._arun";

void finish(ArunCoroutine* coroutine) {
    coroutine->state = State::closed;
    Slots::clear(reinterpret_cast<PyObject*>(coroutine));
}

PySendResult coroutine_am_send(PyObject* object, PyObject* argument, PyObject** result) {
    ArunCoroutine* coroutine = as_coroutine(object);
    *result = nullptr;
    if (coroutine->state == State::closed) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (argument != nullptr && argument != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    finish(coroutine);
    PyObject* message = PyUnicode_FromString("ForecastTool does not support async");
    if (message != nullptr) {
        PyErr_SetObject(builtins.not_implemented_error.get().ptr(), message);
        Py_DECREF(message);
    }
    return PYGEN_ERROR;
}

PyObject* coroutine_send(PyObject* object, PyObject* argument) {
    // The coroutine never yields or returns: every resumption raises.
    PyObject* result = nullptr;
    coroutine_am_send(object, argument, &result);
    return nullptr;
}

PyObject* coroutine_iternext(PyObject* object) { return coroutine_send(object, Py_None); }

// throw() on a coroutine that never ran raises the exception where it would
// have started, which ends the coroutine.
PyObject* coroutine_throw(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0) {
        return nullptr;
    }
    ArunCoroutine* coroutine = as_coroutine(object);
    if (coroutine->state == State::closed) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    PyObject* traceback = nargs > 2 ? args[2] : Py_None;
    if (traceback != Py_None && !PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exception = nullptr;
    if (PyExceptionClass_Check(type)) {
        if (PyObject_IsInstance(value, type) == 1) {
            exception = Py_NewRef(value);
        } else if (value == Py_None) {
            exception = PyObject_CallNoArgs(type);
        } else if (PyTuple_Check(value)) {
            exception = PyObject_Call(type, value, nullptr);
        } else {
            exception = PyObject_CallOneArg(type, value);
        }
        if (exception == nullptr) {
            return nullptr;
        }
        if (!PyExceptionInstance_Check(exception)) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s",
                         type, Py_TYPE(exception)->tp_name);
            Py_DECREF(exception);
            return nullptr;
        }
    } else if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exception = Py_NewRef(type);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    if (traceback != Py_None && PyException_SetTraceback(exception, traceback) < 0) {
        Py_DECREF(exception);
        return nullptr;
    }
    finish(coroutine);
    PyErr_SetRaisedException(exception);
    return nullptr;
}

PyObject* coroutine_close(PyObject* object, PyObject*) {
    finish(as_coroutine(object));
    Py_RETURN_NONE;
}

PyObject* coroutine_await(PyObject* object) { return Py_NewRef(object); }

// The interpreter's warning for a coroutine that was dropped unawaited.
void coroutine_finalize(PyObject* object) {
    ArunCoroutine* coroutine = as_coroutine(object);
    if (coroutine->state != State::created) {
        return;
    }
    PyObject* pending = PyErr_GetRaisedException();
    finish(coroutine);
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited", coroutine_qualname) < 0) {
        PyErr_WriteUnraisable(object);
    }
    PyErr_SetRaisedException(pending);
}

PyObject* coroutine_repr(PyObject* object) {
    return PyUnicode_FromFormat("<coroutine object %s at %p>", coroutine_qualname, object);
}

PyObject* get_name(PyObject*, void*) { return PyUnicode_FromString(coroutine_name); }
PyObject* get_qualname(PyObject*, void*) { return PyUnicode_FromString(coroutine_qualname); }
PyObject* get_false(PyObject*, void*) { Py_RETURN_FALSE; }
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_false, nullptr, nullptr, nullptr},
    {"cr_suspended", get_false, nullptr, nullptr, nullptr},
    {"cr_await", get_none, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)), METH_FASTCALL, nullptr},
    {"close", coroutine_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef coroutine_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(ArunCoroutine, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coroutine_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
    {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(coroutine_iternext)},
    {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Slots::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Slots::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Slots::clear)},
    {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
    {Py_tp_getset, coroutine_getset},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_members, coroutine_members},
    {0, nullptr},
};

PyType_Spec coroutine_spec = {
    "veltrane.horizon.arun_coroutine",
    sizeof(ArunCoroutine),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coroutine_slots,
};

veltrane::HeapType coroutine_type{coroutine_spec};

}  // namespace

PyTypeObject* arun_coroutine_type() { return coroutine_type.get(); }

py::object new_arun_coroutine(py::handle self, py::handle data) {
    ArunCoroutine* coroutine = coroutine_type.allocate<ArunCoroutine>();
    coroutine->self = Py_NewRef(self.ptr());
    coroutine->data = Py_NewRef(data.ptr());
    coroutine->weakrefs = nullptr;
    coroutine->state = State::created;
    return veltrane::track(coroutine);
}

}  // namespace horizon
