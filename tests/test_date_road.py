"""conv_date on ISO dates and date-times: the parser is skipped only while the
module's `parser` is dateutil's own and nothing below its parse has changed,
and every text, skipped or not, gives the result or the exception of
parse(text).strftime("%Y-%m-%d")."""

import builtins
import contextlib
import datetime
import json
import re
import sys
import time
import types
import warnings
from unittest import mock

import dateutil.parser
import dateutil.parser._parser as parser_impl
import dateutil.tz
import pandas as pd
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import veltrane.horizon as horizon
from oracle import CallRecorder, conv_date_steps, outcome

PARSE = dateutil.parser.parse
PARSE_CODE = PARSE.__code__
# dateutil's parse as imported, whatever a test rebinds afterwards.
GENUINE_PARSER = types.SimpleNamespace(parse=PARSE)


def text_outcome(convert, text):
    """The outcome of `convert(text)`, whose result is always a str."""
    seen = outcome(convert, text)
    assert seen.raised is not None or type(seen.returned) is str
    return seen


def parser_outcome(text):
    return text_outcome(lambda text: conv_date_steps(GENUINE_PARSER, text), text)


def steps_outcome(text):
    """The plain steps through the names as they are bound now."""
    return text_outcome(lambda text: conv_date_steps(horizon.parser, text), text)


def conv_date_outcome(text):
    return text_outcome(horizon.conv_date, text)


@contextlib.contextmanager
def parse_calls():
    """The texts handed to dateutil's parse function while the block runs,
    seen by the profiler, so the parser bindings stay as they are."""
    texts = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is PARSE_CODE:
            texts.append(frame.f_locals["timestr"])

    previous = sys.getprofile()
    sys.setprofile(profile)
    try:
        yield texts
    finally:
        sys.setprofile(previous)


# The texts the parser is skipped for: a real date of the years 1000 to 9999,
# optionally `T` or one space, HH:MM with hour 0-23 and minute 0-59, optionally
# :SS (0-59) and after it `.` with 1-6 digits, then optionally `Z` or an offset
# of any two-digit hours and minutes. [0-9], not \d: other scripts' digits do
# not count.
ROAD = re.compile(
    r"(?P<date>[0-9]{4}-[0-9]{2}-[0-9]{2})"
    r"(?:[T ](?:[01][0-9]|2[0-3]):[0-5][0-9](?::[0-5][0-9](?:\.[0-9]{1,6})?)?(?:Z|[+-][0-9]{2}:[0-9]{2})?)?"
)


def is_plain_iso(text):
    if type(text) is not str or not (match := ROAD.fullmatch(text)):
        return False
    try:
        return datetime.date.fromisoformat(match["date"]).year >= 1000
    except ValueError:
        return False


class Text(str):
    pass


SKIPPED = [
    "2023-01-15",
    "1000-01-01",
    "9999-12-31",
    "1969-12-31",
    "2024-02-29",  # leap year
    "2000-02-29",  # divisible by 400
    "2023-04-30",
    "1582-10-10",  # inside the Julian-Gregorian gap, proleptic calendar
    "2022-06-09 07:48:55",  # a SQL DATETIME, str(datetime)
    "2022-06-09T07:48:55",  # isoformat()
    "2022-06-09T07:48:55Z",
    "2022-06-09T07:48:55+02:00",
    "2022-06-09T07:48:55-05:30",
    "2022-06-09 07:48:55.980366",  # DATETIME(6)
    "2022-06-09 07:48:55.9",
    "2022-06-09T23:59:59.999999+23:59",
    "2022-06-09 00:00",
    "2022-06-09T07:48Z",
    "2022-06-09T07:48-03:00",
    "2022-06-09T07:48:55+24:00",  # offsets past a day: the parser keeps them
    "2022-06-09T07:48:55-99:99",
    "2022-06-09T07:48:55+00:60",
    "2022-06-09T07:48:55-00:00",
    "2024-02-29 12:00:00",
    "1000-01-01T00:00:00Z",
    "9999-12-31T23:59:59.999999-23:59",
]

