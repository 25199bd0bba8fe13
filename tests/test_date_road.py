"""conv_date on ISO dates and date-times: the parser is skipped only while the
module's `parser` is dateutil's own and nothing below its parse has changed,
and every text, skipped or not, gives the result or the exception of
parse(text).strftime("%Y-%m-%d")."""

import builtins
import calendar
import contextlib
import datetime
import json
import os
import re
import sys
import textwrap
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
from conftest import run_python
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
    "tab": "\t2023-01-15",
    "trailing newline": "2023-01-15\n",
    "ideographic space": "2023-01-15\u3000",
    "trailing Z": "2023-01-15Z",
    "fullwidth year": "\uff12\uff10\uff12\uff13-01-15",
    "Arabic-Indic day": "2023-01-\u0661\u0665",
    "Devanagari month": "2023-\u0966\u0967-15",
    "Unicode hyphens": "2023\u201001\u201015",
    "minus signs": "2023\u221201\u221215",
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
    "fraction without seconds": "2022-06-09 07:48.5",
    "comma fraction": "2022-06-09 07:48:55,980366",
    "lower-case z": "2022-06-09T07:48:55z",
    "space before Z": "2022-06-09 07:48:55 Z",
    "Z and offset": "2022-06-09T07:48:55Z+01:00",
    "two Z": "2022-06-09T07:48:55ZZ",
    "UTC name": "2022-06-09T07:48:55 UTC",
    "trailing newline after time": "2022-06-09T07:48:55\n",
    "time with year below 1000": "0999-06-09 07:48",
    "time on 29 February of a common year": "2023-02-29 07:48",
    "time with month 13": "2023-13-01T07:48",
    "time with day 0": "2023-12-00T07:48",
    "fullwidth hour": "2022-06-09T\uff10\uff17:48",
    "minus sign offset": "2022-06-09T07:48:55\u221202:00",
    "non-breaking space": "2022-06-09\u00a007:48:55",
}


