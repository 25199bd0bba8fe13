"""What the differential tests compare the kit against: the plain steps each fast
road stands in for, written out in Python (ts_forecast's, for the fit road and the
dates road; conv_date's, for the date road; prepare_data's and PyMySQL's own
reading, for the row road), an independent closed-form forecast, the outcome of a
call, and the constants and fakes those tests share."""

import contextlib
import datetime
import inspect
import logging
import pickle
import sys
import warnings
from typing import NamedTuple

import pandas as pd
import pandas.io.sql
import pymysql
import sqlalchemy
from sklearn.linear_model import LinearRegression

EPOCH = datetime.datetime(1970, 1, 1)
DAY = 86_400  # seconds
TICKS_PER_SECOND = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}
TICKS_PER_DAY = {unit: DAY * ticks for unit, ticks in TICKS_PER_SECOND.items()}
INT64_MAX = 2**63 - 1
# The set_index keyword pandas 3.1 deprecates: its warning belongs to the twin, not to the outcome.
INPLACE_DEPRECATION = "The inplace keyword in DataFrame.set_index is deprecated"
FETCH_ERROR = "Error fetching tables: "


# --- the outcome of a call -----------------------------------------------------------


class Outcome(NamedTuple):
    returned: object  # None when the call raised
    raised: object  # None, or what `describe` makes of the exception
    warnings: list  # (category, message) of each warning issued


def type_and_message(exc):
    return type(exc), str(exc)


def type_and_args(exc):
    return type(exc), exc.args


def outcome(work, *args, catch=Exception, describe=type_and_message):
    """Everything a caller sees of `work(*args)`: its result or its exception (by default
    its type and message), and every warning it issued."""
    with warnings.catch_warnings(record=True) as issued:
        warnings.simplefilter("always")
        try:
            returned, raised = work(*args), None
        except catch as exc:  # the exception is part of the outcome
            returned, raised = None, describe(exc)
    return Outcome(returned, raised, [(warning.category, str(warning.message)) for warning in issued])


def forecast_outcome(work, table, period):
    """The outcome of `work(df, period)` on a private deep copy `df` of `table`, and `df` as the call left it."""
    df = table.copy(deep=True)
    return outcome(work, df, period), df


# --- the date road: conv_date's steps --------------------------------------------------


def conv_date_steps(parser, text):
    """conv_date's steps through `parser`, the module (or stand-in) its name `parser` is bound to."""
    return parser.parse(text).strftime("%Y-%m-%d")


# --- the fit road and the dates road: ts_forecast's steps --------------------------------


def ts_forecast_steps(df, period):
    """ts_forecast written out in plain Python, its future dates made, counted and formatted one date at a time."""
    df["timestamp"] = pd.to_datetime(df["timestamp"])
    dates = df["timestamp"]
    values = df["values"]
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=INPLACE_DEPRECATION)
        df.set_index("timestamp", inplace=True)
    x = [(date - pd.Timestamp("1970-01-01")).days for date in dates]
    model = LinearRegression()
    model.fit([[v] for v in x], values)
    date_intervals = [(dates[i + 1] - dates[i]).days for i in range(len(dates) - 1)]
    average_interval = sum(date_intervals) / len(date_intervals)
    last_date = dates.max()
    forecast_dates = []
    for i in range(1, period + 1):
        forecast_dates.append(last_date + datetime.timedelta(days=i * average_interval))
    forecast_x = [(date - datetime.datetime(1970, 1, 1)).days for date in forecast_dates]
    forecast = model.predict([[v] for v in forecast_x])
    future_dates = [date.strftime("%Y-%m-%d") for date in forecast_dates]
    return pd.DataFrame({"dates": future_dates, "Forecasted_values": forecast})


def ts_forecast_steps_source():
    """ts_forecast_steps as the source of a child program that imports datetime, warnings, pd and LinearRegression."""
    return f"INPLACE_DEPRECATION = {INPLACE_DEPRECATION!r}\n\n\n" + inspect.getsource(ts_forecast_steps)


def set_index_steps(df):
    """ts_forecast's steps up to its in-place set_index, through the keyword the kit avoids on a plain DataFrame."""
    df["timestamp"] = pd.to_datetime(df["timestamp"])
    df["values"]
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=INPLACE_DEPRECATION)
        df.set_index("timestamp", inplace=True)


