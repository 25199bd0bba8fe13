"""Native function and coroutine objects beside the interpreter's own: the _arun coroutine under
protocol probes, a cleared function, the with look-up, and recursion on small thread stacks."""

import pytest

import veltrane.horizon as horizon
import veltrane.tablehaul as tablehaul
from conftest import Child
from oracle import outcome

TOOL = horizon.ForecastTool()


async def reference_arun(self, data):
    raise NotImplementedError("ForecastTool does not support async")


# --- the coroutine of _arun under every protocol probe -------------------------


class RaisingChecks(type):
    def __instancecheck__(cls, instance):
        raise LookupError("instance check")

    def __subclasscheck__(cls, subclass):
        raise LookupError("subclass check")


class Checked(Exception, metaclass=RaisingChecks):
    pass


class NotAnException(Exception):
    def __new__(cls, *args):
        return 7


class FailingInit(Exception):
    def __init__(self, *args):
        raise KeyError("from __init__")


def raiser():
    raise ValueError("carried")


def carrier():
    """A new exception whose traceback ends in `raiser`."""
    try:
        raiser()
    except ValueError as error:
        return error


def traceback_of_carrier():
    return carrier().__traceback__


PROBES = {
    "throw-class": lambda c: c.throw(ValueError),
    "throw-instance": lambda c: c.throw(ValueError("v")),
    "throw-instance-keeps-its-traceback": lambda c: c.throw(carrier()),
    "throw-class-with-value": lambda c: c.throw(ValueError, 5),
    "throw-class-with-tuple": lambda c: c.throw(ValueError, (1, 2)),
    "throw-class-with-none": lambda c: c.throw(ValueError, None),
    "throw-class-with-its-instance": lambda c: c.throw(ValueError, ValueError("v")),
    "throw-class-with-subclass-instance": lambda c: c.throw(LookupError, KeyError("k")),
    "throw-class-with-foreign-instance": lambda c: c.throw(KeyError, ValueError("v")),
    "throw-class-with-carrier-drops-its-traceback": lambda c: c.throw(ValueError, carrier()),
    "throw-instance-with-value": lambda c: c.throw(ValueError("v"), 5),
    "throw-instance-with-none": lambda c: c.throw(ValueError("v"), None),
    "throw-traceback": lambda c: c.throw(ValueError, None, traceback_of_carrier()),
    "throw-instance-with-traceback": lambda c: c.throw(ValueError("v"), None, traceback_of_carrier()),
    "throw-bad-traceback": lambda c: c.throw(ValueError, None, 1),
    "throw-none-traceback": lambda c: c.throw(ValueError, None, None),
    "throw-no-arguments": lambda c: c.throw(),
    "throw-too-many": lambda c: c.throw(Checked, 1, None, 4),
    "throw-keyword": lambda c: c.throw(typ=ValueError),
    "throw-non-exception": lambda c: c.throw(1),
    "throw-non-exception-class": lambda c: c.throw(int),
    "throw-checked-class-with-value": lambda c: c.throw(Checked, 5),
    "throw-checked-class-with-instance": lambda c: c.throw(Checked, ValueError("v")),
    "throw-class-returning-non-exception": lambda c: c.throw(NotAnException),
    "throw-class-returning-non-exception-with-traceback": (
        lambda c: c.throw(NotAnException, None, traceback_of_carrier())
    ),
    "throw-class-failing-init": lambda c: c.throw(FailingInit, None, traceback_of_carrier()),
    "throw-generator-exit": lambda c: c.throw(GeneratorExit),
    "throw-stop-iteration": lambda c: c.throw(StopIteration),
    "throw-stop-iteration-instance": lambda c: c.throw(StopIteration(3)),
    "throw-keyboard-interrupt": lambda c: c.throw(KeyboardInterrupt("k")),
    "send-none": lambda c: c.send(None),
    "send-value": lambda c: c.send(1),
    "send-without-argument": lambda c: c.send(),
    "close": lambda c: c.close(),
    "close-twice": lambda c: (c.close(), c.close()),
    "close-with-argument": lambda c: c.close(1),
    "next": lambda c: next(c),
    "iter": lambda c: iter(c),
    "await-next": lambda c: next(c.__await__()),
    "await-send-value": lambda c: c.__await__().send(1),
    "await-send-without-argument": lambda c: c.__await__().send(),
    "await-throw": lambda c: c.__await__().throw(ValueError("v")),
    "await-throw-too-many": lambda c: c.__await__().throw(ValueError, 1, None, 4),
    "await-close": lambda c: c.__await__().close(),
    "await-iter-is-itself": lambda c: (lambda it: iter(it) is it)(c.__await__()),
}

