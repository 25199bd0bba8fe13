"""The gate of the date road, conv_date's fast road, each case in a fresh interpreter: a host
that breaks, patches or starves what the gate reads gets from conv_date (and
from the tool's run) exactly what the plain steps give under the same change,
`parser.parse(text).strftime("%Y-%m-%d")`, and never a crash."""

import inspect
import json
import textwrap

import pytest

from conftest import run_python
from oracle import conv_date_steps

TEXTS = ["2023-01-05", "2023-01-05T07:48:55Z", "2023-01-05 07:48:55+00:00", "2023-01-05T07:48:55.5+02:00"]
# Written forms, which the road reads through the default parserinfo's tables.
WRITTEN = ["Jan 12, 2023", "12 Jun 2023 10:30 +0200"]

PRELUDE = """
import ctypes, datetime, decimal, gc, json, os, sys, threading, time, types, warnings
warnings.simplefilter("ignore")
import dateutil.parser, dateutil.parser._parser as impl, dateutil.tz.tz as tztz

TEXTS = {texts!r}
WRITTEN = {written!r}

def outcome(convert, text):
    try:
        return ["value", convert(text)]
    except Exception as exc:
        return ["raises", type(exc).__name__, str(exc)]

def compare(label):
    for text in TEXTS + WRITTEN:
        steps = outcome(lambda t: conv_date_steps(horizon.parser, t), text)
        kit = outcome(horizon.conv_date, text)
        print(json.dumps([label, text, kit, steps]), flush=True)

def warm():
    for text in TEXTS:
        assert horizon.conv_date(text) == text[:10]
"""


def differential(script, texts=TEXTS, before_import=""):
    """Runs `script` after the prelude and the kit's import (`before_import` runs
    between the two); every compared text must give the steps' outcome."""
    # The plain steps come from the oracle as source: importing it would load what the gate watches.
    code = (PRELUDE.format(texts=texts, written=WRITTEN) + textwrap.dedent(before_import) + "\nimport veltrane.horizon as horizon\n"
            + inspect.getsource(conv_date_steps) + textwrap.dedent(script))
    done = run_python(code, timeout=120)
    rows = [json.loads(line) for line in done.stdout.splitlines()]
    assert rows, done.stderr[-3000:]
    for label, text, kit, steps in rows:
        assert kit == steps, (label, text)
    return rows


def labels(rows):
    return {label for label, *_ in rows}


RAISING_STR = """
        class Raising(str):
            def __eq__(self, other):
                raise ValueError("no comparison")
            __hash__ = str.__hash__
"""