def closed_form_forecast(stamps, values, period, index=None):
    """The forecast worked out with the datetime module alone, not by the steps: whole
    days since 1970, least squares in closed form, intervals between the rows labelled
    i and i + 1, future dates from the latest date. Returns (dates, values)."""
    x = [(stamp - EPOCH).days for stamp in stamps]
    by_label = dict(zip(range(len(stamps)) if index is None else index, stamps))
    steps = [(by_label[i + 1] - by_label[i]).days for i in range(len(stamps) - 1)]
    average = sum(steps) / len(steps)
    mean_x, mean_y = sum(x) / len(x), sum(values) / len(values)
    spread = sum((xi - mean_x) ** 2 for xi in x)
    slope = 0.0 if spread == 0 else sum((xi - mean_x) * (yi - mean_y) for xi, yi in zip(x, values)) / spread
    future = [max(stamps) + datetime.timedelta(days=i * average) for i in range(1, period + 1)]
    return (
        [date.strftime("%Y-%m-%d") for date in future],
        [mean_y + slope * ((date - EPOCH).days - mean_x) for date in future],
    )


# --- the row road: prepare_data's steps and PyMySQL's own reading ---------------------


@contextlib.contextmanager
def float_columns_reset_as_pandas_31():
    """read_sql_table's reflected table as pandas 3.1 makes it: asdecimal off on the
    Numeric and the Float columns (pandas 3.0 reaches only Numeric ones, which
    SQLAlchemy 2.1's Float no longer is). Elsewhere it changes nothing."""
    get_table = pandas.io.sql.SQLDatabase.get_table

    def get_table_as_pandas_31(self, table_name, schema=None):
        table = get_table(self, table_name, schema)
        for column in table.columns:
            if isinstance(column.type, (sqlalchemy.Numeric, sqlalchemy.Float)):
                column.type.asdecimal = False
        return table

    pandas.io.sql.SQLDatabase.get_table = get_table_as_pandas_31
    try:
        yield
    finally:
        pandas.io.sql.SQLDatabase.get_table = get_table


def prepare_data_steps(engine, cache_full_path, pandas_module=pd):
    """prepare_data's steps: every table read with read_sql_table (its float columns as
    pandas 3.1 reads them) and named as the kit names it, the list pickled to the
    cache file; a failure logged, then raised."""
    dataframes = []
    try:
        with engine.connect() as connection, float_columns_reset_as_pandas_31():
            for table_name in sqlalchemy.inspect(engine).get_table_names():
                df = pandas_module.read_sql_table(table_name, connection)
                # Not through pandas' __setattr__, which would overwrite a "name" column.
                object.__setattr__(df, "name", table_name)
                df.attrs["name"] = table_name
                dataframes.append(df)
        with open(cache_full_path, "wb") as file:
            pickle.dump(dataframes, file)
        return dataframes
    except Exception as e:
        logging.error(FETCH_ERROR + format(e, ""))
        raise


def fetch_rows(dbapi_connection, sql):
    with dbapi_connection.cursor() as cursor:
        cursor.execute(sql)
        return cursor.fetchall()


def pymysql_rows(server, database, sql):
    """The rows of `sql` as PyMySQL decodes them on a connection of its own."""
    conn = pymysql.connect(host=server.host, port=server.port, user=server.user, password=server.password,
                           database=database, charset="utf8mb4")
    try:
        return fetch_rows(conn, sql)
    finally:
        conn.close()


# --- instruments and fakes ------------------------------------------------------------------------------


def counted_calls(code, work):
    """`work()` and how many times the function of `code` was entered meanwhile (a profile hook: nothing patched)."""
    count = 0

    def profile(frame, event, arg):
        nonlocal count
        if event == "call" and frame.f_code is code:
            count += 1

    previous = sys.getprofile()
    sys.setprofile(profile)
    try:
        value = work()
    finally:
        sys.setprofile(previous)
    return value, count


class CallRecorder:
    """Stands in for a function: records each call's arguments, then calls it. Unlike
    ReadRecorder it forwards no attribute, so nothing can take it for the function."""

    def __init__(self, target):
        self.target = target
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.target(*args, **kwargs)


class ReadRecorder:
    """Stands in for a module: records which attributes are read, then delegates."""

    def __init__(self, real):
        self.real = real
        self.read = []

    def __getattr__(self, name):
        self.read.append(name)
        return getattr(self.real, name)
