"""What every fast road's gate shares, each case in a fresh interpreter (the gates keep
process state): an ordinary exception inside a gate closes the road, while a
KeyboardInterrupt raised inside it propagates as it would from the plain steps;
the gate runs no host code the steps would not run; and the lists the kit walks
while Python code runs are walked as a Python `for` loop walks them."""

import json

import pytest

from conftest import run_python


def child(script, timeout=180):
    """Runs `script` in a fresh interpreter; gives the JSON lines it prints."""
    done = run_python(script, timeout=timeout)
    rows = [json.loads(line) for line in done.stdout.splitlines()]
    assert rows, done.stderr[-3000:]
    return rows


# A Ctrl-C that lands while the named Python function runs for a gate: the
# profiler raises KeyboardInterrupt, once, as a signal handler would from its
# first bytecode, at the first call of that function made by the kit's native
# code itself (its caller's frame is then the script's, native frames having
# none), not by the libraries the steps call.
INTERRUPT = """
import json, sys, warnings
warnings.simplefilter("ignore")
import pandas as pd
import veltrane.horizon as horizon

def interrupt_once(file_end, name, exception=KeyboardInterrupt):
    def profile(frame, event, arg):
        code = frame.f_code
        if (event == "call" and code.co_name == name and code.co_filename.replace("\\\\", "/").endswith(file_end)
                and frame.f_back.f_code.co_filename == "<string>"):
            sys.setprofile(None)
            raise exception
    sys.setprofile(profile)

def outcome(work):
    try:
        result = work()
    except BaseException as exc:
        return ["raises", type(exc).__name__]
    finally:
        sys.setprofile(None)
    return ["value", type(result).__name__]

def table():
    return pd.DataFrame({"timestamp": pd.date_range("2024-01-01", periods=6, freq="D"),
                         "values": [1.0, 2.0, 4.0, 3.0, 5.0, 6.0]})

TOOL_TEXT = json.dumps({"data_input": {"date": ["2024-01-0%d" % day for day in range(1, 7)],
                                       "values": [1, 2, 4, 3, 5, 6]}, "period": 2}).replace('"', "'")
"""

# Where each gate first runs a Python function the host can interrupt: the fit
# road reads Series.values, set_index's gate DataFrame.flags. (The date road's
# gate runs no Python code at all: test_date_road_gate checks that.)
FORECAST = "horizon.ts_forecast(table(), 3)"
INTERRUPTED_GATES = {
    "fit road: Series.values": ("pandas/core/series.py", "values", FORECAST, "KeyboardInterrupt"),
    "fit road: SystemExit": ("pandas/core/series.py", "values", FORECAST, "SystemExit"),
    "fit road: GeneratorExit": ("pandas/core/series.py", "values", FORECAST, "GeneratorExit"),
    "set_index: DataFrame.flags": ("pandas/core/generic.py", "flags", FORECAST, "KeyboardInterrupt"),
}


@pytest.mark.parametrize("file_end, name, call, exception", INTERRUPTED_GATES.values(),
                         ids=INTERRUPTED_GATES.keys())
def test_a_base_exception_that_is_no_exception_propagates_from_a_gate(file_end, name, call, exception):
    rows = child(INTERRUPT + f"""
interrupt_once({file_end!r}, {name!r}, {exception})
print(json.dumps(outcome(lambda: {call})))
# The road is asked afresh afterwards, and answers as before.
print(json.dumps(outcome(lambda: {call})))
""")
    assert rows[0] == ["raises", exception]
    assert rows[1][0] == "value"


def test_an_ordinary_exception_inside_a_gate_closes_the_road_only():
    # The same point of the fit road's gate, raising ValueError once: the steps answer.
    rows = child(INTERRUPT + """
raised = []
def profile(frame, event, arg):
    if event == "call" and frame.f_code.co_name == "values" and "series.py" in frame.f_code.co_filename:
        sys.setprofile(None)
        raised.append(True)
        raise ValueError("not now")
expected = horizon.ts_forecast(table(), 3)
sys.setprofile(profile)
got = horizon.ts_forecast(table(), 3)
sys.setprofile(None)
print(json.dumps([raised, got.equals(expected)]))
""")
    assert rows == [[[True], True]]