# What a host changes before the first call, when the gate learns dateutil's
# state: {name: the change, or (the change, what it checks besides the comparison
# after the first call)}. Each is made once before the kit's import and once
# between the import and the first call; neither may pass for dateutil's own state.
BEFORE_FIRST_CALL = {
    # A loader whose get_code drops the last references to parse and its code.
    "get_code dropping parse": """
        loader = impl.__loader__
        class Dropping:
            def get_code(self, name):
                impl.parse = dateutil.parser.parse = None
                gc.collect()
                return loader.get_code(name)
        impl.__loader__ = Dropping()
    """,
    "a dateutil.tz.tz class whose __module__ raises on compare": (RAISING_STR + """
        class Odd:
            pass
        Odd.__module__ = Raising("dateutil.tz.tz")
        tztz.Odd = Odd
    """, """
        compare("again")
    """),
    "a module __file__ that raises on compare": RAISING_STR + """
        impl.__file__ = Raising(impl.__file__)
    """,
    "a parserinfo value whose __eq__ raises": ("""
        class RaisingInt(int):
            def __eq__(self, other):
                raise ValueError("no comparison")
            __hash__ = int.__hash__
        impl.DEFAULTPARSER.info._year = RaisingInt(impl.DEFAULTPARSER.info._year)
    """, """
        tool = horizon.ForecastTool()
        dates = ["2023-01-%02d" % day for day in range(1, 11)]
        text = json.dumps({"data_input": {"date": dates, "values": list(range(10))}, "period": 2}).replace('"', "'")
        result = tool._run(text)
        print(json.dumps(["run", "", type(result).__name__, "DataFrame"]))
    """),
    "dayfirst": """
        impl.DEFAULTPARSER.info.dayfirst = True
    """,
    "a table of the default parserinfo": """
        del impl.DEFAULTPARSER.info._jump["t"]
    """,
    # A parserinfo() made afresh holds these tables too: the file's tables are the measure.
    "the class's month names, and the default parser made again": """
        impl.parserinfo.MONTHS = [("Jun", "June")] + impl.parserinfo.MONTHS[1:]
        impl.DEFAULTPARSER = impl.parser()
    """,
    "parse's defaults": """
        impl.parse.__defaults__ = (impl.parserinfo(dayfirst=True),)
    """,
    "_parse's defaults": """
        impl.parser._parse.__defaults__ = (True, None, False, False)
    """,
    "the parser class's parse": """
        impl.parser.parse = lambda self, timestr, **kw: datetime.datetime(2001, 2, 3)
    """,
    "_build_naive's code": """
        def _build_naive(self, res, default):
            return datetime.datetime(2001, 2, 3)
        impl.parser._build_naive.__code__ = _build_naive.__code__
    """,
    # The file's name, line and file, a body of another: only the whole code tells them apart.
    "parse.__code__ replaced by code of parse's name, file and first line": """
        source = "def parse(timestr, parserinfo=None, **kwargs):\\n    return DEFAULTPARSER.parse(timestr, dayfirst=True, **kwargs)\\n"
        code = compile(source, impl.__file__, "exec").co_consts
        code = next(item for item in code if isinstance(item, types.CodeType))
        impl.parse.__code__ = code.replace(co_firstlineno=impl.parse.__code__.co_firstlineno)
    """,
    # The file's own code under a qualified name of a str subclass whose
    # compare is host code, which nothing the steps run ever compares.
    "_parse's qualified name a str subclass": ("""
        class Name(str):
            def __eq__(self, other):
                compares.append(str(self))
                return str.__eq__(self, other)
            __hash__ = str.__hash__
        compares = []
        code = impl.parser._parse.__code__
        impl.parser._parse.__code__ = code.replace(co_qualname=Name(code.co_qualname))
    """, """
        print(json.dumps(["compares", "", compares, []]))
    """),
    "parse.__code__ replaced": """
        def other(timestr, parserinfo=None, **kwargs):
            return None
        impl.parse.__code__ = other.__code__
    """,
    "a function of the parser's globals bound as _timelex.split": """
        exec("def split(cls, s):\\n    return ['2001', '-', '02', '-', '03']\\n", vars(impl))
        impl._timelex.split = classmethod(impl.split)
        del impl.split
    """,
    # The parser module's own globals and file, but not its parse.
    "another function of the module as parse in both modules": """
        impl.parse = dateutil.parser.parse = impl._parsetz
    """,
    # Its globals, file and name are the genuine ones; only its code differs.
    "a parse compiled as the module's file over its globals": """
        exec(compile("def parse(timestr, parserinfo=None, **kwargs):\\n    return None\\n", impl.__file__, "exec"),
             vars(impl))
        dateutil.parser.parse = impl.parse
    """,
    "parse with another globals dict": """
        namespace = dict(vars(impl))
        namespace["DEFAULTPARSER"] = impl.parser(impl.parserinfo(dayfirst=True))
        twin = types.FunctionType(impl.parse.__code__, namespace, "parse", impl.parse.__defaults__)
        impl.parse = dateutil.parser.parse = twin
    """,
}


@pytest.mark.parametrize("made", ["before the kit's import", "after the kit's import"])
@pytest.mark.parametrize("change", BEFORE_FIRST_CALL.values(), ids=BEFORE_FIRST_CALL.keys())
def test_a_change_before_the_first_call_gives_the_steps_outcome(change, made):
    change, checks = change if isinstance(change, tuple) else (change, "")
    checks = 'compare("after")\n' + textwrap.dedent(checks)
    if made == "before the kit's import":
        rows = differential(checks, before_import=change)
    else:
        rows = differential(textwrap.dedent(change) + checks)
    assert "after" in labels(rows)


