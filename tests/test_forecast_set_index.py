"""ts_forecast's in-place step: a plain pandas DataFrame is left exactly as
df.set_index("timestamp", inplace=True) leaves it, without the keyword that
pandas 3.1 deprecates; anything else still gets that call."""

import warnings

import numpy as np
import pandas as pd
import pytest
from pandas.testing import assert_frame_equal

import veltrane.horizon as horizon
from conftest import LINE
from oracle import INPLACE_DEPRECATION, counted_calls, outcome, set_index_steps

DATES = ["2023-01-01", "2023-01-02", "2023-01-04"]


def duplicate_timestamp_columns():
    df = pd.DataFrame([[d, i, d] for i, d in enumerate(DATES)], columns=["timestamp", "values", "timestamp"])
    return df


def multi_level_columns():
    df = pd.DataFrame({("timestamp", ""): DATES, ("values", ""): [1, 2, 3]})
    return df


def no_duplicate_labels():
    return pd.DataFrame({"timestamp": DATES, "values": [1, 2, 3]}).set_flags(allows_duplicate_labels=False)


def with_attrs():
    df = pd.DataFrame({"values": [10, 12, 16], "timestamp": DATES, "other": ["a", "b", "c"]})
    df.attrs["source"] = "test"
    return df


TABLES = {
    "plain": lambda: pd.DataFrame({"timestamp": DATES, "values": [10, 12, 16]}),
    "timestamp not first, more columns, attrs": with_attrs,
    "labelled index": lambda: pd.DataFrame({"timestamp": DATES, "values": [1, 2, 3]}, index=[0, 1, 2]),
    "named index": lambda: pd.DataFrame({"timestamp": DATES, "values": [1, 2, 3]},
                                        index=pd.RangeIndex(3, name="row")),
    "text index": lambda: pd.DataFrame({"timestamp": DATES, "values": [1, 2, 3]}, index=list("abc")),
    "datetime objects": lambda: pd.DataFrame({"timestamp": pd.to_datetime(DATES).to_pydatetime(), "values": [1, 2, 3]}),
    "seconds unit": lambda: pd.DataFrame({"timestamp": pd.to_datetime(DATES).as_unit("s"), "values": [1, 2, 3]}),
    "time zone": lambda: pd.DataFrame({"timestamp": pd.to_datetime(DATES).tz_localize("UTC"), "values": [1, 2, 3]}),
    "integer dates": lambda: pd.DataFrame({"timestamp": [0, 1, 2], "values": [1, 2, 3]}),
    "one row": lambda: pd.DataFrame({"timestamp": DATES[:1], "values": [1]}),
    "no rows": lambda: pd.DataFrame({"timestamp": pd.Series([], dtype=object), "values": pd.Series([], dtype=float)}),
    "no values column": lambda: pd.DataFrame({"timestamp": DATES}),
    "duplicate timestamp columns": duplicate_timestamp_columns,
    "multi-level columns": multi_level_columns,
    "duplicate labels disallowed": no_duplicate_labels,
    "not-a-time text": lambda: pd.DataFrame({"timestamp": ["2023-01-01", "NaT", "2023-01-04"], "values": [1, 2, 3]}),
}


@pytest.mark.parametrize("make", TABLES.values(), ids=TABLES.keys())
def test_the_table_is_left_as_the_keyword_call_leaves_it(make):
    ours, theirs = make(), make()
    _, error, issued = outcome(horizon.ts_forecast, ours, 3)
    _, their_error, _ = outcome(set_index_steps, theirs)
    if their_error is not None:
        assert error == their_error
    assert type(ours) is type(theirs)
    assert_frame_equal(ours, theirs, check_exact=True, check_index_type=True, check_column_type=True,
                       check_flags=True)
    assert ours.index.names == theirs.index.names
    assert list(ours.dtypes.items()) == list(theirs.dtypes.items())
    assert ours.attrs == theirs.attrs
    # pandas refuses inplace=True there: that table alone still gets the call, and its warning.
    if make is not no_duplicate_labels:
        assert not [message for _, message in issued if "inplace" in message]


SET_INDEX_CODE = pd.DataFrame.set_index.__code__


class Frame(pd.DataFrame):
    """A subclass: not the plain DataFrame the keyword-free change is made for."""

    @property
    def _constructor(self):
        return Frame