def test_set_index_road_holds_what_its_gate_read():
    # Python code run inside the gate (a __file__ whose compare drops pandas' Index
    # module from sys.modules) must neither crash the road after it nor change
    # what the steps make: set_index keeps working on the module it already holds.
    rows = child(INTERRUPT + """
import pandas.core.frame as frame_module
expected = horizon.ts_forecast(table(), 3)
class Dropping(str):
    def __eq__(self, other):
        sys.modules.pop("pandas.core.indexes.base", None)
        return str.__eq__(self, other)
    __hash__ = str.__hash__
frame_module.__file__ = Dropping(frame_module.__file__)
got = horizon.ts_forecast(table(), 3)
print(json.dumps([got.equals(expected)]))
""")
    assert rows == [[True]]


def test_cached_list_changed_while_its_tables_are_named_is_walked_as_a_for_loop_walks_it(tmp_path):
    # The first frame's attrs getter removes the last frame from the loaded list
    # (kept alive elsewhere): a for loop over the list never reaches it, nor must the kit.
    rows = child(f"""
import gc, json, pickle, warnings
warnings.simplefilter("ignore")
import pandas as pd
from veltrane import tablehaul

armed = []
removed = []

class Frame(pd.DataFrame):
    @property
    def _constructor(self):
        return Frame

    @property
    def attrs(self):
        if armed and self.attrs_of_first():
            armed.clear()
            (loaded,) = [r for r in gc.get_referrers(self) if type(r) is list and len(r) == 3]
            removed.append(loaded.pop())
        return pd.DataFrame.attrs.fget(self)

    @attrs.setter
    def attrs(self, value):
        pd.DataFrame.attrs.fset(self, value)

    def attrs_of_first(self):
        return pd.DataFrame.attrs.fget(self).get("name") == "a"

frames = []
for name in "abc":
    frame = Frame({{"id": [1]}})
    frame.attrs["name"] = name
    frames.append(frame)
with open({str(tmp_path / "cache.pkl")!r}, "wb") as file:
    pickle.dump(frames, file)

def named(frames):
    return [[frame.attrs["name"], "name" in vars(frame)] for frame in frames]

# The kit's load.
armed.append(True)
haul = tablehaul.MySQLDatabaseTableHaul("user", "secret", "127.0.0.1:1", "db", cache_path={str(tmp_path)!r},
                                       cache_file="cache.pkl")
kit = haul.prepare_data()
kit_named = named(kit + removed)

# A Python for loop naming the tables of the same load.
removed.clear()
armed.append(True)
with open({str(tmp_path / "cache.pkl")!r}, "rb") as file:
    loaded = pickle.load(file)
for df in loaded:
    if isinstance(df, pd.DataFrame):
        attrs = df.attrs
        if isinstance(attrs, dict) and "name" in attrs:
            object.__setattr__(df, "name", attrs["name"])
print(json.dumps([kit_named, named(loaded + removed)]))
""")
    ((kit, steps),) = rows
    assert kit == steps == [["a", True], ["b", True], ["c", False]]


# A key of the same hash as "tzname" in the time module, met before "tzname"
# itself by a look-up: its __eq__ runs wherever "tzname" is looked up there. On
# the first UTC date of the run it turns the default parser into one that gives
# 1999-01-01, as dateutil's own reading of time.tzname runs it in the steps.
TZNAME_COLLIDER = """
import datetime, json, time, warnings
warnings.simplefilter("ignore")
import dateutil.parser, dateutil.parser._parser as impl
import veltrane.horizon as horizon

class Late(impl.parser):
    def parse(self, timestr, default=None, ignoretz=False, tzinfos=None, **kwargs):
        return datetime.datetime(1999, 1, 1)

armed = []
class Collider:
    def __hash__(self):
        return hash("tzname")
    def __eq__(self, other):
        if armed:
            armed.clear()
            impl.DEFAULTPARSER.__class__ = Late
        return False

names = vars(time)
tzname = names.pop("tzname")
names[Collider()] = None
names["tzname"] = tzname
DATES = ["2020-01-%02dT00:00:00Z" % day for day in range(1, 11)]

def steps(text):
    return dateutil.parser.parse(text).strftime("%Y-%m-%d")
"""