# What a host does after the date road has opened.
AFTER_A_CALL = {
    "the default parserinfo's __dict__ replaced": """
        info = impl.DEFAULTPARSER.info
        info.__dict__ = {**vars(info), "dayfirst": True}
        compare("after")
    """,
    "the default parser's __dict__ replaced": """
        impl.DEFAULTPARSER.__dict__ = {"info": impl.parserinfo(dayfirst=True)}
        compare("after")
    """,
    "time.strftime patched": """
        from unittest import mock
        with mock.patch("time.strftime", lambda *args: "patched"):
            compare("after")
    """,
    "sys.modules['time'] replaced": """
        sys.modules["time"] = types.ModuleType("time")
        compare("after")
    """,
    "a thread decimal context of precision 1": """
        decimal.getcontext().prec = 1
        compare("after")
    """,
    "a name added to the parser's module dict": """
        impl.callable = lambda value: True
        compare("after")
    """,
    "UTC local zone whose timezone is no int": """
        time.tzname, time.timezone = ("UTC", "UTC"), "0"
        compare("after")
    """,
}


@pytest.mark.parametrize("script", AFTER_A_CALL.values(), ids=AFTER_A_CALL.keys())
def test_a_change_after_a_call_gives_the_steps_outcome(script):
    rows = differential("warm()\n" + textwrap.dedent(script))
    assert "after" in labels(rows)
    # The change moves some outcome of the steps: otherwise the case could pass with the date road left open.
    assert any(steps != ["value", text[:10]] for _, text, _, steps in rows)


WATCHER_SLOTS = """
api = ctypes.pythonapi
DictCallback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
FunctionCallback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
api.PyDict_AddWatcher.argtypes = [DictCallback]
api.PyFunction_AddWatcher.argtypes = [FunctionCallback]
dict_callback = DictCallback(lambda *args: 0)
function_callback = FunctionCallback(lambda *args: 0)

def take_all(add, callback):
    taken = []
    while True:
        try:
            taken.append(add(callback))
        except (RuntimeError, ValueError):
            return taken

def clear_all(clear):
    for slot in range(8):
        try:
            clear(slot)
        except (RuntimeError, ValueError):
            pass
"""

WATCHERS = {
    "every dict watcher slot taken": """
        take_all(api.PyDict_AddWatcher, dict_callback)
        compare("after")
        impl.DEFAULTPARSER.info.dayfirst = True
        compare("dayfirst")
    """,
    "every function watcher slot taken": """
        take_all(api.PyFunction_AddWatcher, function_callback)
        compare("after")
        impl.parser._parse.__defaults__ = (True, None, False, False)
        compare("dayfirst")
        # The interpreter's shutdown would call the test's own callbacks.
        sys.stdout.flush()
        os._exit(0)
    """,
    "the dict watcher cleared from outside": """
        warm()
        clear_all(api.PyDict_ClearWatcher)
        impl.DEFAULTPARSER.info.dayfirst = True
        compare("dayfirst")
    """,
    "the function watcher cleared from outside": """
        warm()
        clear_all(api.PyFunction_ClearWatcher)
        impl.parser._parse.__defaults__ = (True, None, False, False)
        compare("dayfirst")
    """,
}


@pytest.mark.parametrize("script", WATCHERS.values(), ids=WATCHERS.keys())
def test_missing_or_lost_watchers_keep_the_date_road_closed(script):
    rows = differential(WATCHER_SLOTS + textwrap.dedent(script))
    changed = [steps for label, text, _, steps in rows if label == "dayfirst" and text == "2023-01-05"]
    assert changed == [["value", "2023-05-01"]]


def test_the_first_use_runs_no_python_code():
    # The gate learns dateutil's state natively: no Python function runs while it
    # does (not the module's loader, not a fresh parserinfo()), so nothing can
    # interrupt it, call conv_date from inside it, or let another thread race it.
    rows = differential("""
        calls = []
        def record(frame, event, arg):
            if event == "call":
                calls.append(frame.f_code.co_qualname)
        threading.setprofile(record)
        sys.setprofile(record)
        first = [horizon.conv_date(text) for text in TEXTS + WRITTEN]
        sys.setprofile(None)
        threading.setprofile(None)
        print(json.dumps(["calls", "", calls, []]))
        compare("after")
    """)
    assert "calls" in labels(rows)


