"""Whatever text a model writes, ForecastTool._run answers with a table or an error record."""

import contextlib
import io
import json
import sys
import traceback

import pandas as pd
import pytest
from hypothesis import event, given, settings
from hypothesis import strategies as st

import veltrane.horizon as horizon

TOOL = horizon.ForecastTool()

# pandas warns about dates with years below 1000, which conv_date writes short.
pytestmark = pytest.mark.filterwarnings("ignore:Could not infer format:UserWarning")

json_scalars = st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=10)
json_values = st.recursive(
    json_scalars,
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=6), inner, max_size=4),
    max_leaves=10,
)

odd_dates = st.sampled_from(
    [
        "2023-02-30", "13/13/2023", "", "March 5", "Jan '24", "2023-01-15T23:59:59+05:00",
        "99999999999999999999", "0001-01-01", "9999-12-31", "2262-04-12", "1677-09-21",
        "20230115", "15/01/2023", "tomorrow", "2023-01-01 25:00",
    ]
)
dates = (
    st.dates().map(str)
    | st.dates(min_value=pd.Timestamp("1990-01-01").date(), max_value=pd.Timestamp("2030-01-01").date()).map(str)
    | st.datetimes().map(lambda d: d.isoformat())
    | odd_dates
    | st.text(max_size=12)
    | json_scalars
)

decimal_strings = st.builds(
    lambda digits, tail: f"Decimal('{digits}'){tail}",
    st.from_regex(r"[\d.]{1,8}", fullmatch=True),
    st.sampled_from(["", " ", "\t\n", "x", ")", " 1"]),
)
values = (
    st.integers(min_value=-1000, max_value=1000)
    | st.integers(min_value=-(10**400), max_value=10**400)
    | st.floats()
    | st.none()
    | decimal_strings
    | st.integers().map(str)
    | st.lists(st.integers(), max_size=3)
    | json_values
)

# No huge periods: with all dates equal the forecast dates never leave the
# calendar, so such a call would run for as long as the period is long.
periods = st.integers(min_value=-3, max_value=40) | st.floats() | st.text(max_size=3) | st.booleans() | st.none()


near_dates = st.dates(min_value=pd.Timestamp("2000-01-01").date(), max_value=pd.Timestamp("2010-01-01").date())
numbers = (
    st.integers(min_value=-(10**6), max_value=10**6)
    | st.floats(min_value=-1e6, max_value=1e6)
    | st.from_regex(r"\d{1,4}\.\d{0,3}", fullmatch=True).map(lambda d: f"Decimal('{d}')")
)


@st.composite
def tool_inputs(draw):
    # Half the inputs are well formed, so the later steps are reached too.
    if draw(st.booleans()):
        n = draw(st.integers(min_value=2, max_value=8))
        inner = {
            "date": [str(d) for d in draw(st.lists(near_dates, min_size=n, max_size=n))],
            "values": draw(st.lists(numbers, min_size=n, max_size=n)),
        }
        # Escaped apostrophes keep Decimal('...') items whole.
        return json.dumps({"data_input": inner, "period": draw(st.integers(1, 20))}).replace("'", "\\u0027")
    n = draw(st.integers(min_value=0, max_value=8))
    date_list = draw(st.lists(dates, min_size=n, max_size=n))
    value_list = draw(st.lists(values, min_size=n, max_size=n) | st.lists(values, max_size=8))
    inner = {"date": date_list, "values": value_list}
    top = {"data_input": inner}
    where = draw(st.sampled_from(["top", "top", "inner", "missing"]))
    if where != "missing":
        (top if where == "top" else inner)["period"] = draw(periods)
    for key in draw(st.lists(st.sampled_from(["data_input", "date", "values"]), max_size=1)):
        (top if key == "data_input" else inner).pop(key)
    extra = draw(st.dictionaries(st.text(max_size=5), json_values, max_size=2))
    document = draw(st.sampled_from([True] * 4 + [False]))
    text = json.dumps({**extra, **top} if document else draw(json_values))
    style = draw(st.sampled_from(["double", "escaped", "single"]))
    if style == "escaped":
        text = text.replace("'", "\\u0027")
    elif style == "single":
        text = text.replace('"', "'")
    return text


@contextlib.contextmanager
def watched_stderr():
    """Counts traceback.print_exc calls and keeps what goes to standard error."""
    calls = []
    original = traceback.print_exc

    def counting(*args, **kwargs):
        calls.append(sys.exception())
        return original(*args, **kwargs)

    traceback.print_exc = counting
    try:
        with contextlib.redirect_stderr(io.StringIO()) as err:
            yield calls, err
    finally:
        traceback.print_exc = original


def check(text):
    with watched_stderr() as (calls, err):
        result = TOOL._run(text)
    if isinstance(result, pd.DataFrame):
        event("forecast table")
        assert calls == []
        assert list(result.columns) == ["dates", "Forecasted_values"]
        assert len(result) == json.loads(text.replace("'", '"'))["period"] >= 1
        return
    assert type(result) is dict and list(result) == ["error"] and type(result["error"]) is str
    assert len(calls) == 1
    event(f"error record: {type(calls[0]).__name__}")
    assert result["error"] == str(calls[0])
    assert err.getvalue().endswith("".join(traceback.format_exception_only(calls[0])))


@settings(max_examples=300, deadline=None)
@given(st.text())
def test_arbitrary_text(text):
    check(text)


@settings(max_examples=800, deadline=None)
@given(tool_inputs())
def test_arbitrary_json_shapes(text):
    check(text)


@settings(max_examples=150, deadline=None)
@given(
    # Dates and periods small enough for the forecast dates to stay inside pandas' calendar.
    st.lists(st.dates(min_value=pd.Timestamp("2000-01-01").date(), max_value=pd.Timestamp("2010-01-01").date()),
             min_size=2, max_size=10),
    st.integers(min_value=1, max_value=20),
    st.data(),
)
def test_well_formed_series_always_forecast(date_list, period, data):
    numbers = data.draw(st.lists(st.integers(-10**6, 10**6) | st.floats(-1e6, 1e6), min_size=len(date_list),
                                 max_size=len(date_list)))
    text = json.dumps({"data_input": {"date": [str(d) for d in date_list], "values": numbers}, "period": period})
    with watched_stderr() as (calls, _):
        result = TOOL._run(text.replace('"', "'"))
    assert calls == []
    assert type(result) is pd.DataFrame and len(result) == period
    assert list(result.index) == list(range(period))