def test_a_look_up_inside_the_date_gate_runs_no_code_the_kept_answer_misses():
    (kit,) = child(TZNAME_COLLIDER + """
import pandas as pd
seen = []
def recording_forecast(df, period):
    seen.extend(df["timestamp"])
    return pd.DataFrame({"dates": ["x"], "forecasted": [0.0]})
horizon.ts_forecast = recording_forecast
horizon.conv_date("2019-12-31T00:00:00Z")
armed.append(True)
text = json.dumps({"data_input": {"date": DATES, "values": list(range(10))}, "period": 1}).replace('"', "'")
horizon.ForecastTool()._run(text)
print(json.dumps(seen))
""")
    (steps,) = child(TZNAME_COLLIDER + """
steps("2019-12-31T00:00:00Z")
armed.append(True)
print(json.dumps([steps(text) for text in DATES]))
""")
    assert steps == ["2020-01-01"] + ["1999-01-01"] * 9
    assert kit == steps


# A module loader whose get_code deletes dateutil's parse: only a caller of
# get_code ever meets that, and the steps never call it.
DELETING_LOADER = """
import json, warnings
warnings.simplefilter("ignore")
import dateutil.parser, dateutil.parser._parser as impl
import veltrane.horizon as horizon

loader = impl.__loader__
class Deleting:
    def get_code(self, name):
        for module in (impl, dateutil.parser):
            vars(module).pop("parse", None)
        return loader.get_code(name)
impl.__loader__ = Deleting()
TEXTS = ["2023-01-05", "2023-01-05T07:48:55Z", "2023-01-06 07:48:55+00:00", "2023-01-07"]

def outcome(convert, text):
    try:
        return ["value", convert(text)]
    except Exception as exc:
        return ["raises", type(exc).__name__]
"""


def test_the_date_gate_reads_the_files_code_through_no_loader_of_the_host():
    (kit,) = child(DELETING_LOADER + """
print(json.dumps([outcome(horizon.conv_date, text) for text in TEXTS]))
""")
    (steps,) = child(DELETING_LOADER + """
print(json.dumps([outcome(lambda t: horizon.parser.parse(t).strftime("%Y-%m-%d"), text) for text in TEXTS]))
""")
    assert steps == [["value", text[:10]] for text in ["2023-01-05", "2023-01-05", "2023-01-06", "2023-01-07"]]
    assert kit == steps


# A class in dateutil.tz.tz whose __module__ is a str subclass: its __eq__
# makes the default parser read day first. Nothing in the steps compares it.
DAYFIRST_MODULE_NAME = """
import json, warnings
warnings.simplefilter("ignore")
import dateutil.parser, dateutil.parser._parser as impl, dateutil.tz.tz as tztz
import veltrane.horizon as horizon

class DayFirst(str):
    def __eq__(self, other):
        impl.DEFAULTPARSER = impl.parser(impl.parserinfo(dayfirst=True))
        return str.__eq__(self, other)
    __hash__ = str.__hash__

class Odd:
    pass
Odd.__module__ = DayFirst("dateutil.tz.tz")
tztz.Odd = Odd
TEXTS = ["2023-01-05", "01/05/2023", "2023-01-05T07:48:55Z"]
"""


def test_the_date_gate_compares_no_name_through_host_code():
    (kit,) = child(DAYFIRST_MODULE_NAME + "print(json.dumps([horizon.conv_date(text) for text in TEXTS]))")
    (steps,) = child(DAYFIRST_MODULE_NAME + """
print(json.dumps([dateutil.parser.parse(text).strftime("%Y-%m-%d") for text in TEXTS]))
""")
    assert steps == ["2023-01-05", "2023-01-05", "2023-01-05"]
    assert kit == steps