PARSED = {
    "year below 1000": "0999-12-31",
    "year 0": "0000-01-01",
    "not a leap year": "2023-02-29",
    "century not a leap year": "1900-02-29",
    "31 April": "2023-04-31",
    "month 13": "2023-13-01",
    "month 13 day 12": "2023-13-12",
    "month 0": "2023-00-10",
    "day 0": "2023-12-00",
    "day 32": "2023-01-32",
    "leading space": " 2023-01-15",
    "trailing space": "2023-01-15 ",
    "tab": "\t2023-01-15",
    "trailing newline": "2023-01-15\n",
    "ideographic space": "2023-01-15\u3000",
    "trailing Z": "2023-01-15Z",
    "trailing T": "2023-01-15T",
    "one-digit month": "2023-1-15 ",
    "slashes": "2023/01/15",
    "points": "2023.01.15",
    "no separators": "20230115",
    "fullwidth year": "\uff12\uff10\uff12\uff13-01-15",
    "Arabic-Indic day": "2023-01-\u0661\u0665",
    "Devanagari month": "2023-\u0966\u0967-15",
    "Unicode hyphens": "2023\u201001\u201015",
    "minus signs": "2023\u221201\u221215",
    "day-month-year": "15-01-2023",
    "five-digit year": "20231-01-1",
    "signed year": "+202-01-15",
    "empty": "",
    "str subclass": Text("2023-01-15"),
    "bytes": b"2023-01-15",
    "None": None,
    # date-times the parser reads alike, or refuses, that stay with it
    "hour 24": "2022-06-09 24:00",
    "hour 24 T Z": "2022-06-09T24:00:00Z",
    "minute 60": "2022-06-09 23:60",
    "second 60": "2022-06-09 23:59:60",
    "seven fraction digits": "2022-06-09 07:48:55.9803661",
    "fraction point alone": "2022-06-09 07:48:55.",
    "fraction without seconds": "2022-06-09 07:48.5",
    "comma fraction": "2022-06-09 07:48:55,980366",
    "lower-case t": "2022-06-09t07:48:55",
    "lower-case z": "2022-06-09T07:48:55z",
    "two spaces": "2022-06-09  07:48:55",
    "space before Z": "2022-06-09 07:48:55 Z",
    "space before offset": "2022-06-09 07:48:55 +01:00",
    "offset without colon": "2022-06-09T07:48:55+0100",
    "offset hours only": "2022-06-09T07:48:55+01",
    "one-digit offset hour": "2022-06-09T07:48:55+1:00",
    "one-digit offset minute": "2022-06-09T07:48:55+01:0",
    "Z and offset": "2022-06-09T07:48:55Z+01:00",
    "two Z": "2022-06-09T07:48:55ZZ",
    "UTC name": "2022-06-09T07:48:55 UTC",
    "hour only": "2022-06-09T07",
    "one-digit hour": "2022-06-09 7:48",
    "one-digit minute": "2022-06-09 07:4",
    "one-digit second": "2022-06-09 07:48:5",
    "trailing space after time": "2022-06-09 07:48:55 ",
    "trailing newline after time": "2022-06-09T07:48:55\n",
    "time with year below 1000": "0999-06-09 07:48",
    "time on 29 February of a common year": "2023-02-29 07:48",
    "time with month 13": "2023-13-01T07:48",
    "time with day 0": "2023-12-00T07:48",
    "AM marker": "2022-06-09 07:48 PM",
    "fullwidth hour": "2022-06-09T\uff10\uff17:48",
    "minus sign offset": "2022-06-09T07:48:55\u221202:00",
    "non-breaking space": "2022-06-09\u00a007:48:55",
}


@pytest.mark.parametrize("text", SKIPPED)
def test_plain_iso_dates_skip_the_parser(text):
    with parse_calls() as calls:
        result = horizon.conv_date(text)
    assert calls == []
    assert (type(result), result) == (str, conv_date_steps(GENUINE_PARSER, text))
    # A text that is only the date is already the answer, an immutable str, and
    # comes back itself; any longer text gives a new str of its first ten characters.
    assert (result is text) == (len(text) == 10)