STACK_DEPTHS = """
import json, os, sys, threading, types
import veltrane.horizon as horizon

DATES = ["2023-01-%02d" % day for day in range(1, 11)]
TEXT = json.dumps({"data_input": {"date": DATES, "values": list(range(10))}, "period": 2})
tool = horizon.ForecastTool()
run = type(tool)._run  # called as conv_date is, with no bound method between
# Stand-ins for pandas and ts_forecast hand back the converted dates.
horizon.pd = types.SimpleNamespace(DataFrame=lambda columns: columns["timestamp"])
horizon.ts_forecast = lambda dates, period: types.SimpleNamespace(empty=False, dates=dates)
kept = []

def outcome(work):
    try:
        result = work()
    except RecursionError as error:
        return ["raises", str(error)]
    if isinstance(result, dict):
        return ["record", result["error"]]
    return ["value", result if isinstance(result, str) else result.dates]

def at_depth(layers, work):
    chain = map(lambda _: [outcome(work)], [None])
    for _ in range(layers):
        chain = filter(None, chain)
    kept.append(chain)  # freed by no one: their deallocation would nest as deep
    return next(chain)[0]

def conv():
    return horizon.conv_date(DATES[0])

def call():
    return run(tool, TEXT)

def sweep():
    # Steps far smaller than the reserve: the first refused call comes long before the stack ends.
    step, layers = 64, 0
    while at_depth(layers, conv)[0] == "value":
        layers += step
    limit = first_depth(layers - step, layers, conv)
    # Every depth from a few above the first where the tool stops converting
    # (a sanitized build's larger frames widen the band) to the first where a call is refused.
    rows = [[at_depth(k, conv), at_depth(k, call)] for k in range(first_depth(0, limit, call) - 4, limit + 2)]
    print(json.dumps({"refused": at_depth(limit, conv), "rows": rows}), flush=True)

def first_depth(low, high, work):
    # The first depth in (low, high] where `work` gives no value: it gives one at low, none at high.
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if at_depth(middle, work)[0] == "value" else (low, middle)
    return high

assert outcome(conv) == ["value", DATES[0]] and outcome(call) == ["value", DATES]  # the road opened
threading.stack_size(512 * 1024)
thread = threading.Thread(target=sweep)
thread.start()
thread.join()
os._exit(0)
"""


def test_the_tools_conversion_takes_the_recursion_guard_of_a_conv_date_call(tmp_path):
    # Shallow, the tool converts every date; deepest, both calls are refused at
    # their entry. Between lies a band of depths where the tool is let in but
    # its conversion, a few frames deeper, is refused for want of C stack, as
    # a call of conv_date made there would be: an error record of that
    # RecursionError. A conversion that skips the stack reserve has no band.
    done = run_python(STACK_DEPTHS, tmp_path)
    found = json.loads(done.stdout.splitlines()[-1])
    refused = found["refused"]
    assert refused[0] == "raises"
    bands = []
    for conv, call in found["rows"]:
        kind = (conv[0], call[0])
        if not bands or bands[-1] != kind:
            bands.append(kind)
        assert conv in (["value", "2023-01-01"], refused)
        assert call in (["value", ["2023-01-%02d" % day for day in range(1, 11)]], ["record", refused[1]], refused)
    assert bands == [("value", "value"), ("value", "record"), ("raises", "raises")]


# After the road has opened, with no memory to be had, a write to each kind of
# watched dict whose callback compares keys with names: a callback that made a
# name there would throw through CPython's frames and abort. Each key written
# is one the road ignores, so it stays open afterwards, which holds only if
# those names were made before the watchers were added.
NO_MEMORY_IN_CALLBACKS = """
import builtins, _testcapi
impl.__warningregistry__ = {}
builtins._ = None
warm()  # nothing the road watches changes meanwhile: no callback has compared a key yet
registry, result, tzname = {}, object(), tuple(list(time.tzname))
_testcapi.set_nomemory(0)
impl.__warningregistry__ = registry
builtins._ = result
time.tzname = tzname
_testcapi.remove_mem_hooks()
calls = []
def profile(frame, event, arg):
    if event == "call" and frame.f_code is impl.parse.__code__:
        calls.append(frame.f_locals["timestr"])
sys.setprofile(profile)
converted = [horizon.conv_date(text) for text in TEXTS]
sys.setprofile(None)
print(json.dumps(["parser calls", "", calls, []]))
print(json.dumps(["converted", "", converted, [text[:10] for text in TEXTS]]))
compare("after")
impl.DEFAULTPARSER.info.dayfirst = True
compare("dayfirst")
"""


def test_callbacks_make_no_name_and_the_road_stays_open_after_ignored_writes():
    pytest.importorskip("_testcapi")
    rows = differential(NO_MEMORY_IN_CALLBACKS)
    assert {"parser calls", "converted", "after"} <= labels(rows)
    changed = [steps for label, text, _, steps in rows if label == "dayfirst" and text == "2023-01-05"]
    assert changed == [["value", "2023-05-01"]]


