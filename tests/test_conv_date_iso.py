"""conv_date on plain YYYY-MM-DD texts: the parser is skipped only while the
module's `parser` is dateutil's own, and every text, skipped or not, gives the
result or the exception of parse(text).strftime("%Y-%m-%d")."""

import contextlib
import datetime
import json
import re
import sys
import types
import warnings

import dateutil.parser
import pandas as pd
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import veltrane.horizon as horizon

PARSE = dateutil.parser.parse
PARSE_CODE = PARSE.__code__


def outcome(convert, text):
    """The result or the exception's type and message, and the warnings issued."""
    with warnings.catch_warnings(record=True) as issued:
        warnings.simplefilter("always")
        try:
            result = convert(text)
        except Exception as exc:
            ended = ("raises", type(exc), str(exc))
        else:
            assert type(result) is str
            ended = ("value", result)
    return ended, [(warning.category, str(warning.message)) for warning in issued]


def parser_outcome(text):
    return outcome(lambda text: PARSE(text).strftime("%Y-%m-%d"), text)


def conv_date_outcome(text):
    return outcome(horizon.conv_date, text)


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


def is_plain_iso(text):
    # [0-9], not \d: other scripts' digits do not count.
    if type(text) is not str or not re.fullmatch(r"[0-9]{4}-[0-9]{2}-[0-9]{2}", text):
        return False
    try:
        return datetime.date.fromisoformat(text).year >= 1000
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
    "trailing time": "2023-01-15 10:30",
    "trailing T time zone": "2023-01-15T23:59:59+05:00",
    "trailing Z": "2023-01-15Z",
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
}


@pytest.mark.parametrize("text", SKIPPED)
def test_plain_iso_dates_skip_the_parser(text):
    with parse_calls() as calls:
        result = horizon.conv_date(text)
    assert calls == []
    assert (type(result), result) == (str, dateutil.parser.parse(text).strftime("%Y-%m-%d"))
    assert result is not text  # a new str, as the parser's road gives


@pytest.mark.parametrize("text", PARSED.values(), ids=PARSED.keys())
def test_other_texts_go_through_the_parser(text):
    with parse_calls() as calls:
        outcome = conv_date_outcome(text)
    assert calls == [text]
    assert outcome == parser_outcome(text)


# --- generated near-ISO texts --------------------------------------------------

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


texts = st.one_of(st.dates().map(datetime.date.isoformat), near_iso_texts(), one_character_off())


@settings(max_examples=1500, deadline=None)
@given(texts)
@example("2024-02-29")
@example("2023-02-29")
@example("0999-01-01")
def test_conv_date_matches_the_parser_on_near_iso_texts(text):
    with parse_calls() as calls:
        outcome = conv_date_outcome(text)
    assert outcome == parser_outcome(text)
    assert calls == ([] if is_plain_iso(text) else [text])


# --- a host that rebinds the parser ----------------------------------------------


class Recorder:
    def __init__(self, target):
        self.target = target
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.target(*args, **kwargs)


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


@pytest.mark.parametrize("rebind", REBINDINGS.values(), ids=REBINDINGS.keys())
def test_a_rebound_parser_is_called_for_iso_texts(monkeypatch, rebind):
    text = "2023-01-15"
    assert horizon.conv_date(text) == text  # the short road was open before
    recorder = Recorder(sooner)
    rebind(monkeypatch, recorder)
    assert horizon.conv_date(text) == "2023-01-14"
    assert recorder.calls == [((text,), {})]
    monkeypatch.undo()
    with parse_calls() as calls:
        assert horizon.conv_date(text) == text
    assert calls == []  # restored: the short road opens again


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