@pytest.mark.parametrize("text", PARSED.values(), ids=PARSED.keys())
def test_other_texts_go_through_the_parser(text):
    with parse_calls() as calls:
        outcome = conv_date_outcome(text)
    assert calls == [text]
    assert outcome == parser_outcome(text)


# --- generated near-ISO texts --------------------------------------------------


def assert_matches_the_parser(text):
    """conv_date gives the parser's outcome, and skips the parser exactly for the date road's texts."""
    with parse_calls() as calls:
        outcome = conv_date_outcome(text)
    assert outcome == parser_outcome(text)
    assert calls == ([] if is_plain_iso(text) else [text])


ASCII_DIGITS = "0123456789"
OTHER_DIGITS = "\uff10\uff11\u0662\u0663\u06f4\u0665\u096c\u09ed\u0e58\u1049\U0001d7d9"
SEPARATORS = ["-", "-", "-", "/", ".", " ", "", "--", "\u2010", "\u2212", "_", "T"]
AROUND = ["", "", "", " ", "\t", "\n", "\u3000", "\x00", "T", "Z", " 10:30", "T23:59:59+05:00", " 00:00:00", "x"]


def digits(min_size, max_size):
    digit = st.one_of(st.sampled_from(ASCII_DIGITS), st.sampled_from(OTHER_DIGITS))
    return st.lists(digit, min_size=min_size, max_size=max_size).map("".join)


def two_digits(low, high):
    return st.integers(low, high).map(lambda n: f"{n:02d}")


@st.composite
def near_iso_texts(draw):
    year = draw(st.one_of(st.integers(1000, 9999).map(str), st.integers(0, 999).map(lambda n: f"{n:04d}"), digits(1, 5)))
    month = draw(st.one_of(two_digits(0, 19), st.integers(1, 9).map(str), digits(1, 3)))
    day = draw(st.one_of(two_digits(0, 39), st.integers(1, 9).map(str), digits(1, 3)))
    first, second = draw(st.sampled_from(SEPARATORS)), draw(st.sampled_from(SEPARATORS))
    return draw(st.sampled_from(AROUND)) + year + first + month + second + day + draw(st.sampled_from(AROUND))


@st.composite
def one_character_off(draw):
    """A real date whose text has one character replaced."""
    text = draw(st.dates()).isoformat()
    place = draw(st.integers(0, len(text) - 1))
    character = draw(st.sampled_from(ASCII_DIGITS + OTHER_DIGITS + "- /T"))
    return text[:place] + character + text[place + 1 :]


@st.composite
def near_date_times(draw):
    """The date-time grammar, each field drawn from its range and beyond it."""
    date = draw(st.one_of(st.dates().map(datetime.date.isoformat), near_iso_texts()))
    separator = draw(st.sampled_from(["T", " ", "T", " ", "t", "  ", "_", "", "\t", "\u3000"]))
    hour = draw(st.one_of(two_digits(0, 29), st.integers(0, 9).map(str), digits(1, 3)))
    minute = draw(st.one_of(two_digits(0, 69), st.integers(0, 9).map(str)))
    text = date + separator + hour + draw(st.sampled_from([":", ":", ":", ".", ""])) + minute
    if draw(st.booleans()):
        text += ":" + draw(st.one_of(two_digits(0, 69), st.integers(0, 9).map(str), digits(1, 3)))
        if draw(st.booleans()):
            text += draw(st.sampled_from([".", ".", ","])) + draw(digits(0, 8))
    elif draw(st.booleans()):
        text += "." + draw(digits(1, 6))
    sign, colon = draw(st.sampled_from(["+", "-", "\u2212"])), draw(st.sampled_from([":", ":", ""]))
    offset = st.tuples(st.one_of(two_digits(0, 99), st.integers(0, 9).map(str)), two_digits(0, 99)).map(
        lambda parts: sign + colon.join(parts)
    )
    zone = draw(st.one_of(st.sampled_from(["", "", "Z", "z", " Z", "ZZ", " UTC", "+01", "Z+01:00"]), offset))
    return text + zone + draw(st.sampled_from(["", "", "", " ", "\n", "x", "\x00"]))