# Before the probe: nothing, the one await that raises, or close().
STATES = {
    "fresh": lambda c: None,
    "awaited": lambda c: probe_outcome(lambda: c.send(None)),
    "closed": lambda c: c.close(),
}


def traceback_names(error):
    """The frames of the carried traceback that are still on the raised one."""
    names, tb = [], error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_name == "raiser":
            names.append("raiser")
        tb = tb.tb_next
    return names


def chained(error):
    """The exception with what it was raised from or during, and the carried frames it still shows."""
    return (type(error).__name__, str(error), type(error.__context__).__name__,
            type(error.__cause__).__name__, traceback_names(error))


def probe_outcome(action):
    # Every outcome is compared, BaseExceptions too; a result by its repr.
    return outcome(lambda: repr(action()), catch=BaseException, describe=chained)


def drive(coroutine, state, probe):
    STATES[state](coroutine)
    outcomes = [probe_outcome(lambda: probe(coroutine)), probe_outcome(lambda: coroutine.send(None))]
    coroutine.close()
    return outcomes


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("probe", PROBES)
def test_arun_coroutine_answers_every_probe_like_an_async_def(state, probe):
    ours = drive(TOOL._arun("text"), state, PROBES[probe])
    reference = drive(reference_arun(TOOL, "text"), state, PROBES[probe])
    assert ours == reference


# --- a cleared function stays safe to call and to show -------------------------

CLEARED = """
import ctypes, gc
import veltrane.horizon as horizon

get_slot = ctypes.pythonapi.PyType_GetSlot
get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
TP_CLEAR = 51


def clear(function):
    # The collector's own call, made by hand; the function lives on.
    ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(function), TP_CLEAR))(function)


def shown(function):
    return {
        "repr": repr(function).replace(hex(id(function)), "ADDRESS"),
        "attributes": [repr(getattr(function, name)) for name in (
            "__name__", "__qualname__", "__doc__", "__module__", "__defaults__", "__globals__", "__dict__",
            "__annotations__", "__kwdefaults__")],
        "code": function.__code__.co_qualname,
    }


def twin(dt):
    pass


twin.__doc__, twin.__qualname__ = "doc", "conv_date"
clear(twin)

@case("python function")
def _():
    return shown(twin)

TARGETS = {
    "conv_date": (horizon.conv_date, ("2023-01-15",)),
    "ts_forecast": (horizon.ts_forecast, (None, 1)),
    "_run": (vars(horizon.ForecastTool)["_run"], (None, "{}")),
    "_arun": (vars(horizon.ForecastTool)["_arun"], (None, "x")),
}
for name, (function, args) in TARGETS.items():
    function.attribute = object()  # something in __dict__ to drop
    clear(function)

    @case(f"{name} shown")
    def _():
        return shown(function)

    @case(f"{name} called")
    def _():
        return repr(function(*args))

    @case(f"{name} called wrongly")
    def _():
        return repr(function(*args, "extra"))

    @case(f"{name} by keyword")
    def _():
        return repr(function(*args[:-1], **{function.__code__.co_varnames[len(args) - 1]: args[-1]}))

gc.collect()
"""