@pytest.mark.parametrize("make, calls", [
    (lambda: pd.DataFrame({"timestamp": DATES, "values": [10, 12, 16]}), 0),
    (lambda: Frame({"timestamp": DATES, "values": [10, 12, 16]}), 1),
    (multi_level_columns, 0),
    (lambda: pd.DataFrame({"timestamp": [0, 1, 2], "values": [1, 2, 3]}).astype({"timestamp": object}), 0),
    (no_duplicate_labels, 1),
], ids=["plain DataFrame", "subclass", "multi-level columns", "object integers", "duplicate labels disallowed"])
def test_pandas_set_index_runs_only_where_the_change_is_not_certainly_the_same(make, calls):
    df = make()
    assert counted_calls(SET_INDEX_CODE, lambda: outcome(horizon.ts_forecast, df, 3))[1] == calls


class RecordingTable:
    """A table of another kind: its calls are what the steps ask of it."""

    def __init__(self):
        self.columns = {"timestamp": pd.Series(DATES), "values": pd.Series([1, 2, 3])}
        self.calls = []

    def __getitem__(self, key):
        return self.columns[key]

    def __setitem__(self, key, value):
        self.columns[key] = value

    def set_index(self, *args, **kwargs):
        self.calls.append((args, kwargs))


def test_any_other_table_gets_the_keyword_call():
    df = RecordingTable()
    result = horizon.ts_forecast(df, 2)
    assert df.calls == [(("timestamp",), {"inplace": True})]
    assert list(result["dates"]) == ["2023-01-05", "2023-01-07"]


@pytest.mark.parametrize("patch", ["class", "instance"])
def test_a_wrapped_set_index_is_called_with_the_keyword(monkeypatch, patch):
    calls = []
    original = pd.DataFrame.set_index

    def counting(self, *args, **kwargs):
        calls.append((args, kwargs))
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message=INPLACE_DEPRECATION)
            return original(self, *args, **kwargs)

    df = pd.DataFrame({"timestamp": DATES, "values": [10, 12, 16]})
    if patch == "class":
        monkeypatch.setattr(pd.DataFrame, "set_index", counting)
    else:
        object.__setattr__(df, "set_index", counting.__get__(df))
    horizon.ts_forecast(df, 3)
    assert calls == [(("timestamp",), {"inplace": True})]
    assert df.index.name == "timestamp" and list(df.columns) == ["values"]


def test_the_same_object_is_changed_and_the_forecast_is_the_plain_steps_one():
    df = pd.DataFrame({"timestamp": DATES, "values": [10, 12, 16]})
    before = id(df)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = horizon.ts_forecast(df, 3)
    assert id(df) == before
    assert isinstance(df.index, pd.DatetimeIndex) and df.index.name == "timestamp"
    assert list(df.columns) == ["values"]
    assert list(result["dates"]) == ["2023-01-05", "2023-01-07", "2023-01-08"]
    np.testing.assert_allclose(result["Forecasted_values"], [18.0, 22.0, 24.0])


@pytest.mark.line("1")
def test_the_keyword_call_warns_on_this_pandas():
    # What the keyword-free change spares every call on this line.
    df = pd.DataFrame({"timestamp": pd.to_datetime(DATES), "values": [1, 2, 3]})
    with pytest.warns(match=INPLACE_DEPRECATION):
        df.set_index("timestamp", inplace=True)


def test_the_tool_run_warns_nothing():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        table = horizon.ForecastTool().run(
            "{'data_input': {'date': ['2023-01-01', '2023-01-02', '2023-01-04'], 'values': [10, 12, 16]}, 'period': 3}")
    assert list(table["Forecasted_values"].round(6)) == [18.0, 22.0, 24.0]


class IdentityToDatetime:
    """Stands in for `pd`: to_datetime hands its input back, so integer dates reach the in-place step."""

    def __getattr__(self, name):
        return getattr(pd, name)

    @staticmethod
    def to_datetime(column):
        return column


def test_integers_reaching_the_step_become_the_index_pandas_makes(monkeypatch):
    # pandas' set_index turns consecutive integers into a RangeIndex; the keyword call must make it.
    monkeypatch.setattr(horizon, "pd", IdentityToDatetime())
    ours = pd.DataFrame({"timestamp": [0, 1, 2], "values": [1, 2, 3]})
    theirs = ours.copy()
    outcome(horizon.ts_forecast, ours, 3)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=INPLACE_DEPRECATION)
        theirs.set_index("timestamp", inplace=True)
    assert type(ours.index) is pd.RangeIndex is type(theirs.index)
    assert_frame_equal(ours, theirs, check_exact=True, check_index_type=True)