@st.composite
def date_time_one_character_off(draw):
    """A real date-time in one of the date road's forms with one character replaced."""
    moment = draw(st.datetimes())
    zone = draw(st.sampled_from(["", "Z", "+02:00", "-11:30"]))
    text = moment.isoformat(sep=draw(st.sampled_from(["T", " "])), timespec=draw(st.sampled_from(
        ["minutes", "seconds", "milliseconds", "microseconds"]))) + zone
    place = draw(st.integers(0, len(text) - 1))
    character = draw(st.sampled_from(ASCII_DIGITS + OTHER_DIGITS + "- /T:.Z+tz,"))
    return text[:place] + character + text[place + 1 :]


date_times = st.one_of(
    st.datetimes().map(lambda moment: moment.isoformat(sep=" ")),
    st.datetimes().map(lambda moment: moment.isoformat(timespec="seconds") + "Z"),
    near_date_times(),
    date_time_one_character_off(),
)

texts = st.one_of(st.dates().map(datetime.date.isoformat), near_iso_texts(), one_character_off())


@settings(max_examples=1500, deadline=None)
@given(texts)
@example("2024-02-29")
@example("2023-02-29")
@example("0999-01-01")
def test_conv_date_matches_the_parser_on_near_iso_texts(text):
    assert_matches_the_parser(text)


@settings(max_examples=3000, deadline=None)
@given(date_times)
@example("2022-06-09T23:59:59.999999+23:59")
@example("2022-06-09T24:00")
@example("2022-06-09 07:48:55.1234567")
def test_conv_date_matches_the_parser_on_near_iso_date_times(text):
    assert_matches_the_parser(text)


def code_units(text):
    """A str of the 2-byte kind whose code units, in memory, hold the bytes of `text`."""
    order = "little" if sys.byteorder == "little" else "big"
    pairs = text.encode("ascii")
    return "".join(chr(int.from_bytes(pairs[i : i + 2], order)) for i in range(0, len(pairs), 2))


WIDE_TEXTS = {
    # ten characters, the first ten bytes of which read 2023-01-15
    "date in the first bytes": code_units("2023-01-15") + "\u4e00" * 5,
    # ten characters, all twenty bytes of which read 2023-01-15T07:48:55Z
    "date-time in all bytes": code_units("2023-01-15T07:48:55Z"),
    "date-time padded": code_units("2022-06-09 07:48:55.980366") + "\u4e00",
}


@pytest.mark.parametrize("text", WIDE_TEXTS.values(), ids=WIDE_TEXTS.keys())
def test_wide_texts_whose_bytes_spell_a_date_go_to_the_parser(text):
    assert sys.getsizeof(text) > sys.getsizeof("x" * len(text)) + len(text)  # not the 1-byte kind
    with parse_calls() as calls:
        outcome = conv_date_outcome(text)
    assert calls == [text]
    assert outcome == parser_outcome(text)
    assert outcome.raised is not None


# --- a host that rebinds the parser ----------------------------------------------


def sooner(*args, **kwargs):
    """A replacement parse with results of its own: one day earlier."""
    return PARSE(*args, **kwargs) - datetime.timedelta(days=1)


def rebind_namespace(monkeypatch, parse):
    monkeypatch.setattr(horizon, "parser", types.SimpleNamespace(parse=parse))


def rebind_dateutil_parse(monkeypatch, parse):
    monkeypatch.setattr(dateutil.parser, "parse", parse)


def rebind_in_both_dateutil_modules(monkeypatch, parse):
    # A plain function bound in the implementing module too, yet defined elsewhere.
    def replacement(*args, **kwargs):
        return parse(*args, **kwargs)

    monkeypatch.setattr(dateutil.parser, "parse", replacement)
    monkeypatch.setattr(sys.modules["dateutil.parser._parser"], "parse", replacement)


REBINDINGS = {
    "horizon.parser": rebind_namespace,
    "dateutil.parser.parse": rebind_dateutil_parse,
    "dateutil.parser._parser.parse as well": rebind_in_both_dateutil_modules,
}