@pytest.fixture(scope="module")
def cleared(tmp_path_factory):
    return Child(CLEARED, tmp_path_factory.mktemp("cleared"))


@pytest.mark.parametrize("name", ["conv_date", "ts_forecast", "_run", "_arun"])
def test_cleared_function_can_still_be_called_and_shown(cleared, name):
    python = cleared["python function"]["returned"]
    ours = cleared[f"{name} shown"]["returned"]
    # A cleared Python function shows the same: empty names, the code object kept.
    assert ours["repr"] == python["repr"] == "<function  at ADDRESS>"
    assert ours["attributes"] == python["attributes"]
    assert ours["code"] == {"_run": "ForecastTool._run", "_arun": "ForecastTool._arun"}.get(name, name)
    refusal = f"{ours['code']}() cannot run: the garbage collector has cleared its globals"
    assert cleared[f"{name} called"] == {"raised": "RuntimeError", "message": refusal}
    assert cleared[f"{name} by keyword"] == {"raised": "RuntimeError", "message": refusal}
    # Binding still reads the parameters: the interpreter's message, with the emptied name.
    called_wrongly = cleared[f"{name} called wrongly"]
    assert called_wrongly["raised"] == "TypeError"
    assert called_wrongly["message"].startswith("() takes ")


# --- the with statement's look-up ----------------------------------------------


class Manager:
    """Records the calls the protocol makes."""

    def __init__(self):
        self.calls = []


class OnTheMetaclass(type):
    def __enter__(cls):
        raise AssertionError("the metaclass's __enter__ was used")

    def __exit__(cls, *exc_info):
        raise AssertionError("the metaclass's __exit__ was used")


class MetaclassOnly(Manager, metaclass=OnTheMetaclass):
    pass


class ExitOnTheMetaclass(Manager, metaclass=OnTheMetaclass):
    def __enter__(self):
        self.calls.append("enter")


class Ordinary(Manager):
    def __enter__(self):
        self.calls.append("enter")
        return self

    def __exit__(self, *exc_info):
        self.calls.append(("exit", exc_info))


class Static(Manager):
    # Bound by their descriptors: a staticmethod gets no manager.
    log = []
    __enter__ = staticmethod(lambda: Static.log.append("enter"))
    __exit__ = staticmethod(lambda *exc_info: Static.log.append(("exit", exc_info)))


def on_the_instance():
    manager = Manager()
    manager.__enter__ = lambda: manager.calls.append("enter")
    manager.__exit__ = lambda *exc_info: manager.calls.append("exit")
    return manager


MANAGERS = {
    "metaclass only": MetaclassOnly,
    "exit on the metaclass": ExitOnTheMetaclass,
    "on the instance": on_the_instance,
    "ordinary": Ordinary,
    "staticmethods": Static,
}


def with_outcome(make, enter):
    Static.log.clear()
    manager = make()
    try:
        enter(manager)
        result = "entered"
    except Exception as error:  # noqa: BLE001 - compared with the with statement's
        result = (type(error).__name__, str(error))
    return result, manager.calls + Static.log


def plain_with(manager):
    with manager:
        pass


@pytest.mark.parametrize("kind", MANAGERS)
def test_native_with_looks_special_methods_up_like_the_with_statement(kind, monkeypatch):
    class Engine:
        """connect() hands the manager to the kit's with."""

        def __init__(self, url):
            pass

        def connect(self):
            return self.manager

    def kit_with(manager):
        Engine.manager = manager
        tablehaul.MySQLDatabaseTableHaul("user", "secret", "host", "db").connect()

    monkeypatch.setattr(tablehaul, "create_engine", Engine)
    assert with_outcome(MANAGERS[kind], kit_with) == with_outcome(MANAGERS[kind], plain_with)


# --- recursion through a native function on a small C stack ---------------------