# A key whose compare is host code, met by every look-up of the name of its
# hash: in the kit's namespace (conv_date, which a Python _run looks up at each
# date, or parser, which conv_date's steps look up at each call) or in
# sys.modules (time, which strftime imports at each date). The kit may skip a
# look-up only where it can run no Python code (every key an exact str), so it
# meets such a key as often as the steps do, and gives their dates.
HOST_KEYS = """
import json, sys, types, warnings
warnings.simplefilter("ignore")
import pandas as pd
import veltrane.horizon as horizon

compares = []

class Colliding:
    def __init__(self, name):
        self.name = name
    def __hash__(self):
        return hash(self.name)
    def __eq__(self, other):
        compares.append(self.name)
        return False

class Twin(str):
    def __eq__(self, other):
        compares.append(str(self))
        return str.__eq__(self, other)
    __hash__ = str.__hash__

def collide(names, name):
    value = names.pop(name)
    names[Colliding(name)] = None
    names[name] = value

def twin(names, name):
    names[Twin(name)] = names.pop(name)

names = vars(horizon)
conv_date = horizon.conv_date
DATES = ["2023-01-%02d" % day for day in range(1, 11)] + ["2023-01-11T07:48:55Z", "2023-01-12T07:48:55Z"]
horizon.ts_forecast = lambda df, period: pd.DataFrame({"dates": list(df["timestamp"]), "Forecasted_values": 0.0})
# A Python _run's loop, conv_date's steps inlined: both names looked up at each date.
exec("def steps(dates):\\n    return [(conv_date, parser.parse(date).strftime('%Y-%m-%d'))[1] for date in dates]\\n",
     names)
"""

HOST_KEY_KINDS = {
    "a key that is no str, of conv_date's hash": "collide(names, 'conv_date')",
    "a str subclass key for conv_date": "twin(names, 'conv_date')",
    "a key that is no str, of parser's hash": "collide(names, 'parser')",
    "a str subclass key for parser": "twin(names, 'parser')",
    "a key that is no str, of time's hash, in sys.modules": "collide(sys.modules, 'time')",
}


@pytest.mark.parametrize("keys", HOST_KEY_KINDS.values(), ids=HOST_KEY_KINDS.keys())
def test_a_key_whose_compare_is_host_code_is_met_as_often_as_the_steps_meet_it(keys):
    done = run_python(HOST_KEYS + """
conv_date(DATES[0])  # the road open before the change
""" + keys + """
text = json.dumps({"data_input": {"date": DATES, "values": list(range(len(DATES)))}, "period": 1})
compares.clear()
kit = list(horizon.ForecastTool()._run(text)["dates"]) + [conv_date(date) for date in DATES]
kit_compares = len(compares)
compares.clear()
steps = names["steps"](DATES) + [(conv_date, horizon.parser.parse(date).strftime("%Y-%m-%d"))[1] for date in DATES]
print(json.dumps([kit, kit_compares, steps, len(compares)]))
""", timeout=120)
    kit, kit_compares, steps, steps_compares = json.loads(done.stdout.splitlines()[-1])
    assert kit == steps
    assert len(steps) == 24
    assert steps_compares >= len(steps) // 2
    assert kit_compares == steps_compares


# Python code run inside the gate's first check, in the middle of a run: a class
# of dateutil.tz.tz whose metaclass hook rebinds the kit's parser when the
# snapshot reads the class's __module__, after the gate has read `parser`. The
# run's first date is then the genuine parser's answer; every later one must
# come from the parser now bound, as a Python run under the same change (made
# while its first date is converted) gives them, not from the road's kept answer.
CHANGE_INSIDE_THE_CHECK = """
import datetime, json, types, warnings
warnings.simplefilter("ignore")
import pandas as pd
import dateutil.parser, dateutil.tz.tz as tztz
import veltrane.horizon as horizon

armed = [True]
Other = types.SimpleNamespace(parse=lambda text: datetime.datetime(1999, 1, 1))

class Meta(type):
    def __getattribute__(cls, name):
        if name == "__module__" and armed:
            armed.clear()
            horizon.parser = Other
        return type.__getattribute__(cls, name)

class Odd(metaclass=Meta):
    __module__ = "dateutil.tz.tz"
tztz.Odd = Odd

DATES = ["2023-01-%02d" % day for day in range(1, 7)] + ["2023-01-07T07:48:55Z", "2023-01-08"]
horizon.ts_forecast = lambda df, period: pd.DataFrame({"dates": list(df["timestamp"]), "Forecasted_values": 0.0})
text = json.dumps({"data_input": {"date": DATES, "values": list(range(len(DATES)))}, "period": 1})
kit = list(horizon.ForecastTool()._run(text)["dates"])
changed = not armed
# The steps under the same change: made, if the kit's gate made it, after the first date's look-up of parser.
steps = []
for date in DATES:
    parser = horizon.parser if changed else dateutil.parser
    if not steps:
        parser = dateutil.parser
    steps.append(parser.parse(date).strftime("%Y-%m-%d"))
print(json.dumps([kit, steps]))
"""