def another_function_of_the_module(monkeypatch):
    monkeypatch.setattr(dateutil.parser, "parse", parser_impl._parsetz)


def another_function_of_the_module_in_both(monkeypatch):
    # Defined by the parser's own module, so its globals are the genuine ones.
    monkeypatch.setattr(dateutil.parser, "parse", parser_impl._parsetz)
    monkeypatch.setattr(parser_impl, "parse", parser_impl._parsetz)


OTHER_FUNCTIONS = {
    "bound in dateutil.parser": another_function_of_the_module,
    "bound in both modules": another_function_of_the_module_in_both,
}


@pytest.mark.parametrize("text", ["2023-01-15", "2023-01-15T07:48:55Z"])
@pytest.mark.parametrize("rebind", OTHER_FUNCTIONS.values(), ids=OTHER_FUNCTIONS.keys())
def test_another_function_of_dateutil_as_parse_is_called(monkeypatch, rebind, text):
    assert horizon.conv_date(text) == text[:10]
    rebind(monkeypatch)
    outcome = conv_date_outcome(text)
    assert outcome == steps_outcome(text)
    assert outcome.raised[0] is AttributeError  # None has no strftime
    monkeypatch.undo()
    with parse_calls() as calls:
        assert horizon.conv_date(text) == text[:10]
    assert calls == []


@pytest.mark.parametrize("rebind", REBINDINGS.values(), ids=REBINDINGS.keys())
def test_a_rebound_parser_is_called_for_iso_texts(monkeypatch, rebind):
    text = "2023-01-15"
    assert horizon.conv_date(text) == text  # the date road was open before
    recorder = CallRecorder(sooner)
    rebind(monkeypatch, recorder)
    assert horizon.conv_date(text) == "2023-01-14"
    assert recorder.calls == [((text,), {})]
    monkeypatch.undo()
    with parse_calls() as calls:
        assert horizon.conv_date(text) == text
    assert calls == []  # restored: the date road opens again


def proxy_module(monkeypatch):
    proxy = types.ModuleType("dateutil.parser")
    proxy.parse = dateutil.parser.parse
    monkeypatch.setattr(horizon, "parser", proxy)


def replaced_in_sys_modules(monkeypatch):
    # horizon.parser is still the module imported, but no longer the loaded one.
    proxy = types.ModuleType("dateutil.parser")
    proxy.parse = dateutil.parser.parse
    monkeypatch.setitem(sys.modules, "dateutil.parser", proxy)


def module_of_another_class(monkeypatch):
    class Parsers(types.ModuleType):
        pass

    monkeypatch.setattr(dateutil.parser, "__class__", Parsers)


NOT_THE_LOADED_MODULE = {
    "another module in the namespace": proxy_module,
    "another module in sys.modules": replaced_in_sys_modules,
    "module of another class": module_of_another_class,
}


@pytest.mark.parametrize("change", NOT_THE_LOADED_MODULE.values(), ids=NOT_THE_LOADED_MODULE.keys())
def test_dateutils_parse_reached_otherwise_is_called(monkeypatch, change):
    text = "2023-01-15"
    change(monkeypatch)
    with parse_calls() as calls:
        assert horizon.conv_date(text) == text
    assert calls == [text]


# --- the tool's run -------------------------------------------------------------

WEEKLY = [(datetime.date(2021, 12, 27) + datetime.timedelta(weeks=i)).isoformat() for i in range(40)]

RUN_DATES = {
    "plain ISO dates": WEEKLY,
    "mixed forms": WEEKLY[:10] + ["Jan 31, 2022", "2022-02-07 00:00:00", "02/14/2022"] + WEEKLY[13:],
    "not a leap year": WEEKLY[:5] + ["2023-02-29"] + WEEKLY[6:],
    "year below 1000": ["0999-01-01", "0999-01-08"],
    "trailing space": [WEEKLY[0] + " ", WEEKLY[1]],
    "DATETIME texts": [f"{date} {7 + i % 12:02d}:{i % 60:02d}:{(7 * i) % 60:02d}" for i, date in enumerate(WEEKLY)],
    "JSON API texts": [f"{date}T23:30:00{'Z' if i % 2 else '+02:00'}" for i, date in enumerate(WEEKLY)],
    "DATETIME(6) with near misses": [date + " 12:00:00.123456" for date in WEEKLY[:20]]
    + ["2022-05-16 12:00:00,5"] + [date + "T12:00" for date in WEEKLY[21:-1]] + ["2022-10-03 24:00:00"],
}