STACKS = """
import ctypes, datetime, sys, threading, types
import veltrane.horizon as horizon

libc = ctypes.CDLL(None)
libc.pthread_self.restype = ctypes.c_ulong
libc.pthread_getattr_np.argtypes = [ctypes.c_ulong, ctypes.c_void_p]

KiB = 1024
level = 0


def parse(dt):
    # The rebound parser calls conv_date again: each level passes a native call.
    global level
    level += 1
    if level != limit:
        horizon.conv_date(dt)
    return datetime.datetime(2023, 1, 15)


horizon.parser = types.SimpleNamespace(parse=parse)


def nest(count, dt):
    # Nested calls through C (list, map) between two native calls: the C
    # stack that one level of the cycle takes grows with `count`.
    if count == 0:
        return parse(dt)
    return list(map(lambda text: nest(count - 1, text), [dt]))[0]


def in_thread(stack, depth):
    global level, limit
    level, limit = 0, depth
    outcome = []

    def body():
        outcome.append(stack_size())
        try:
            outcome.append(horizon.conv_date("2023-01-15"))
        except BaseException as error:
            outcome.append(type(error).__name__)

    threading.stack_size(stack)
    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return [outcome[1], level, outcome[0]]


def stack_size():
    # The size of this thread's stack as the C library reports it.
    attributes = ctypes.create_string_buffer(256)
    address, size = ctypes.c_void_p(), ctypes.c_size_t()
    if libc.pthread_getattr_np(libc.pthread_self(), attributes) != 0:
        return None
    libc.pthread_attr_getstack(attributes, ctypes.byref(address), ctypes.byref(size))
    libc.pthread_attr_destroy(attributes)
    return size.value


# Smallest first: the C library hands a new thread the stack of an ended one
# when that is large enough, so only in this order does each thread run on the
# size it asks for. A stack that overflows ends the child, and the failure
# names the case it was running.
for kib in (256, 320, 384, 512, 768, 1024, 2048, 8192):
    @case(f"unbounded {kib}")
    def _():
        return in_thread(kib * KiB, None)

@case("heavy 256")
def _():
    horizon.parser = types.SimpleNamespace(parse=lambda dt: nest(32, dt))
    try:
        return in_thread(256 * KiB, None)
    finally:
        horizon.parser = types.SimpleNamespace(parse=parse)

@case("bounded 8192")
def _():
    return in_thread(8192 * KiB, 200)

@case("unbounded main thread")
def _():
    global level, limit
    level, limit = 0, None
    try:
        horizon.conv_date("2023-01-15")
    except RecursionError:
        return level
"""


@pytest.fixture(scope="module")
def stacks(tmp_path_factory):
    return Child(STACKS, tmp_path_factory.mktemp("stacks"))


@pytest.mark.parametrize("kib", [256, 320, 384, 512, 768, 1024, 2048, 8192])
def test_recursion_through_a_native_call_stops_before_the_c_stack_ends(stacks, kib):
    # The thread reports RecursionError and the interpreter lives on; even the
    # smallest stack lets the native function run a few levels first.
    outcome, levels, size = stacks[f"unbounded {kib}"]["returned"]
    assert size == kib * 1024
    assert outcome == "RecursionError"
    assert levels >= 10


def test_the_stack_reserve_covers_a_heavy_level(stacks):
    # 32 nested calls through C per level: a reserve of less than one such
    # level lets the thread overflow its 256 KiB.
    outcome, levels, size = stacks["heavy 256"]["returned"]
    assert (outcome, size) == ("RecursionError", 256 * 1024)
    assert levels >= 1


def test_stack_check_leaves_ordinary_depths_alone(stacks):
    # A deep but bounded cycle finishes on a roomy stack, and the main thread
    # stops at the interpreter's own count, far from its 8 MiB.
    assert stacks["bounded 8192"]["returned"] == ["2023-01-15", 200, 8192 * 1024]
    assert stacks["unbounded main thread"]["returned"] > 200