# Near-ISO texts the parser reads through its general walk, which the date
# road follows for written dates (test_written_dates_skip_the_parser).
ISO_LIKE_WRITTEN = {
    "leading space": " 2023-01-15",
    "trailing space": "2023-01-15 ",
    "trailing T": "2023-01-15T",
    "one-digit month": "2023-1-15 ",
    "slashes": "2023/01/15",
    "points": "2023.01.15",
    "no separators": "20230115",
    "day-month-year": "15-01-2023",
    "fraction point alone": "2022-06-09 07:48:55.",
    "lower-case t": "2022-06-09t07:48:55",
    "two spaces": "2022-06-09  07:48:55",
    "space before offset": "2022-06-09 07:48:55 +01:00",
    "offset without colon": "2022-06-09T07:48:55+0100",
    "offset hours only": "2022-06-09T07:48:55+01",
    "one-digit offset hour": "2022-06-09T07:48:55+1:00",
    "one-digit offset minute": "2022-06-09T07:48:55+01:0",
    "hour only": "2022-06-09T07",
    "one-digit hour": "2022-06-09 7:48",
    "one-digit minute": "2022-06-09 07:4",
    "one-digit second": "2022-06-09 07:48:5",
    "trailing space after time": "2022-06-09 07:48:55 ",
    "AM marker": "2022-06-09 07:48 PM",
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
    """conv_date gives the parser's outcome; it skips the parser for every ISO
    text of the date road, and only where it answers with a date."""
    with parse_calls() as calls:
        outcome = conv_date_outcome(text)
    assert outcome == parser_outcome(text)
    if is_plain_iso(text):
        assert calls == []
    else:
        assert calls in ([], [text])
        assert calls or outcome.raised is None
    return not calls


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


# --- written dates ---------------------------------------------------------------


def parser_outcomes_around(convert, text):
    """The kit's outcome and the parser's just before and after it: a text that
    takes a part from today may see the day turn between two calls."""
    before = parser_outcome(text)
    with parse_calls() as calls:
        seen = text_outcome(convert, text)
    return seen, calls, [before, parser_outcome(text)]


def assert_written_matches_the_parser(text):
    seen, calls, expected = parser_outcomes_around(horizon.conv_date, text)
    assert seen in expected
    assert calls in ([], [text])
    assert calls or seen.raised is None  # the road only answers with a date
    return not calls


WRITTEN = {
    "month day, year": "Jan 5, 2024",
    "full month name": "January 5, 2024",
    "day month year": "5 January 2024",
    "Sept": "Sept 5 2024",
    "every case": "sEPTEMBER 5 2024",
    "month with a point": "Feb. 29, 2024",
    "ordinal": "5th January 2024",
    "ordinal after the month": "January 22nd, 2024",
    "ordinal on a wrong number": "2th Jan 2024",
    "leading weekday": "Mon, Jan 5, 2024",
    "weekday that is not the day's": "Friday, January 5, 2024",
    "runs of spaces": "Jan   5 ,   2024",
    "month first numbers": "01/05/2024",
    "a first number over 12 is the day": "13/01/2024",
    "hyphens": "01-05-2024",
    "points": "01.05.2024",
    "spaces": "01 05 2024",
    "year first": "2024/01/05",
    "month name between hyphens": "05-Jan-2024",
    "two-digit year": "01/05/24",
    "two-digit year of the last century": "10 Jan 99",
    "RFC 2822": "Mon, 05 Jan 2024 10:30:00 +0000",
    "time with AM": "January 5, 2024 10:30 AM",
    "time with p.m.": "Jan. 5th, 2024 at 10:30 p.m.",
    "12 am": "Jan 5 2024 12 am",
    "offset": "Jan 5 2024 23:30 -0500",
    "offset with a colon": "5 Jan 2024 23:30:59 +05:30",
    "year missing": "March 5",
    "month and year missing": "5th",
    "day and month": "5 March",
    "of": "Jan of 5 12",
    "YYYYMMDD": "20240105",
    "YYMMDD": "240105",
    # the day from today, capped at the month's length
    "day missing": "Jan 2024",
    "February without a day": "Feb 2023",
    "only a time": "10:30",
    "a number over 31 after the month is the year": "Jan 32",
}
WRITTEN.update(ISO_LIKE_WRITTEN)

# Written dates the road leaves to the parser, by the reason.
LEFT_TO_THE_PARSER = {
    # relativedelta moves today to the next such weekday
    "weekday without a day": "Monday",
    "weekday and month without a day": "Monday, Jan 2024",
    "zone name": "Jan 5 2024 10:30 GMT",
    "UTC name": "Jan 5 2024 10:30 UTC",
    "fraction of a second": "Jan 5 2024 10:30:00.5",
    "decimal comma": "Jan 10,5 2024",
    "hms label": "Jan 5 2024 10h30",
    "word outside the tables": "Jan 5 2024 noon",
    "Tues": "Tues, Jan 5, 2024",
    "non-ASCII": "5 janvier 2024 é",
    "tab": "Jan 5	2024",
    "apostrophe year": "Jan 5 '24",
    "number too long": "Jan 5 202400000000000",
    # the parser raises
    "30 February": "Feb 30, 2024",
    "29 February of a common year": "Feb 29, 2023",
    "day 32 with a year": "Jan 32, 2024",
    "day 0": "Jan 0, 2024",
    "month 13": "13/13/2024",
    "hour 24": "Jan 5 2024 24:00",
    "PM after hour 13": "Jan 5 2024 13:00 PM",
    "two month names": "Jan Feb 5 2024",
    "four numbers": "1/2/3/4",
    "year below 1000": "Jan 5 0999",
    "year 10000": "Jan 5 10000",
    "no date": "at the",
    "lone punctuation": ", .",
}


@pytest.mark.parametrize("text", WRITTEN.values(), ids=WRITTEN.keys())
def test_written_dates_skip_the_parser(text):
    seen, calls, expected = parser_outcomes_around(horizon.conv_date, text)
    assert calls == []
    assert seen in expected
    assert type(seen.returned) is str


@pytest.mark.parametrize("text", LEFT_TO_THE_PARSER.values(), ids=LEFT_TO_THE_PARSER.keys())
def test_written_dates_the_road_leaves_go_through_the_parser(text):
    seen, calls, expected = parser_outcomes_around(horizon.conv_date, text)
    assert calls == [text]
    assert seen in expected


MONTH_NAMES = [name for names in dateutil.parser.parserinfo.MONTHS for name in names]
CASES = [str.lower, str.upper, str.title, str.swapcase, lambda name: name[:-1].lower() + name[-1].upper()]


@pytest.mark.parametrize("name", MONTH_NAMES)
def test_every_month_name_in_every_case(name):
    for case in CASES:
        for form in ["{} 5, 2024", "5 {} 2024", "{}. 5th 24", "2024-{}-05"]:
            text = form.format(case(name))
            assert assert_written_matches_the_parser(text), text


def case_of(name, upper):
    return "".join(c.upper() if up else c.lower() for c, up in zip(name, upper))


@st.composite
def cased(draw, names):
    name = draw(st.sampled_from(names))
    return case_of(name, draw(st.lists(st.booleans(), min_size=len(name), max_size=len(name))))


def pivot_years():
    # Two-digit years around the century rule's pivot, 50 years from the parser's year.
    pivot = (dateutil.parser._parser.DEFAULTPARSER.info._year + 50) % 100
    return st.integers(-3, 3).map(lambda d: f"{(pivot + d) % 100:02d}")


WEEKDAY_NAMES = [name for names in dateutil.parser.parserinfo.WEEKDAYS for name in names]
ORDINALS = ["", "", "", "st", "nd", "rd", "th", "TH", "St"]
WRITTEN_SEPARATORS = [" ", " ", ", ", ",", "  ", ". ", ".", "-", "/", " , ", "", " of ", " at "]


@st.composite
def written_dates(draw):
    month = draw(st.one_of(cased(MONTH_NAMES), st.integers(0, 14).map(str), st.integers(1, 12).map(lambda m: f"{m:02d}")))
    if draw(st.booleans()) and not month.isdigit():
        month += draw(st.sampled_from([".", ","]))
    day = draw(st.one_of(st.integers(0, 35).map(str), st.integers(1, 9).map(lambda d: f"{d:02d}")))
    day += draw(st.sampled_from(ORDINALS))
    year = draw(st.one_of(st.integers(1900, 2100).map(str), pivot_years(), st.integers(0, 99).map(str),
                          st.sampled_from(["0024", "0999", "1000", "9999", "10000", "100"])))
    parts = draw(st.sampled_from([(month, day, year), (day, month, year), (year, month, day), (month, year),
                                  (month, day), (day, month), (day,), (month, day, year, year)]))
    text = draw(st.sampled_from(WRITTEN_SEPARATORS)).join(parts) if len(parts) > 1 else parts[0]
    if draw(st.integers(0, 3)) == 0:
        text = draw(cased(WEEKDAY_NAMES)) + draw(st.sampled_from([", ", " ", ","])) + text
    if draw(st.booleans()):
        hour = draw(st.integers(0, 25))
        clock = f"{hour:02d}" if draw(st.booleans()) else str(hour)
        clock += ":" + f"{draw(st.integers(0, 61)):02d}"
        if draw(st.booleans()):
            clock += ":" + f"{draw(st.integers(0, 61)):02d}"
        clock += draw(st.sampled_from(["", "", " AM", " pm", "PM", " a.m.", " P.M.", " a", " am"]))
        clock += draw(st.sampled_from(["", "", " +0000", "+02:00", " -0500", " -05", " +00:00", "-0", " GMT", "Z"]))
        text += draw(st.sampled_from([" ", "T", ", ", " at "])) + clock
    return text


@st.composite
def written_near_misses(draw):
    """A written date with one character replaced, inserted or dropped."""
    text = draw(written_dates())
    place = draw(st.integers(0, len(text)))
    character = draw(st.sampled_from(ASCII_DIGITS + "aAxXzZ .,/-:+'\t\u00e9\uff11\x00"))
    how = draw(st.sampled_from(["replace", "insert", "drop"]))
    if how == "insert":
        return text[:place] + character + text[place:]
    if how == "drop" or place == len(text):
        return text[:place] + text[place + 1:]
    return text[:place] + character + text[place + 1:]


@settings(max_examples=4000, deadline=None)
@given(st.one_of(written_dates(), written_near_misses()))
@example("Feb 30 2024")
@example("Jan 32")
@example("2th Jan 2024")
@example("Sept 31 2024")
@example("29 Feb 00")
def test_conv_date_matches_the_parser_on_written_dates(text):
    assert_written_matches_the_parser(text)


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


def road_takes(text):
    """conv_date answers `text` without calling the parser."""
    with parse_calls() as calls:
        conv_date_outcome(text)
    return not calls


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
    left_to_parser = [date for date in dates if not road_takes(date)]
    with parse_calls() as calls:
        short = tool._run(text)
    assert calls == left_to_parser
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


class ShiftedNow(datetime.datetime):
    @classmethod
    def now(cls, tz=None):
        return datetime.datetime.now(tz).replace(year=2001)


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


class Incomparable:
    def __eq__(self, other):
        raise ValueError("no comparison")

    __hash__ = object.__hash__


def no_days(year, month):
    return 0, 0


def refusing_weekday(year, month, day):
    raise ValueError("no weekdays")


@contextlib.contextmanager
def removed(table, key):
    value = table.pop(key)
    try:
        yield
    finally:
        table[key] = value


@contextlib.contextmanager
def appended(items, item):
    items.append(item)
    try:
        yield
    finally:
        items.remove(item)


@contextlib.contextmanager
def items_replaced(items, new):
    """The list's items changed in place: no dict that holds the list changes."""
    original = items[:]
    items[:] = new
    try:
        yield
    finally:
        items[:] = original


DEFAULT_INFO = parser_impl.DEFAULTPARSER.info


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
    # the default parserinfo's settings and tables, read by the written dates
    "dayfirst, written": ("01/05/2024", lambda: mock.patch.object(DEFAULT_INFO, "dayfirst", True)),
    "yearfirst": ("01/05/24", lambda: mock.patch.object(DEFAULT_INFO, "yearfirst", True)),
    "a month name": ("Jan 5, 2024", lambda: mock.patch.dict(DEFAULT_INFO._months, {"jan": 1})),
    "a weekday name": ("Mon, Jan 5, 2024", lambda: removed(DEFAULT_INFO._weekdays, "mon")),
    "a jump": ("Jan 5, 2024", lambda: removed(DEFAULT_INFO._jump, ",")),
    "pertain": ("Jan of 5 12", lambda: removed(DEFAULT_INFO._pertain, "of")),
    "AM and PM": ("5 a Jan 5 2024", lambda: removed(DEFAULT_INFO._ampm, "a")),
    "an hms label": ("5th Jan 2024", lambda: mock.patch.dict(DEFAULT_INFO._hms, {"th": 0})),
    "the century rule": ("Jan 5 99", lambda: mock.patch.multiple(DEFAULT_INFO, _year=2080, _century=2000)),
    "parserinfo.UTCZONE": ("Jan 5 2024 10:30 +0200", lambda: appended(parser_impl.parserinfo.UTCZONE, "+")),
    "string.ascii_uppercase": ("Jan 5 2024 10:30 +0200", lambda: assigned(
        parser_impl.string, "ascii_uppercase", parser_impl.string.ascii_uppercase + "+")),
    "the default parser's info": ("01/05/2024", lambda: mock.patch.object(
        parser_impl.DEFAULTPARSER, "info", parser_impl.parserinfo(dayfirst=True))),
    "DEFAULTPARSER, written": ("01/05/24", lambda: mock.patch(
        "dateutil.parser._parser.DEFAULTPARSER", parser_impl.parser(parser_impl.parserinfo(yearfirst=True)))),
    "parse's default parserinfo": ("01/05/2024", lambda: assigned(
        parser_impl.parse, "__defaults__", (parser_impl.parserinfo(dayfirst=True),))),
    "parser.parse's default date": ("March 5", lambda: assigned(
        parser_impl.parser.parse, "__defaults__", (datetime.datetime(2001, 2, 3), False, None))),
    "_parse's default dayfirst": ("01/05/2024", lambda: assigned(
        parser_impl.parser._parse, "__defaults__", (True, None, False, False))),
    "datetime.datetime's now": ("March 5", lambda: mock.patch("datetime.datetime", ShiftedNow)),
    # calendar.monthrange, which gives the month's length for a text without a day
    "calendar.mdays": ("Jan 2024", lambda: mock.patch.object(calendar, "mdays", [0] * 13)),
    "calendar.mdays changed in place": ("Jan 2024", lambda: items_replaced(calendar.mdays, [0] * 13)),
    "calendar.FEBRUARY": ("Feb 2023", lambda: mock.patch.object(calendar, "FEBRUARY", Incomparable())),
    "the parser's monthrange": ("Jan 2024", lambda: mock.patch.object(parser_impl, "monthrange", no_days)),
    "monthrange's __code__": ("Jan 2024", lambda: assigned(calendar.monthrange, "__code__", no_days.__code__)),
    "calendar.weekday": ("Jan 2024", lambda: mock.patch.object(calendar, "weekday", refusing_weekday)),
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


# --- the run's kept answers -------------------------------------------------------


@contextlib.contextmanager
def while_parsing(text, action):
    """Runs `action` when dateutil's parse is called for `text`, from inside that call."""

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is PARSE_CODE and frame.f_locals["timestr"] == text:
            action()

    previous = sys.getprofile()
    sys.setprofile(profile)
    try:
        yield
    finally:
        sys.setprofile(previous)


def run_outcome(tool, text):
    result = tool._run(text)
    return result.to_dict("list") if isinstance(result, pd.DataFrame) else result


def set_mdays(days):
    calendar.mdays[:] = days


ORIGINAL_MDAYS = list(calendar.mdays)

# A change made inside the run, while the parser reads HOOKED (a zone name,
# which the road leaves to it): (dates, change, undo). The later repeats must
# not get the answer kept from before the change.
HOOKED = "Jan 7 2024 10:30 GMT"
IN_RUN_CHANGES = {
    "dayfirst": (
        ["01/05/2024", "02/03/2024", HOOKED, "01/05/2024", "02/03/2024", "03/04/2024"],
        lambda: setattr(DEFAULT_INFO, "dayfirst", True), lambda: setattr(DEFAULT_INFO, "dayfirst", False)),
    # lists changed in place, which no watcher sees
    "calendar.mdays": (
        ["Jan 2024", "Feb 2023", HOOKED, "Jan 2024", "Feb 2023"],
        lambda: set_mdays([0] * 13), lambda: set_mdays(ORIGINAL_MDAYS)),
    "parserinfo.UTCZONE": (
        ["Jan 5 2024 10:30 +0200", "Jan 6 2024 10:30 +0200", HOOKED, "Jan 5 2024 10:30 +0200"],
        lambda: parser_impl.parserinfo.UTCZONE.append("+"), lambda: parser_impl.parserinfo.UTCZONE.remove("+")),
}


@pytest.mark.filterwarnings("ignore:Could not infer format")
@pytest.mark.parametrize("dates, change, undo", IN_RUN_CHANGES.values(), ids=IN_RUN_CHANGES.keys())
def test_a_kept_answer_is_not_given_once_a_change_was_made_inside_the_run(monkeypatch, capsys, dates, change, undo):
    text = json.dumps({"data_input": {"date": dates, "values": [1, 2, 4, 8, 16, 32][: len(dates)]}, "period": 2})
    tool = horizon.ForecastTool()

    def outcome_with_the_change(convert_in_python):
        if convert_in_python:
            rebind_namespace(monkeypatch, dateutil.parser.parse)
        try:
            with while_parsing(HOOKED, change):
                return run_outcome(tool, text)
        finally:
            undo()
            monkeypatch.undo()

    kit = outcome_with_the_change(False)
    steps = outcome_with_the_change(True)
    assert kit == steps
    assert kit != run_outcome(tool, text)  # the change made a difference
    capsys.readouterr()


@contextlib.contextmanager
def local_zone_restored():
    previous = os.environ.get("TZ")
    try:
        yield
    finally:
        if previous is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = previous
        time.tzset()


def another_day_zone():
    """A POSIX zone, 12 hours behind UTC or 14 ahead, whose date today is not the local one."""
    today = datetime.date.today()
    with local_zone_restored():
        for zone in ["WEST+12", "EAST-14"]:
            os.environ["TZ"] = zone
            time.tzset()
            if datetime.date.today() != today:
                return zone
    raise AssertionError("two zones 26 hours apart share today's date")


@pytest.mark.parametrize("text", ["Jan 2024", "Jan"])
def test_todays_date_is_the_local_zones_at_each_call(text):
    # The local zone moves to another day between two calls: the second takes
    # that day, as datetime.datetime.now() gives it, and still skips the parser.
    zone = another_day_zone()
    assert_written_matches_the_parser(text)
    here = conv_date_outcome(text)
    with local_zone_restored():
        os.environ["TZ"] = zone
        time.tzset()
        seen, calls, expected = parser_outcomes_around(horizon.conv_date, text)
    assert calls == []
    assert seen in expected
    assert here not in expected


FIRST_CALL_CHILD = """
import calendar, datetime, json, warnings
warnings.simplefilter("ignore")
import pandas  # whose C code does not load under another datetime class
{before_import}
import dateutil.parser
import veltrane.horizon as horizon
{after_import}

def outcome(convert, text):
    try:
        return ["value", convert(text)]
    except Exception as error:
        return ["raises", type(error).__name__, str(error)]

def compare(label):
    for text in {texts!r}:
        steps = outcome(lambda text: dateutil.parser.parse(text).strftime("%Y-%m-%d"), text)
        print(json.dumps([label, text, outcome(horizon.conv_date, text), steps]))

compare("first")
{later}
compare("later")
"""


def first_call_outcomes(change, made, texts, later=""):
    """In a fresh interpreter, `change` made before the kit's import or after it
    but before the first call, then `later` between two rounds of the texts:
    {(round, text): (conv_date's outcome, the plain steps')}, each pair equal."""
    change = textwrap.dedent(change)
    program = FIRST_CALL_CHILD.format(before_import=change if made == "before" else "",
                                      after_import=change if made == "after" else "",
                                      texts=texts, later=textwrap.dedent(later))
    done = run_python(program, timeout=120)
    rows = {(label, text): (kit, steps) for label, text, kit, steps in map(json.loads, done.stdout.splitlines())}
    assert len(rows) == 2 * len(texts), done.stderr[-3000:]
    for key, (kit, steps) in rows.items():
        assert kit == steps, key
    return rows


@pytest.mark.parametrize("made", ["before", "after"])
def test_a_datetime_class_bound_before_the_first_call_gives_its_now(made):
    # The date road reads today only while the parser's datetime.datetime is
    # the C class; a class bound before the road first opens is never taken for it.
    rows = first_call_outcomes("""
        genuine = datetime.datetime

        class ShiftedNow(genuine):
            @classmethod
            def now(cls, tz=None):
                return genuine.now(tz).replace(year=2001, day=2)

        datetime.datetime = ShiftedNow
    """, made, ["Jan 2024", "March 5", "Jan 5, 2024", "2024-01-05"])
    assert rows["first", "March 5"][1] == ["value", "2001-03-05"]
    assert rows["first", "Jan 2024"][1] == ["value", "2024-01-02"]


@pytest.mark.parametrize("made", ["before", "after"])
def test_an_int_subclass_as_february_is_compared_at_each_use(made):
    # FEBRUARY an int 2 of a class that compares as int, bound before the
    # first call: the class can take an __eq__ later, which changes no dict.
    rows = first_call_outcomes("""
        class Two(int):
            pass

        calendar.FEBRUARY = Two(2)
    """, made, ["Feb 2023", "Jan 2024"], later="""
        def refused(self, other):
            raise ValueError("no comparison")

        Two.__eq__ = refused
    """)
    assert rows["first", "Feb 2023"][1][0] == "value"
    assert rows["later", "Feb 2023"][1][0] == "raises"


@pytest.mark.filterwarnings("ignore:Could not infer format")
def test_a_kept_answer_that_took_todays_day_is_read_again_on_another_day(monkeypatch, capsys):
    # Inside the run the local date moves to another day (another zone, set
    # while the parser reads HOOKED): the later "Jan 2024" takes the new day.
    dates = ["Jan 2024", "Feb 2023", HOOKED, "Jan 2024", "Feb 2023"]
    text = json.dumps({"data_input": {"date": dates, "values": [1, 2, 4, 8, 16]}, "period": 2})
    tool = horizon.ForecastTool()
    zone = another_day_zone()

    def move_the_day():
        os.environ["TZ"] = zone
        time.tzset()

    def outcome_with_the_move(convert_in_python):
        if convert_in_python:
            rebind_namespace(monkeypatch, dateutil.parser.parse)
        try:
            with local_zone_restored(), while_parsing(HOOKED, move_the_day):
                return run_outcome(tool, text)
        finally:
            monkeypatch.undo()

    kit = outcome_with_the_move(False)
    assert kit == outcome_with_the_move(True)
    with local_zone_restored():
        unmoved = run_outcome(tool, text)
        move_the_day()
        moved = run_outcome(tool, text)
    assert kit not in (unmoved, moved)  # one day before the hook, the other after
    capsys.readouterr()


@pytest.mark.filterwarnings("ignore:Could not infer format")
def test_a_second_run_starts_afresh(monkeypatch):
    dates = ["01/05/2024", "02/03/2024", "03/04/2024"]
    text = json.dumps({"data_input": {"date": dates, "values": [1, 2, 4]}, "period": 1})
    tool = horizon.ForecastTool()
    first = run_outcome(tool, text)
    with mock.patch.object(DEFAULT_INFO, "dayfirst", True):
        second = run_outcome(tool, text)
        rebind_namespace(monkeypatch, dateutil.parser.parse)
        assert second == run_outcome(tool, text)
        monkeypatch.undo()
    assert first != second
    assert run_outcome(tool, text) == first


@pytest.mark.filterwarnings("ignore:Could not infer format")
def test_a_run_keeps_written_answers_and_asks_the_parser_for_each_text_it_leaves():
    forms = ["Jan 5, 2024", "5 January 2024", "01/06/2024", "Jan 2024", "Monday", "January 9, 2024 10:30 AM"]
    dates = forms * 5
    text = json.dumps({"data_input": {"date": dates, "values": list(range(len(dates)))}, "period": 3})
    with parse_calls() as calls:
        result = horizon.ForecastTool()._run(text)
    assert calls == ["Monday"] * 5
    assert isinstance(result, pd.DataFrame) and len(result) == 3