@pytest.mark.filterwarnings("ignore:Could not infer format")
@pytest.mark.parametrize("dates", RUN_DATES.values(), ids=RUN_DATES.keys())
def test_run_gives_what_it_gives_with_the_parser_called(monkeypatch, dates):
    values = [round(50 + 1.5 * i + (i % 3), 2) for i in range(len(dates))]
    text = json.dumps({"data_input": {"date": dates, "values": values}, "period": 6}).replace('"', "'")
    tool = horizon.ForecastTool()
    with parse_calls() as calls:
        short = tool._run(text)
    assert calls == [date for date in dates if not is_plain_iso(date)]
    rebind_namespace(monkeypatch, dateutil.parser.parse)
    parsed = tool._run(text)
    assert type(short) is type(parsed)
    if isinstance(parsed, pd.DataFrame):
        pd.testing.assert_frame_equal(short, parsed, check_exact=True)
    else:
        assert short == parsed


# --- changes below parse --------------------------------------------------------


@contextlib.contextmanager
def assigned(target, name, value):
    original = getattr(target, name)
    setattr(target, name, value)
    try:
        yield
    finally:
        setattr(target, name, original)


def day_earlier_code():
    namespace = {}
    exec(
        "def parse(timestr, parserinfo=None, **kwargs):\n"
        "    return DEFAULTPARSER.parse(timestr, **kwargs) - datetime.timedelta(days=1)\n",
        namespace,
    )
    return namespace["parse"].__code__


def year_later_code():
    namespace = {}
    exec("def convertyear(self, year, century_specified=False):\n    return year + 1\n", namespace)
    return namespace["convertyear"].__code__


class ShiftedParser(parser_impl.parser):
    def parse(self, timestr, **kwargs):
        return super().parse(timestr, **kwargs) + datetime.timedelta(days=1)


class ShiftedDatetime(datetime.datetime):
    def replace(self, *args, **kwargs):
        return datetime.datetime.replace(self, *args, **kwargs) + datetime.timedelta(days=2)


def mocked_parser_method():
    patch = mock.patch("dateutil.parser._parser.parser.parse")
    parse = patch.start()
    parse.return_value = datetime.datetime(2001, 2, 3)
    return patch


@contextlib.contextmanager
def started(make_patch):
    patch = make_patch()
    try:
        yield
    finally:
        patch.stop()


def callable_that_calls_everything(value):
    return True


# Each change makes parse give another answer for its text, or raise.
BELOW_PARSE = {
    "mock.patch of the parser class's parse": (
        "2023-01-12T07:48:55Z", lambda: started(mocked_parser_method)),
    "DEFAULTPARSER replaced": ("2023-01-12", lambda: mock.patch(
        "dateutil.parser._parser.DEFAULTPARSER", parser_impl.parser(parser_impl.parserinfo(dayfirst=True)))),
    "parse.__code__ assigned": (
        "2023-01-12 07:48:55", lambda: assigned(parser_impl.parse, "__code__", day_earlier_code())),
    "parse.__defaults__ assigned": ("2023-01-12", lambda: assigned(
        parser_impl.parse, "__defaults__", (parser_impl.parserinfo(dayfirst=True),))),
    "the default parserinfo's dayfirst": (
        "2023-01-12T07:48", lambda: mock.patch.object(parser_impl.DEFAULTPARSER.info, "dayfirst", True)),
    "a parserinfo method patched": ("2023-01-12", lambda: mock.patch.object(
        parser_impl.parserinfo, "validate", lambda self, res: False)),
    "the __code__ of a method parse calls": ("2023-01-12T07:48:55.5+01:00", lambda: assigned(
        parser_impl.parserinfo.convertyear, "__code__", year_later_code())),
    "the default parser's class": ("2023-01-12", lambda: assigned(
        parser_impl.DEFAULTPARSER, "__class__", ShiftedParser)),
    "dateutil.tz.tzoffset refusing": ("2023-01-12T07:48+02:00", lambda: mock.patch(
        "dateutil.tz.tzoffset", side_effect=ValueError("no fixed offsets"))),
    "datetime.datetime replaced": (
        "2023-01-12 07:48", lambda: mock.patch("datetime.datetime", ShiftedDatetime)),
    "a built-in it calls": ("2023-01-12T07:48:55Z", lambda: assigned(
        builtins, "callable", callable_that_calls_everything)),
}


