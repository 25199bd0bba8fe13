// The awaitable returned by ForecastTool._arun. It follows the coroutine
// protocol (send, throw, close, __await__) and fails on its first resumption;
// like an async def's coroutine, and under the same type name, it is no
// iterator itself: __await__ hands out the iterator an await drives.
// Its slots are called by the interpreter and written in the plain C API:
// nothing in them may throw. Holds: the coroutine type and its await
// iterator. Touches: its own objects, the kept NotImplementedError, and the
// warning an unawaited coroutine gives.
#include "native/boundary.hpp"
#include "native/state.hpp"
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
        PyErr_SetObject(builtins().not_implemented_error.ptr(), message);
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

// `type(value)` as raising an exception class with a value does it: a value
// that is an instance of the class (checked as a subclass of its class, never
// by the metaclass's instance check) stands for itself; any other value
// gives the arguments of the call. Null with the error set on failure.
PyObject* exception_from_class(PyObject* type, PyObject* value) {
    if (value != nullptr && PyExceptionInstance_Check(value)) {
        int is_subclass = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(value)), type);
        if (is_subclass < 0) {
            return nullptr;
        }
        if (is_subclass) {
            return Py_NewRef(value);
        }
    }
    PyObject* exception;
    if (value == nullptr || value == Py_None) {
        exception = PyObject_CallNoArgs(type);
    } else if (PyTuple_Check(value)) {
        exception = PyObject_Call(type, value, nullptr);
    } else {
        exception = PyObject_CallOneArg(type, value);
    }
    if (exception != nullptr && !PyExceptionInstance_Check(exception)) {
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", type,
                     Py_TYPE(exception)->tp_name);
        Py_CLEAR(exception);
    }
    return exception;
}

// The exception that throw(type[, value[, traceback]]) throws in, as a new
// reference; null with the error set when the arguments are refused.
PyObject* exception_to_throw(PyObject* type, PyObject* value, PyObject* traceback) {
    if (traceback != nullptr && !PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionClass_Check(type)) {
        PyObject* exception = exception_from_class(type, value);
        if (exception == nullptr) {
            // The error of making the exception is thrown in instead; it
            // keeps a traceback of its own, else takes the one given.
            exception = PyErr_GetRaisedException();
            PyObject* own = PyException_GetTraceback(exception);
            if (own != nullptr) {
                traceback = own;
                Py_DECREF(own);  // still held by the exception
            }
        }
        // A made exception carries exactly the traceback given, none if none was.
        if (PyException_SetTraceback(exception, traceback != nullptr ? traceback : Py_None) < 0) {
            Py_DECREF(exception);
            return nullptr;
        }
        return exception;
    }
    if (PyExceptionInstance_Check(type)) {
        if (value != nullptr && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        PyObject* exception = Py_NewRef(type);
        if (traceback != nullptr && PyException_SetTraceback(exception, traceback) < 0) {
            Py_DECREF(exception);
            return nullptr;
        }
        return exception;
    }
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type)->tp_name);
    return nullptr;
}

// throw() on a coroutine that never ran raises the exception where it would
// have started, which ends the coroutine. The arguments are checked first,
// then the exception is made, and only then is the state looked at: a failure
// to make the exception is itself what gets thrown in.
PyObject* coroutine_throw(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0) {
        return nullptr;
    }
    PyObject* value = nargs > 1 ? args[1] : nullptr;
    PyObject* traceback = nargs > 2 && args[2] != Py_None ? args[2] : nullptr;
    PyObject* exception = exception_to_throw(args[0], value, traceback);
    if (exception == nullptr) {
        return nullptr;
    }
    ArunCoroutine* coroutine = as_coroutine(object);
    if (coroutine->state == State::closed) {
        Py_DECREF(exception);
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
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

// What __await__ returns: the iterator an await drives, which resumes the
// coroutine. The coroutine itself is no iterator. Like CPython's own wrapper,
// it offers no weak references, so it keeps no list of them.
struct AwaitIterator {
    PyObject_HEAD
    PyObject* coroutine;
};

constexpr PyObject* AwaitIterator::*await_owned_fields[] = {&AwaitIterator::coroutine};

using AwaitSlots = veltrane::OwnedFields<AwaitIterator, await_owned_fields>;

PyObject* awaited(PyObject* iterator) { return reinterpret_cast<AwaitIterator*>(iterator)->coroutine; }

PyObject* await_iternext(PyObject* iterator) { return coroutine_send(awaited(iterator), Py_None); }
PyObject* await_send(PyObject* iterator, PyObject* argument) { return coroutine_send(awaited(iterator), argument); }
PyObject* await_throw(PyObject* iterator, PyObject* const* args, Py_ssize_t nargs) {
    return coroutine_throw(awaited(iterator), args, nargs);
}
PyObject* await_close(PyObject* iterator, PyObject*) { return coroutine_close(awaited(iterator), nullptr); }

PyMethodDef await_methods[] = {
    {"send", await_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(await_throw)), METH_FASTCALL, nullptr},
    {"close", await_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// No tp_clear: the iterator's one reference is what its methods use, and a
// cycle through it is broken by clearing the coroutine.
PyType_Slot await_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(await_iternext)},
    {Py_tp_dealloc, reinterpret_cast<void*>(AwaitSlots::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(AwaitSlots::traverse)},
    {Py_tp_methods, await_methods},
    {0, nullptr},
};

}  // namespace

veltrane::HeapType kept::await_type{{.name = "veltrane.horizon.coroutine_wrapper",
                                      .basicsize = sizeof(AwaitIterator),
                                      .slots = await_slots,
                                      .bare_name = true}};

namespace {

PyObject* coroutine_await(PyObject* object) {
    return veltrane::guarded([&] {
        AwaitIterator* iterator = kept::await_type.allocate<AwaitIterator>();
        iterator->coroutine = Py_NewRef(object);
        return veltrane::HeapType::track(iterator);
    });
}

// The interpreter's warning for a coroutine that was dropped unawaited.
void coroutine_finalize(PyObject* object) {
    ArunCoroutine* coroutine = as_coroutine(object);
    if (coroutine->state != State::created) {
        return;
    }
    PyObject* pending = PyErr_GetRaisedException();
    finish(coroutine);
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited", arun_qualname) < 0) {
        PyErr_WriteUnraisable(object);
    }
    PyErr_SetRaisedException(pending);
}

PyObject* coroutine_repr(PyObject* object) {
    return PyUnicode_FromFormat("<coroutine object %s at %p>", arun_qualname, object);
}

PyObject* get_name(PyObject*, void*) { return PyUnicode_FromString(coroutine_name); }
PyObject* get_qualname(PyObject*, void*) { return PyUnicode_FromString(arun_qualname); }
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

}  // namespace

veltrane::HeapType kept::coroutine_type{{.name = "veltrane.horizon.coroutine",
                                          .basicsize = sizeof(ArunCoroutine),
                                          .slots = coroutine_slots,
                                          .bare_name = true}};

PyTypeObject* arun_coroutine_type() { return kept::coroutine_type.get(); }

py::object new_arun_coroutine(py::handle self, py::handle data) {
    ArunCoroutine* coroutine = kept::coroutine_type.allocate<ArunCoroutine>();
    coroutine->self = Py_NewRef(self.ptr());
    coroutine->data = Py_NewRef(data.ptr());
    coroutine->weakrefs = nullptr;
    coroutine->state = State::created;
    return veltrane::HeapType::track(coroutine);
}

}  // namespace horizon