# A pandas descriptor replaced on its class by a twin of pandas' own that
# records each read, and raises ValueError on the reads that `refuses` picks:
# a gate that read it before judging it would add reads the plain steps never
# make (a refused one, caught as the road closes, would then be read again).
REPLACED_DESCRIPTOR = """
import datetime, json, sys, types, warnings
warnings.simplefilter("ignore")
import pandas as pd
import pandas.core.flags, pandas.core.frame, pandas.core.generic
from sklearn.linear_model import LinearRegression
import veltrane.horizon as horizon

reads = []

def dated(frame):
    # The table once its dates are datetime64: from ts_forecast's set_index step on.
    return isinstance(frame, pd.DataFrame) and str(vars(frame)["_mgr"].dtypes.get("timestamp", "")).startswith("datetime")

def recorded(name, refuses):
    reads.append(name)
    if refuses():
        reads.append("refused")
        raise ValueError("refused: " + name)

def replaced_property(owner, name, refuses=lambda self, caller: False):
    genuine = vars(owner)[name]
    def get(self):
        caller = sys._getframe(1).f_code.co_name
        recorded(name, lambda: refuses(self, caller))
        return genuine.__get__(self, type(self))
    setattr(owner, name, property(get, genuine.fset))

def replaced_method(owner, name, refuses=lambda self, *args: False):
    genuine = vars(owner)[name]
    def method(self, *args, **kwargs):
        recorded(name, lambda: refuses(self, *args))
        return genuine(self, *args, **kwargs)
    setattr(owner, name, method)

def replaced_code_of_set_index():
    # set_index compiled afresh, recording its calls, with the name, file,
    # first line and globals of pandas' own.
    genuine = pd.DataFrame.set_index
    source = "def set_index(self, keys, **kwargs):\\n    reads.append('set_index')\\n    return genuine(self, keys, **kwargs)\\n"
    code = compile(source, genuine.__code__.co_filename, "exec").co_consts
    code = next(item for item in code if isinstance(item, types.CodeType))
    code = code.replace(co_firstlineno=genuine.__code__.co_firstlineno, co_qualname=genuine.__code__.co_qualname)
    globals_ = vars(pandas.core.frame)
    globals_["reads"], globals_["genuine"] = reads, genuine
    pd.DataFrame.set_index = types.FunctionType(code, globals_, "set_index")

timestamp_reads = []
def dated_outside_finalize(self, caller):
    # pandas' __finalize__ reads the flags of every column it boxes; set_index reads them once.
    return caller != "__finalize__" and dated(self if isinstance(self, pd.DataFrame) else self._obj())

def third_timestamp_read(frame, key):
    # ts_forecast reads the column twice before its set_index step reads it again.
    timestamp_reads.append(key)
    return key == "timestamp" and timestamp_reads.count("timestamp") == 3

def table():
    return pd.DataFrame({"timestamp": ["2024-01-0%d" % day for day in range(1, 7)],
                         "values": [1.0, 2.0, 4.0, 3.0, 5.0, 6.0]})
"""

REPLACED = {
    "Series.values": "replaced_property(pd.Series, 'values')",
    "RangeIndex.start": "replaced_property(pd.RangeIndex, 'start')",
    "RangeIndex.step": "replaced_property(pd.RangeIndex, 'step')",
    "Series.dtype refusing datetime64": "replaced_property(pd.Series, 'dtype', lambda self, caller: vars(self)['_mgr'].dtype.kind == 'M')",
    "NDFrame.flags refusing set_index's read": "replaced_property(pandas.core.generic.NDFrame, 'flags', dated_outside_finalize)",
    "Flags.allows_duplicate_labels refusing set_index's read":
        "replaced_property(pandas.core.flags.Flags, 'allows_duplicate_labels', dated_outside_finalize)",
    "DataFrame.__getitem__ refusing the third date read": "replaced_method(pd.DataFrame, '__getitem__', third_timestamp_read)",
    "DataFrame.set_index with the code of another, pandas' name, file and line": "replaced_code_of_set_index()",
}


@pytest.mark.parametrize("patch", REPLACED.values(), ids=REPLACED.keys())
def test_a_replaced_pandas_descriptor_is_judged_before_it_is_read(patch):
    from oracle import ts_forecast_steps_source

    (kit, steps) = child(REPLACED_DESCRIPTOR + ts_forecast_steps_source() + f"""
{patch}
def run(forecast):
    reads.clear()
    timestamp_reads.clear()
    try:
        outcome = ["value", forecast(table(), 3).to_dict("list")]
    except Exception as exc:
        outcome = ["raises", repr(exc)]
    return [outcome, list(reads)]
print(json.dumps(run(horizon.ts_forecast)))
print(json.dumps(run(ts_forecast_steps)))
""")
    # The same outcome, and the same reads of the twin in the same order.
    assert kit == steps