@pytest.mark.parametrize("text, change", BELOW_PARSE.values(), ids=BELOW_PARSE.keys())
def test_a_change_below_parse_turns_the_date_road_off(text, change):
    genuine = parser_outcome(text)
    with parse_calls() as calls:
        assert conv_date_outcome(text) == genuine
    assert calls == []
    with change():
        changed = parser_outcome(text)
        assert changed != genuine
        assert conv_date_outcome(text) == changed
    # undone: the date road opens again
    with parse_calls() as calls:
        assert conv_date_outcome(text) == genuine
    assert calls == []


# dateutil names a Z or zero-offset zone "UTC" and, while "UTC" is one of
# time.tzname, builds tzlocal from time.timezone, altzone and daylight.
# (tzname, timezone, altzone, daylight) -> whether those texts skip the parser.
LOCAL_ZONES = {
    "a zone named Z": (("Z", "Z"), 0, 0, 0, True),
    "UTC without daylight saving": (("UTC", "UTC"), 0, 0, 0, True),
    "UTC with an offset, no daylight saving": (("UTC", "UTC"), -3600, -3600, 0, True),
    "UTC with daylight saving": (("UTC", "BST"), 0, -3600, 1, False),
    "UTC with a timezone that is no int": (("UTC", "UTC"), "0", 0, 0, False),
    "UTC with a timezone too large for a timedelta": (("UTC", "UTC"), 10**20, 10**20, 0, False),
    "tzname no tuple": (["UTC", "UTC"], 0, 0, 0, False),
}
UTC_TEXTS = ["2023-01-12T07:48:55Z", "2023-01-12T07:48:55+00:00", "2023-01-12 07:48-00:00"]


@pytest.mark.parametrize("tzname, timezone, altzone, daylight, skipped", LOCAL_ZONES.values(), ids=LOCAL_ZONES.keys())
def test_utc_texts_skip_the_parser_only_while_the_local_zone_cannot_change_them(
        monkeypatch, tzname, timezone, altzone, daylight, skipped):
    for name, value in [("tzname", tzname), ("timezone", timezone), ("altzone", altzone), ("daylight", daylight)]:
        monkeypatch.setattr(time, name, value)
    expected = [parser_outcome(text) for text in UTC_TEXTS]
    with parse_calls() as calls:
        assert [conv_date_outcome(text) for text in UTC_TEXTS] == expected
        assert horizon.conv_date("2023-01-12T07:48:55+01:00") == "2023-01-12"  # a fixed offset: never tzlocal
    assert calls == ([] if skipped else UTC_TEXTS)
    monkeypatch.undo()
    with parse_calls() as calls:
        assert [horizon.conv_date(text) for text in UTC_TEXTS] == ["2023-01-12"] * 3
    assert calls == []


def test_the_warnings_registry_and_the_interactive_result_leave_the_date_road_open():
    # A warning from the parser's module adds __warningregistry__ to its globals;
    # the interactive shell binds builtins._ at every result.
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("default")
        PARSE("2023-01-12 10:00 XYZ")
    assert "__warningregistry__" in vars(parser_impl)
    with assigned(builtins, "_", object()) if hasattr(builtins, "_") else contextlib.nullcontext():
        builtins._ = object()
        with parse_calls() as calls:
            assert horizon.conv_date("2023-01-12T07:48") == "2023-01-12"
    assert calls == []