def test_a_change_made_inside_the_gates_check_is_seen_by_the_runs_next_date():
    done = run_python(CHANGE_INSIDE_THE_CHECK, timeout=120)
    kit, steps = json.loads(done.stdout.splitlines()[-1])
    assert kit == steps


# The same hook inside the gate's first check, which this time changes what the
# tool's loop reads next: the namespace's conv_date, or the list of dates
# itself. The steps' loop looks conv_date up afresh at each date and walks the
# list as its iterator does (by index, against its length at each date); a
# stretch of the road's dates must meet both changes from the next date on.
INSIDE_THE_CHECK = """
import gc, json, types, warnings
warnings.simplefilter("ignore")
import pandas as pd
import dateutil.parser, dateutil.tz.tz as tztz
import veltrane.horizon as horizon

DATES = ["2023-01-%02d" % day for day in range(1, 9)]
own = horizon.conv_date
seen = []

def recording(date):
    seen.append(date)
    return "1999-01-01"

def change():
    # The list being converted: the only list of these texts besides DATES and the step's own copy.
    lists = [o for o in gc.get_objects() if type(o) is list and o is not DATES and o is not steps_dates
             and o[:1] == DATES[:1] and len(o) == len(DATES)]
    CHANGE

armed = [True]

class Meta(type):
    def __getattribute__(cls, name):
        if name == "__module__" and armed:
            armed.clear()
            change()
        return type.__getattribute__(cls, name)

class Odd(metaclass=Meta):
    __module__ = "dateutil.tz.tz"
tztz.Odd = Odd

horizon.ts_forecast = lambda df, period: pd.DataFrame({"dates": list(df["timestamp"]), "Forecasted_values": 0.0})
steps_dates = None
text = json.dumps({"data_input": {"date": DATES, "values": [0] * len(DATES)}, "period": 1})
result = horizon.ForecastTool()._run(text)
kit = list(result["dates"]) if isinstance(result, pd.DataFrame) else result
kit_seen, changed = list(seen), not armed
seen.clear()
horizon.conv_date = own
# The steps under the same change, made while their first date is converted, if the kit's gate made it.
steps_dates = list(DATES)
steps = []
try:
    for at, date in enumerate(steps_dates):
        converted = horizon.conv_date(date) if at else own(date)
        if at == 0 and changed:
            lists = [steps_dates]
            CHANGE
        steps.append(converted)
    steps = list(pd.DataFrame({"timestamp": steps, "values": [0] * len(DATES)})["timestamp"])
except Exception as exc:
    steps = {"error": str(exc)}
print(json.dumps([kit, kit_seen, steps, list(seen), changed]))
"""

CHANGES_INSIDE_THE_CHECK = {
    "conv_date rebound": "horizon.conv_date = recording",
    "an item replaced": "lists[0][3] = 'March 4, 2023'",
    "the list cut short": "del lists[0][4:]",
}


@pytest.mark.parametrize("change", CHANGES_INSIDE_THE_CHECK.values(), ids=CHANGES_INSIDE_THE_CHECK.keys())
def test_a_change_to_what_the_tools_loop_reads_made_inside_a_check_holds_from_the_next_date(change):
    done = run_python(INSIDE_THE_CHECK.replace("CHANGE", change), timeout=120)
    kit, kit_seen, steps, steps_seen, changed = json.loads(done.stdout.splitlines()[-1])
    assert kit == steps
    assert kit_seen == steps_seen
    if changed:  # the change took effect: not the dates as given
        assert kit != ["2023-01-%02d" % day for day in range(1, 9)]
