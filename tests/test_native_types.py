"""The kit's native function and coroutine objects beside the interpreter's own."""

import warnings

import pytest

import veltrane.horizon as horizon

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
    "awaited": lambda c: outcome(lambda: c.send(None)),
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


def outcome(action):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("returned", repr(action()))
        except BaseException as error:  # noqa: BLE001 - every outcome is compared
            result = (
                type(error).__name__, str(error), type(error.__context__).__name__,
                type(error.__cause__).__name__, traceback_names(error),
            )
    return result, [(w.category.__name__, str(w.message)) for w in caught]


def drive(coroutine, state, probe):
    STATES[state](coroutine)
    outcomes = [outcome(lambda: probe(coroutine)), outcome(lambda: coroutine.send(None))]
    coroutine.close()
    return outcomes


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("probe", PROBES)
def test_arun_coroutine_answers_every_probe_like_an_async_def(state, probe):
    ours = drive(TOOL._arun("text"), state, PROBES[probe])
    reference = drive(reference_arun(TOOL, "text"), state, PROBES[probe])
    assert ours == reference
