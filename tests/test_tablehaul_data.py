"""Schema listing, table loading and the cache file, against the private MariaDB."""

import decimal
import fcntl
import inspect
import json
import logging
import math
import os
import pathlib
import pickle
import re
import signal
import stat
import subprocess
import sys
import textwrap
import uuid

import pandas as pd
import pandas.testing
import pytest
import sqlalchemy
import sqlalchemy.exc

import private_mariadb
from oracle import FETCH_ERROR, prepare_data_steps, pymysql_rows
from veltrane import tablehaul

Haul = tablehaul.MySQLDatabaseTableHaul
NOT_ESTABLISHED = "Database connection not established."
LOAD_ERROR = "Error loading cache: "
SCHEMA_ERROR = "Error fetching table schemas: "

SHOP_TABLES = [
    """CREATE TABLE customers (id INT PRIMARY KEY, name VARCHAR(40), balance DECIMAL(10,2),
                               joined DATE, visits BIGINT)""",
    """INSERT INTO customers VALUES (1, 'Ada', 10.50, '2024-01-31', 9007199254740993),
                                    (2, NULL, -3.25, NULL, 0), (3, 'Bob', NULL, '1999-12-31', NULL)""",
    "CREATE TABLE events (id BIGINT, note TEXT, at DATETIME, amount INT)",
    """INSERT INTO events VALUES (7, 'first\nline', '2024-02-29 23:59:58', -5),
                                 (8, NULL, NULL, NULL), (9, '', '1970-01-01 00:00:00', 2147483647)""",
    "CREATE TABLE archive (id INT, label VARCHAR(10))",
]


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.INFO)
    return caplog


def root_lines(caplog):
    lines = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "root"]
    # One argument only: the message text, never format arguments.
    assert all(r.args == () for r in caplog.records if r.name == "root")
    return lines


def fill(server, database, statements):
    for sql in statements:
        server.execute(sql, database=database)
    return database


def url_of(server, database):
    return sqlalchemy.engine.URL.create("mysql+pymysql", username=server.user, password=server.password,
                                        host=server.host, port=server.port, database=database)


def read_directly(server, database):
    """What pandas reads on its own: {table name: DataFrame}, in the inspector's order."""
    engine = sqlalchemy.create_engine(url_of(server, database))
    try:
        with engine.connect() as connection:
            names = sqlalchemy.inspect(engine).get_table_names()
            return {name: pd.read_sql_table(name, connection) for name in names}
    finally:
        engine.dispose()


def make_haul(server, database, cache_dir, cache_file="cache.pkl", connect=True):
    haul = Haul(server.user, server.password, f"{server.host}:{server.port}", database,
                cache_path=str(cache_dir), cache_file=cache_file)
    if connect:
        haul.connect()
    return haul


def assert_frames(frames, expected):
    assert isinstance(frames, list)
    assert [df.name for df in frames] == list(expected)
    for df, (name, want) in zip(frames, expected.items()):
        pandas.testing.assert_frame_equal(df, want)
        assert df.attrs["name"] == name


def load_cache(path):
    with open(path, "rb") as file:
        assert file.read(2) == bytes([0x80, pickle.DEFAULT_PROTOCOL])
        file.seek(0)
        content = pickle.load(file)
        assert file.read() == b"", "more than one pickle stream"
    return content


@pytest.fixture
def shop(mariadb, fresh_database):
    return fill(mariadb, fresh_database, SHOP_TABLES)


@pytest.fixture
def lone_server(tmp_path):
    """A server of its own, for tests that stop it."""
    server = private_mariadb.PrivateMariaDB()
    try:
        server.create_database("lone")
        fill(server, "lone", ["CREATE TABLE t (id INT)", "INSERT INTO t VALUES (1)"])
        yield server
    finally:
        server.stop()


# --- print_table_schemas ------------------------------------------------------------

def test_schema_of_a_two_column_table(mariadb, fresh_database, tmp_path, log, capsys):
    fill(mariadb, fresh_database, ["CREATE TABLE pair (id INT, label VARCHAR(12))"])
    haul = make_haul(mariadb, fresh_database, tmp_path)
    assert haul.print_table_schemas() is None
    assert capsys.readouterr().out == "Table: pair\n  id: INTEGER\n  label: VARCHAR(12)\n"
    assert [level for level, _ in root_lines(log)] == ["INFO"]


def test_schema_lists_every_table_in_inspector_order(mariadb, shop, tmp_path, capsys):
    engine = sqlalchemy.create_engine(url_of(mariadb, shop))
    inspector = sqlalchemy.inspect(engine)
    expected = []
    for table in inspector.get_table_names():
        expected.append(f"Table: {table}")
        expected += [f"  {column['name']}: {column['type']}" for column in inspector.get_columns(table)]
    engine.dispose()
    make_haul(mariadb, shop, tmp_path).print_table_schemas()
    assert capsys.readouterr().out.splitlines() == expected
    assert len(expected) == 3 + 5 + 4 + 2


def test_schema_of_an_empty_database_is_empty(mariadb, fresh_database, tmp_path, log, capsys):
    haul = make_haul(mariadb, fresh_database, tmp_path)
    log.clear()
    assert haul.print_table_schemas() is None
    assert capsys.readouterr() == ("", "")
    assert root_lines(log) == []


@pytest.mark.parametrize("method", ["print_table_schemas", "prepare_data"])
def test_no_engine_raises_connection_error_and_does_nothing_else(method, tmp_path, log, capsys):
    haul = Haul("user", "secret", "127.0.0.1:1", "db", cache_path=str(tmp_path))
    with pytest.raises(ConnectionError) as raised:
        getattr(haul, method)()
    assert type(raised.value) is ConnectionError and raised.value.args == (NOT_ESTABLISHED,)
    assert capsys.readouterr() == ("", "")
    assert root_lines(log) == []
    assert os.listdir(tmp_path) == []


# --- prepare_data from the database -----------------------------------------------------

def test_tables_load_like_pandas_and_come_back_from_the_cache(mariadb, shop, tmp_path, log):
    expected = read_directly(mariadb, shop)
    assert list(expected) == ["archive", "customers", "events"]
    haul = make_haul(mariadb, shop, tmp_path)
    frames = haul.prepare_data()
    assert_frames(frames, expected)
    # Plain attribute, not pandas' column assignment: the data stays.
    customers = frames[1]
    assert customers["name"].dropna().tolist() == ["Ada", "Bob"]
    assert customers.name == "customers"
    assert [name for name in vars(customers) if name == "name"] == ["name"]

    cached = load_cache(tmp_path / "cache.pkl")
    pandas.testing.assert_frame_equal(cached[1], expected["customers"])
    assert [df.attrs["name"] for df in cached] == list(expected)

    # Served from the file: later changes to the database are not seen.
    mariadb.execute("DELETE FROM customers", database=shop)
    mariadb.execute("DROP TABLE events", database=shop)
    again = haul.prepare_data()
    assert_frames(again, expected)
    assert again[1]["name"].dropna().tolist() == ["Ada", "Bob"]
    assert again is not frames
    assert [level for level, _ in root_lines(log)] == ["INFO"]


@pytest.mark.parametrize("location", [
    lambda d: (str(d), "cache.pkl"),
    lambda d: (os.fsencode(d), b"cache.pkl"),
    lambda d: (d, "cache.pkl"),
    lambda d: ("", str(d / "cache.pkl")),
], ids=["str", "bytes", "pathlib", "file only"])
def test_cache_location_types_are_written_and_served(location, mariadb, shop, tmp_path, log):
    cache_path, cache_file = location(tmp_path)
    haul = Haul(mariadb.user, mariadb.password, f"{mariadb.host}:{mariadb.port}", shop,
                cache_path=cache_path, cache_file=cache_file)
    haul.connect()
    names = [df.name for df in haul.prepare_data()]
    assert os.listdir(tmp_path) == ["cache.pkl"]
    assert [df.attrs["name"] for df in load_cache(tmp_path / "cache.pkl")] == names
    assert [df.name for df in haul.prepare_data()] == names == ["archive", "customers", "events"]
    assert [level for level, _ in root_lines(log)] == ["INFO"]


def test_database_without_tables_caches_an_empty_list(mariadb, fresh_database, tmp_path):
    haul = make_haul(mariadb, fresh_database, tmp_path)
    assert haul.prepare_data() == []
    assert load_cache(tmp_path / "cache.pkl") == []
    fill(mariadb, fresh_database, ["CREATE TABLE later (id INT)"])
    assert haul.prepare_data() == []


def test_reads_over_one_connection_closed_before_the_cache_is_written(mariadb, shop, tmp_path, monkeypatch):
    seen = {"read": [], "inspect": [], "dump": []}

    class Pandas:
        @staticmethod
        def read_sql_table(*args, **kwargs):
            seen["read"].append((args, kwargs))
            return pd.read_sql_table(*args, **kwargs)

    def inspecting(target):
        seen["inspect"].append(target)
        return sqlalchemy.inspect(target)

    class Pickle:
        load = staticmethod(pickle.load)

        @staticmethod
        def dump(*args, **kwargs):
            seen["dump"].append((len(args), kwargs, [c.closed for (_, c), _ in seen["read"]]))
            return pickle.dump(*args, **kwargs)

    monkeypatch.setattr(tablehaul, "pd", Pandas)
    monkeypatch.setattr(tablehaul, "inspect", inspecting)
    monkeypatch.setattr(tablehaul, "pickle", Pickle)
    haul = make_haul(mariadb, shop, tmp_path)
    frames = haul.prepare_data()
    assert [df.name for df in frames] == ["archive", "customers", "events"]
    assert seen["inspect"] == [haul.engine]
    assert [(args[0], kwargs) for args, kwargs in seen["read"]] == [
        ("archive", {}), ("customers", {}), ("events", {})]
    connections = {id(args[1]) for args, _ in seen["read"]}
    assert len(connections) == 1
    assert isinstance(seen["read"][0][0][1], sqlalchemy.engine.Connection)
    assert seen["dump"] == [(2, {}, [True, True, True])]


# --- the cache file ---------------------------------------------------------------------

def named_frame(name):
    df = pd.DataFrame({"id": [1, 2], "name": ["x", "y"]})
    df.attrs["name"] = name
    return df


@pytest.mark.parametrize("content", [
    [named_frame("first"), named_frame("second")],
    [pd.DataFrame({"a": [1]}), "not a frame", 3],
    {"customers": [1, 2, 3]},
    42,
], ids=["named frames", "mixed list", "dict", "number"])
def test_loadable_cache_is_served_without_connect(content, tmp_path, log):
    with open(tmp_path / "cache.pkl", "wb") as file:
        pickle.dump(content, file)
    # Closed port and no engine: any database access would fail.
    haul = Haul("user", "secret", "127.0.0.1:1", "db", cache_path=str(tmp_path), cache_file="cache.pkl")
    loaded = haul.prepare_data()
    assert type(loaded) is type(content)
    if isinstance(content, list):
        assert len(loaded) == len(content)
        for got, want in zip(loaded, content):
            if isinstance(want, pd.DataFrame):
                pandas.testing.assert_frame_equal(got, want)
                assert vars(got).get("name") == want.attrs.get("name")
            else:
                assert got == want
    else:
        assert loaded == content
    assert root_lines(log) == []


def test_frame_without_recorded_name_loads_without_one(tmp_path):
    with open(tmp_path / "cache.pkl", "wb") as file:
        pickle.dump([pd.DataFrame({"id": [1]})], file)
    (df,) = Haul("u", "p", "h", "d", cache_path=str(tmp_path), cache_file="cache.pkl").prepare_data()
    assert "name" not in vars(df) and df.attrs == {}


def test_zero_byte_cache_without_engine_logs_then_raises(tmp_path, log):
    (tmp_path / "cache.pkl").write_bytes(b"")
    haul = Haul("user", "secret", "127.0.0.1:1", "db", cache_path=str(tmp_path), cache_file="cache.pkl")
    with pytest.raises(ConnectionError, match=f"^{NOT_ESTABLISHED}$"):
        haul.prepare_data()
    assert root_lines(log) == [("ERROR", LOAD_ERROR + "Ran out of input")]
    assert (tmp_path / "cache.pkl").read_bytes() == b""


@pytest.mark.parametrize("stale", [b"", b"not a pickle", pickle.dumps([1, 2, 3])[:-4]],
                         ids=["empty", "garbage", "truncated"])
def test_unloadable_cache_is_rebuilt_from_the_database(stale, mariadb, shop, tmp_path, log):
    (tmp_path / "cache.pkl").write_bytes(stale)
    haul = make_haul(mariadb, shop, tmp_path)
    log.clear()
    frames = haul.prepare_data()
    assert_frames(frames, read_directly(mariadb, shop))
    (line,) = root_lines(log)
    assert line[0] == "ERROR" and line[1].startswith(LOAD_ERROR)
    assert [df.attrs["name"] for df in load_cache(tmp_path / "cache.pkl")] == ["archive", "customers", "events"]
    assert os.listdir(tmp_path) == ["cache.pkl"]


def test_cache_path_that_is_a_directory(mariadb, shop, tmp_path, log):
    (tmp_path / "cache.pkl").mkdir()
    haul = make_haul(mariadb, shop, tmp_path)
    log.clear()
    with pytest.raises(IsADirectoryError) as raised:
        haul.prepare_data()
    lines = root_lines(log)
    assert [level for level, _ in lines] == ["ERROR", "ERROR"]
    assert lines[0][1].startswith(LOAD_ERROR)
    assert lines[1][1] == FETCH_ERROR + str(raised.value)
    assert os.listdir(tmp_path) == ["cache.pkl"] and os.listdir(tmp_path / "cache.pkl") == []


def torn_pickle(prefix, midway):
    """pickle whose dump writes the first `prefix` bytes of the stream and flushes
    them, then ends as `midway(obj, file)` does (a child program gets it as source)."""
    import pickle

    class TornPickle:
        load = staticmethod(pickle.load)

        @staticmethod
        def dump(obj, file):
            file.write(pickle.dumps(obj)[:prefix])
            file.flush()
            return midway(obj, file)

    return TornPickle


class TornWrite(Exception):
    pass


@pytest.mark.parametrize("make_error", [lambda: TornWrite("disk full"), KeyboardInterrupt],
                         ids=["Exception", "KeyboardInterrupt"])
@pytest.mark.parametrize("old", [None, b"\x80\x04 half of an older cache"], ids=["no cache", "stale cache"])
def test_failed_write_leaves_no_torn_file(old, make_error, mariadb, shop, tmp_path, log, monkeypatch):
    cache = tmp_path / "cache.pkl"
    if old is not None:
        cache.write_bytes(old)
    error = make_error()

    def fail(obj, file):
        raise error

    haul = make_haul(mariadb, shop, tmp_path)
    monkeypatch.setattr(tablehaul, "pickle", torn_pickle(200, fail))
    log.clear()
    with pytest.raises(type(error)) as raised:
        haul.prepare_data()
    assert raised.value is error
    lines = root_lines(log)
    # Only an Exception is logged; a KeyboardInterrupt passes through silently.
    logged = [("ERROR", FETCH_ERROR + "disk full")] if isinstance(error, Exception) else []
    assert lines == ([] if old is None else [("ERROR", lines[0][1])]) + logged
    assert old is None or lines[0][1].startswith(LOAD_ERROR)
    if old is None:
        assert os.listdir(tmp_path) == []
    else:
        assert os.listdir(tmp_path) == ["cache.pkl"] and cache.read_bytes() == old


@pytest.mark.parametrize("method, prefix", [("prepare_data", FETCH_ERROR), ("print_table_schemas", SCHEMA_ERROR)])
def test_stopped_server_is_logged_once_and_reraised(method, prefix, lone_server, tmp_path, log, capsys):
    haul = make_haul(lone_server, "lone", tmp_path)
    lone_server.stop()
    log.clear()
    with pytest.raises(sqlalchemy.exc.OperationalError) as raised:
        getattr(haul, method)()
    assert root_lines(log) == [("ERROR", prefix + str(raised.value))]
    assert capsys.readouterr().out == ""
    assert os.listdir(tmp_path) == []


@pytest.fixture
def secret_user(mariadb):
    """(name, password) of a new account."""
    name, password = "s_" + uuid.uuid4().hex[:10], "Sx" + uuid.uuid4().hex[:14]
    mariadb.create_user(name, password)
    try:
        yield name, password
    finally:
        mariadb.drop_user(name)


@pytest.mark.parametrize("method, prefix", [("prepare_data", FETCH_ERROR), ("print_table_schemas", SCHEMA_ERROR)])
def test_after_a_failed_test_connection_the_engine_is_used_and_fails(
        method, prefix, mariadb, secret_user, tmp_path, log, capsys):
    # The unknown database is named like the password, so the server's message quotes it.
    user, password = secret_user
    haul = Haul(user, password, f"{mariadb.host}:{mariadb.port}", password, cache_path=str(tmp_path))
    with pytest.raises(sqlalchemy.exc.OperationalError):
        haul.connect()
    log.clear()
    with pytest.raises(sqlalchemy.exc.OperationalError) as raised:
        getattr(haul, method)()
    assert password in str(raised.value)
    assert root_lines(log) == [("ERROR", prefix + str(raised.value).replace(password, "***"))]
    assert password not in log.text and password not in capsys.readouterr().out
    assert os.listdir(tmp_path) == []


CHURN = """
    import logging, os, sys
    from veltrane import tablehaul

    host, user, password, database, cache_dir, rounds, rows = sys.argv[1:]
    errors = []
    logging.getLogger().addHandler(type("H", (logging.Handler,), {"emit": lambda s, r: errors.append(r.getMessage())})())
    real_os = os
    read_database = [False]

    class Path:
        def __getattr__(self, name):
            return getattr(real_os.path, name)

        def exists(self, path):
            return not read_database[0] and real_os.path.exists(path)

    class Os:
        path = Path()

        def __getattr__(self, name):
            return getattr(real_os, name)

    # One call in each round ignores the cache, so it reads the database and writes the file;
    # the others load the file, often while the other process is writing it.
    tablehaul.os = Os()
    haul = tablehaul.MySQLDatabaseTableHaul(user, password, host, database, cache_path=cache_dir,
                                            cache_file="shared.pkl")
    haul.connect()
    for call in range(int(rounds) * 11):
        read_database[0] = call % 11 == 0
        (df,) = haul.prepare_data()
        assert df.name == "big" and len(df) == int(rows), (df.name, len(df))
    assert not [e for e in errors if e.startswith("Error")], errors
    print("done")
"""


def test_two_processes_sharing_a_cache_never_see_a_partial_file(mariadb, fresh_database, tmp_path):
    rows = 20000
    fill(mariadb, fresh_database, [
        "CREATE TABLE big (id INT PRIMARY KEY, label VARCHAR(60), value DOUBLE)",
        f"""INSERT INTO big SELECT seq, CONCAT('row-', seq, '-', REPEAT('x', seq % 40)), seq / 7
            FROM seq_1_to_{rows}""",
    ])
    args = [f"{mariadb.host}:{mariadb.port}", mariadb.user, mariadb.password, fresh_database,
            str(tmp_path), "30", str(rows)]
    workers = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHURN), *args], cwd=tmp_path,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for _ in range(2)]
    results = [worker.communicate(timeout=240) for worker in workers]
    for worker, (out, err) in zip(workers, results):
        assert worker.returncode == 0 and out == "done\n", err
        assert LOAD_ERROR not in err
    assert os.listdir(tmp_path) == ["shared.pkl"]
    (df,) = load_cache(tmp_path / "shared.pkl")
    assert len(df) == rows


# --- a connection lost while a table is read --------------------------------------

def _killing_pandas(server, killed):
    """pandas whose read_sql_table first has the server kill the connection it is given."""

    class KillingPandas:
        def __getattr__(self, name):
            return getattr(pd, name)

        @staticmethod
        def read_sql_table(table_name, connection):
            thread_id = connection.connection.dbapi_connection.thread_id()
            server.execute(f"KILL {int(thread_id)}")
            killed.append(thread_id)
            return pd.read_sql_table(table_name, connection)

    return KillingPandas()


def _chain(error):
    """Type and text of the exception and of everything it was raised from or during."""
    links = []
    while error is not None:
        links.append((type(error), str(error), error.__suppress_context__))
        error = error.__cause__ if error.__cause__ is not None else error.__context__
    return links


def test_connection_killed_inside_read_sql_table_fails_like_the_plain_steps(
        mariadb, shop, tmp_path, log, monkeypatch):
    outcomes = {}
    for road in ("plain", "native"):
        folder = tmp_path / road
        folder.mkdir()
        killed = []
        killing = _killing_pandas(mariadb, killed)
        haul = make_haul(mariadb, shop, folder)
        log.clear()
        with pytest.raises(Exception) as raised:
            if road == "plain":
                prepare_data_steps(haul.engine, os.path.join(str(folder), "cache.pkl"), killing)
            else:
                monkeypatch.setattr(tablehaul, "pd", killing)
                haul.prepare_data()
        assert len(killed) == 1
        outcomes[road] = (_chain(raised.value), root_lines(log), os.listdir(folder))
        haul.engine.dispose()
    chain, lines, listing = outcomes["native"]
    # The native with statement and error path add nothing and lose nothing:
    # the same exception, chain, log line and cache folder as the plain steps
    # (with SQLAlchemy 2.1 and pandas 3 both end in PendingRollbackError).
    assert outcomes["native"] == outcomes["plain"]
    assert issubclass(chain[0][0], sqlalchemy.exc.SQLAlchemyError)
    assert lines == [("ERROR", FETCH_ERROR + chain[0][1])]
    assert listing == []


# --- floating-point columns ---------------------------------------------------------

# Doubles that a 10-place Decimal would change (tiny, subnormal, 17 significant
# digits), the edges of the range, and NULL. FLOAT takes those in its range.
DOUBLES = [3.5e-12, -3.5e-12, 1.2345678901234e-07, 0.1 + 0.2, 5e-324, 2.2250738585072014e-308,
           1.7976931348623157e308, -1.7976931348623157e308, 2.5, None]
FLOAT_MAX = 3.4028234663852886e38


@pytest.fixture
def measures(mariadb, fresh_database):
    mariadb.execute("CREATE TABLE measures (id INT PRIMARY KEY, d DOUBLE, r REAL, f FLOAT, n DECIMAL(30,20))",
                    database=fresh_database)
    for i, value in enumerate(DOUBLES):
        single = value if value is None or abs(value) <= FLOAT_MAX else None
        number = None if value is None else decimal.Decimal(f"{i}.12345678901234567890")
        mariadb.execute("INSERT INTO measures VALUES (%s, %s, %s, %s, %s)", (i, value, value, single, number),
                        database=fresh_database)
    return fresh_database


def float_series(values, name):
    return pd.Series([math.nan if v is None else v for v in values], dtype="float64", name=name)


def pandas_resets_only_numeric():
    """Whether this pair of releases reads a reflected DOUBLE through a 10-place Decimal in read_sql_table."""
    before_3_1 = tuple(int(part) for part in pd.__version__.split(".")[:2]) < (3, 1)
    return before_3_1 and not issubclass(sqlalchemy.Float, sqlalchemy.Numeric)


def test_double_and_float_columns_read_as_the_server_sends_them(mariadb, measures, tmp_path, log):
    haul = make_haul(mariadb, measures, tmp_path)
    (df,) = haul.prepare_data()
    # Bit for bit: a 10-place Decimal gives 0.0 for 3.5e-12 and 0.3 for 0.1 + 0.2.
    for column in ("d", "r"):
        pandas.testing.assert_series_equal(df[column], float_series(DOUBLES, column), check_exact=True)
    # FLOAT: the float of the text the server sends for it (6 significant digits), as PyMySQL decodes it.
    sent = [row[0] for row in pymysql_rows(mariadb, measures, "SELECT f FROM measures ORDER BY id")]
    pandas.testing.assert_series_equal(df["f"], float_series(sent, "f"), check_exact=True)
    assert sent[2:6] == [1.23457e-07, 0.3, 0.0, 0.0]

    # The frame is read_sql_table's, except where this pair's read_sql_table makes the round trip.
    plain = read_directly(mariadb, measures)["measures"]
    lossy = not plain["d"].equals(float_series(DOUBLES, "d"))
    assert lossy == pandas_resets_only_numeric()
    if lossy:
        assert plain["d"][0] == 0.0 and plain["d"][3] == 0.3
        pandas.testing.assert_frame_equal(df.drop(columns=["d", "r"]), plain.drop(columns=["d", "r"]),
                                          check_exact=True)
    else:
        pandas.testing.assert_frame_equal(df, plain, check_exact=True)
    # The cache holds those frames, byte for byte as the steps pickle them.
    engine = sqlalchemy.create_engine(url_of(mariadb, measures))
    try:
        (expected,) = prepare_data_steps(engine, tmp_path / "plain.pkl")
    finally:
        engine.dispose()
    pandas.testing.assert_frame_equal(df, expected, check_exact=True)
    assert (tmp_path / "cache.pkl").read_bytes() == (tmp_path / "plain.pkl").read_bytes()
    assert [level for level, _ in root_lines(log)] == ["INFO"]


def reflect_listeners():
    return list(sqlalchemy.Table("probe", sqlalchemy.MetaData()).dispatch.column_reflect)


class ReflectingPandas:
    """pandas whose read_sql_table first reflects the table over a connection of
    its own, noting its DOUBLE's asdecimal and the column_reflect listeners, and then
    reads, or raises `error`."""

    def __init__(self, engine, error=None):
        self.engine, self.error, self.seen = engine, error, []

    def __getattr__(self, name):
        return getattr(pd, name)

    def read_sql_table(self, table_name, connection):
        with self.engine.connect() as other:
            table = sqlalchemy.Table(table_name, sqlalchemy.MetaData(), autoload_with=other)
        self.seen.append((table.c.d.type.asdecimal, len(reflect_listeners())))
        if self.error is not None:
            raise self.error
        return pd.read_sql_table(table_name, connection)


@pytest.mark.parametrize("error", [None, sqlalchemy.exc.OperationalError("SELECT", {}, Exception("gone")),
                                   KeyboardInterrupt()], ids=["read", "failed read", "interrupted read"])
def test_float_columns_are_mended_only_in_the_loads_own_reads(error, mariadb, measures, tmp_path, monkeypatch):
    before = len(reflect_listeners())
    engine = sqlalchemy.create_engine(url_of(mariadb, measures))
    spy = ReflectingPandas(engine, error)
    haul = make_haul(mariadb, measures, tmp_path)
    monkeypatch.setattr(tablehaul, "pd", spy)
    try:
        if error is None:
            haul.prepare_data()
        else:
            with pytest.raises(type(error)):
                haul.prepare_data()
        # Another connection's reflection, during the load and after it, keeps the dialect's types.
        with engine.connect() as other:
            after = sqlalchemy.Table("measures", sqlalchemy.MetaData(), autoload_with=other)
    finally:
        monkeypatch.undo()
        engine.dispose()
    # Laid while the load reads, where SQLAlchemy's Float is no Numeric (pandas' own reset reaches it otherwise).
    assert spy.seen == [(True, before + (0 if issubclass(sqlalchemy.Float, sqlalchemy.Numeric) else 1))]
    assert after.c.d.type.asdecimal is True
    assert len(reflect_listeners()) == before


# --- what the cache write guarantees beyond an ordinary run ----------------------

def locked_by_another(path, dir_fd=None):
    """Whether some other open file holds an flock on the file at `path` (in the folder `dir_fd`)."""
    fd = os.open(path, os.O_RDONLY, dir_fd=dir_fd)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)
    return False


def test_temporary_is_locked_synced_then_replaces_the_cache_then_the_folder_is_synced(
        mariadb, shop, tmp_path, monkeypatch):
    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        # What the file holds on disk at this moment, not what sits in a buffer.
        target = os.readlink(f"/proc/self/fd/{fd}")
        locked = locked_by_another(target) if os.path.isfile(target) else None
        events.append(("fsync", target, os.fstat(fd).st_size, locked))
        return real_fsync(fd)

    def replace(source, target):
        events.append(("replace", os.fspath(source), os.fspath(target), locked_by_another(source)))
        return real_replace(source, target)

    haul = make_haul(mariadb, shop, tmp_path)
    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    haul.prepare_data()
    monkeypatch.undo()
    cache = str(tmp_path / "cache.pkl")
    assert [event[0] for event in events] == ["fsync", "replace", "fsync"]
    (_, synced, size, locked_at_sync), (_, source, target, locked_at_replace), (_, folder, _, _) = events
    assert synced == source and os.path.dirname(source) == str(tmp_path) and target == cache
    assert size == os.path.getsize(cache) > 0
    # Held by its writer all along, so that no other write takes it for a stale one.
    assert locked_at_sync and locked_at_replace
    assert folder == str(tmp_path)
    assert not locked_by_another(cache)


@pytest.mark.parametrize("planted", ["file", "symlink"])
def test_temporary_file_is_created_exclusively(planted, mariadb, shop, tmp_path, log, monkeypatch):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    haul = make_haul(mariadb, shop, tmp_path / "cache")
    (tmp_path / "cache").mkdir()
    # The random part of the temporary's name, made predictable.
    monkeypatch.setattr(os, "urandom", lambda n: b"\x00" * n)
    temporary = tmp_path / "cache" / f".cache.pkl.{'00' * 8}.tmp"
    if planted == "file":
        temporary.write_bytes(b"planted")
    else:
        temporary.symlink_to(victim)
    log.clear()
    with pytest.raises(FileExistsError) as raised:
        haul.prepare_data()
    assert root_lines(log) == [("ERROR", FETCH_ERROR + str(raised.value))]
    assert victim.read_bytes() == b"keep me"
    assert os.listdir(tmp_path / "cache") == [temporary.name]
    if planted == "file":
        assert temporary.read_bytes() == b"planted"
    else:
        assert os.readlink(temporary) == str(victim)


# --- temporaries that writers leave behind ---------------------------------------

# A writer that stops in the middle of its dump: it writes part of the pickle,
# prints its temporary's name and waits for a line on stdin before it ends the dump.
PAUSED_WRITER = """
    import os, pickle, sys
    from veltrane import tablehaul

    host, user, password, database, cache_dir, cache_file = sys.argv[1:]

    def finish(obj, file):
        print(os.path.basename(file.name), flush=True)
        sys.stdin.readline()
        file.seek(0)
        file.truncate()
        pickle.dump(obj, file)

    tablehaul.pickle = torn_pickle(100, finish)
    haul = tablehaul.MySQLDatabaseTableHaul(user, password, host, database, cache_path=cache_dir,
                                            cache_file=cache_file)
    haul.connect()
    haul.prepare_data()
    print("done", flush=True)
"""


def paused_writer(server, database, folder, cache_file="cache.pkl"):
    """A writer stopped mid-dump, and the name of its temporary."""
    args = [f"{server.host}:{server.port}", server.user, server.password, database, str(folder), cache_file]
    program = inspect.getsource(torn_pickle) + textwrap.dedent(PAUSED_WRITER)
    writer = subprocess.Popen([sys.executable, "-c", program, *args], cwd=folder,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              encoding="utf-8", env={**os.environ, "PYTHONIOENCODING": "utf-8"})
    name = writer.stdout.readline().rstrip("\n")
    assert name.startswith(".") and name.endswith(".tmp"), writer.communicate(timeout=60)
    return writer, name


def test_next_write_removes_a_killed_writers_temporary_and_spares_a_live_one(mariadb, shop, tmp_path, log):
    # The live writer first: a write that starts after the kill would already remove the leftover.
    live, live_name = paused_writer(mariadb, shop, tmp_path)
    assert live_name.startswith(".cache.pkl.")
    try:
        killed, killed_name = paused_writer(mariadb, shop, tmp_path)
        os.kill(killed.pid, signal.SIGKILL)
        killed.communicate(timeout=60)
        # Names a write never gives, or not to a plain file of this cache: all stay.
        victim = tmp_path / "victim"
        victim.write_bytes(b"keep me")
        hex16 = "0123456789abcdef"
        look_alikes = [f".other.pkl.{hex16}.tmp", f".cache.pkl.{hex16[:15]}.tmp", f".cache.pkl.{hex16}.tmp.bak",
                       f"cache.pkl.{hex16}.tmp", f".cache.pkl.{hex16.upper()}.tmp"]
        for name in look_alikes:
            (tmp_path / name).write_bytes(b"not ours")
        (tmp_path / f".cache.pkl.{'1' * 16}.tmp").symlink_to(victim)
        (tmp_path / f".cache.pkl.{'2' * 16}.tmp").mkdir()
        os.mkfifo(tmp_path / f".cache.pkl.{'3' * 16}.tmp")
        planted = sorted(look_alikes + ["victim"] + [f".cache.pkl.{d * 16}.tmp" for d in "123"])
        assert sorted(os.listdir(tmp_path)) == sorted(planted + [killed_name, live_name])

        haul = make_haul(mariadb, shop, tmp_path)
        frames = haul.prepare_data()
        assert sorted(os.listdir(tmp_path)) == sorted(planted + [live_name, "cache.pkl"])
        assert [df.attrs["name"] for df in load_cache(tmp_path / "cache.pkl")] == [df.name for df in frames]
        assert victim.read_bytes() == b"keep me"
    finally:
        out, err = live.communicate("\n", timeout=60)
    assert live.returncode == 0 and out == "done\n", err
    assert sorted(os.listdir(tmp_path)) == sorted(planted + ["cache.pkl"])
    assert not [line for line in root_lines(log) if line[0] == "ERROR"]


# Cache file names at the edge of NAME_MAX (255 bytes on the test folder's file
# system): a temporary named after the cache file plus 22 bytes fits up to 233.
# The multi-byte names count bytes, not characters.
LONG_NAMES = {
    "233": "c" * 229 + ".pkl",
    "234": "c" * 230 + ".pkl",
    "255": "c" * 251 + ".pkl",
    "234 in UTF-8": "\u00e9" * 117,
    "255 in UTF-8": "\u00e9" * 127 + "x",
}


def name_bytes(name):
    return len(os.fsencode(name))


@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
@pytest.mark.parametrize("cache_file", LONG_NAMES.values(), ids=LONG_NAMES.keys())
def test_cache_file_of_any_name_the_folder_takes_gets_its_tables(cache_file, as_bytes, mariadb, shop, tmp_path,
                                                                 log, monkeypatch):
    assert os.pathconf(tmp_path, "PC_NAME_MAX") == 255
    assert name_bytes(cache_file) in (233, 234, 255)
    temporaries = []
    real_dump = pickle.dump

    def dump(obj, file):
        temporaries.append(os.path.basename(os.fsdecode(file.name)))
        return real_dump(obj, file)

    haul = make_haul(mariadb, shop, tmp_path, cache_file=cache_file)
    if as_bytes:
        haul.cache_path, haul.cache_file = os.fsencode(tmp_path), os.fsencode(cache_file)
    monkeypatch.setattr(tablehaul.pickle, "dump", dump)
    frames = haul.prepare_data()
    monkeypatch.undo()
    assert [df.name for df in frames] == ["archive", "customers", "events"]
    assert os.listdir(tmp_path) == [cache_file]
    assert [df.attrs["name"] for df in load_cache(tmp_path / cache_file)] == [df.name for df in frames]
    (temporary,) = temporaries
    assert temporary.startswith(".") and temporary.endswith(".tmp") and name_bytes(temporary) <= 255
    # Named after the cache file while that fits; else the bounded form.
    assert (temporary.startswith(f".{cache_file}.")) == (name_bytes(cache_file) == 233)
    log.clear()
    assert [df.name for df in haul.prepare_data()] == [df.name for df in frames]
    assert root_lines(log) == []


@pytest.mark.parametrize("length", [233, 234, 255])
def test_long_cache_names_temporaries_are_cleaned_up_as_their_own(length, mariadb, shop, tmp_path, log):
    cache_file, other_file = "c" * (length - 4) + ".pkl", "d" * (length - 4) + ".pkl"
    live, live_name = paused_writer(mariadb, shop, tmp_path, cache_file)
    try:
        killed, killed_name = paused_writer(mariadb, shop, tmp_path, cache_file)
        other, other_name = paused_writer(mariadb, shop, tmp_path, other_file)
        for writer in (killed, other):
            os.kill(writer.pid, signal.SIGKILL)
            writer.communicate(timeout=60)
        names = {live_name, killed_name, other_name}
        assert len(names) == 3 and all(name_bytes(name) <= 255 for name in names)
        assert sorted(os.listdir(tmp_path)) == sorted(names)
        if length > 233:
            # The bounded form: ".<16 hex digits of a hash>-<16 hex digits>.tmp". With "." in
            # place of "-" it is the temporary of a cache file named by that hash: not ours.
            assert re.fullmatch(r"\.[0-9a-f]{16}-[0-9a-f]{16}\.tmp", killed_name)
            assert killed_name[:17] == live_name[:17] != other_name[:17]
            look_alike = killed_name[:17] + "." + killed_name[18:]
            (tmp_path / look_alike).write_bytes(b"not ours")
            names.add(look_alike)
        else:
            assert killed_name.startswith(f".{cache_file}.")

        haul = make_haul(mariadb, shop, tmp_path, cache_file=cache_file)
        frames = haul.prepare_data()
        # The killed writer's leftover is removed; a live writer's, and another cache file's, stay.
        kept = sorted(names - {killed_name, live_name})
        assert sorted(os.listdir(tmp_path)) == sorted([cache_file, live_name, *kept])
        assert [df.attrs["name"] for df in load_cache(tmp_path / cache_file)] == [df.name for df in frames]
    finally:
        out, err = live.communicate("\n", timeout=60)
    assert live.returncode == 0 and out == "done\n", err
    assert sorted(os.listdir(tmp_path)) == sorted([cache_file, *kept])
    # The other cache file's next write removes its own leftover.
    make_haul(mariadb, shop, tmp_path, cache_file=other_file).prepare_data()
    assert sorted(os.listdir(tmp_path)) == sorted([cache_file, other_file, *(set(kept) - {other_name})])
    assert not [line for line in root_lines(log) if line[0] == "ERROR"]


def test_a_temporary_lost_before_its_lock_is_given_up_for_a_new_one(mariadb, shop, tmp_path, monkeypatch):
    # Another write removes a temporary whose lock it can take; in the moment
    # between creation and locking, that can be a live writer's new file. Its
    # writer must notice and start again under a new name.
    real_join = os.path.join
    removed, made = [], []

    class TemporaryPath(os.PathLike):
        def __init__(self, path):
            self.path = path
            made.append(path)

        def __fspath__(self):
            # The first look at the name once the file exists finds it removed.
            if not removed and os.path.exists(self.path):
                os.unlink(self.path)
                removed.append(self.path)
            return self.path

    class Path:
        def __getattr__(self, name):
            return getattr(os.path, name)

        @staticmethod
        def join(*parts):
            joined = real_join(*parts)
            return TemporaryPath(joined) if joined.endswith(".tmp") else joined

    class Os:
        path = Path()

        def __getattr__(self, name):
            return getattr(os, name)

    haul = make_haul(mariadb, shop, tmp_path)
    monkeypatch.setattr(tablehaul, "os", Os())
    frames = haul.prepare_data()
    monkeypatch.undo()
    assert removed == made[:1] and len(made) == 2
    assert os.listdir(tmp_path) == ["cache.pkl"]
    assert [df.attrs["name"] for df in load_cache(tmp_path / "cache.pkl")] == [df.name for df in frames]


# --- cache paths up to PATH_MAX --------------------------------------------------------

# A cache path takes up to PATH_MAX - 1 bytes (4,095 on Linux); its temporary's
# joined path is 22 bytes longer than the cache path.
PATH_MAX = os.pathconf("/", "PC_PATH_MAX")


def deep_folder(root, length, make_last=True):
    """A folder path of `length` bytes under `root`, of folders of at most 200 bytes;
    all of them made, or all but the last."""
    parts, room = [], length - len(os.fsencode(str(root)))
    while room > 0:
        size = min(200, room - 1)
        if room - 1 - size == 1:
            size -= 1
        parts.append("d" * size)
        room -= 1 + size
    parent = os.path.join(str(root), *parts[:-1])
    os.makedirs(parent, exist_ok=True)
    folder = os.path.join(parent, parts[-1])
    if make_last:
        os.mkdir(folder)
    assert len(os.fsencode(folder)) == length
    return pathlib.Path(folder)


def cache_path_of(length, tmp_path, make_last=True):
    """A folder whose cache.pkl has a path of `length` bytes, and that path."""
    folder = deep_folder(tmp_path, length - len("/cache.pkl"), make_last)
    return folder, str(folder / "cache.pkl")


@pytest.mark.parametrize("length", [4073, 4074, 4095])
def test_cache_path_up_to_path_max_gets_its_tables(length, mariadb, shop, tmp_path, log, monkeypatch):
    assert PATH_MAX == 4096
    folder, cache = cache_path_of(length, tmp_path)
    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        info = os.fstat(fd)
        events.append(("fsync", (info.st_dev, info.st_ino), stat.S_ISDIR(info.st_mode)))
        return real_fsync(fd)

    def replace(source, target, **folders):
        # The temporary, held by its writer, named by its joined path or in the folder.
        info = os.stat(source, dir_fd=folders.get("src_dir_fd"), follow_symlinks=False)
        locked = locked_by_another(source, folders.get("src_dir_fd"))
        events.append(("replace", (info.st_dev, info.st_ino), locked, os.fsdecode(source), target, folders))
        return real_replace(source, target, **folders)

    haul = make_haul(mariadb, shop, folder)
    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    frames = haul.prepare_data()
    monkeypatch.undo()
    assert [event[0] for event in events] == ["fsync", "replace", "fsync"]
    (_, synced, synced_dir), (_, replaced, locked, source, target, folders), (_, folder_id, folder_dir) = events
    cache_info, folder_info = os.stat(cache), os.stat(folder)
    assert synced == replaced == (cache_info.st_dev, cache_info.st_ino) and not synced_dir and locked
    assert folder_id == (folder_info.st_dev, folder_info.st_ino) and folder_dir
    if length + 22 < PATH_MAX:
        assert (source, target, folders) == (os.path.join(folder, os.path.basename(source)), cache, {})
        assert len(os.fsencode(source)) == length + 22
    else:
        assert "/" not in source and target == "cache.pkl" and sorted(folders) == ["dst_dir_fd", "src_dir_fd"]
        assert folders["src_dir_fd"] == folders["dst_dir_fd"]
    assert os.listdir(folder) == ["cache.pkl"]
    assert [df.attrs["name"] for df in load_cache(cache)] == [df.name for df in frames]
    log.clear()
    assert [df.name for df in haul.prepare_data()] == ["archive", "customers", "events"]
    assert root_lines(log) == []


@pytest.mark.parametrize("make_error", [lambda: TornWrite("disk full"), KeyboardInterrupt],
                         ids=["Exception", "KeyboardInterrupt"])
def test_failed_write_at_path_max_leaves_nothing(make_error, mariadb, shop, tmp_path, log, monkeypatch):
    folder, cache = cache_path_of(PATH_MAX - 1, tmp_path)
    error = make_error()
    temporaries = []

    def fail(obj, file):
        temporaries.append(file.name)
        raise error

    haul = make_haul(mariadb, shop, folder)
    monkeypatch.setattr(tablehaul, "pickle", torn_pickle(200, fail))
    with pytest.raises(type(error)) as raised:
        haul.prepare_data()
    assert raised.value is error
    # The temporary was made and is gone again.
    (name,) = temporaries
    assert name.startswith(".cache.pkl.") and os.listdir(folder) == []


def test_killed_writers_temporary_at_path_max_is_removed(mariadb, shop, tmp_path, log):
    folder, cache = cache_path_of(PATH_MAX - 1, tmp_path)
    killed, killed_name = paused_writer(mariadb, shop, folder)
    os.kill(killed.pid, signal.SIGKILL)
    killed.communicate(timeout=60)
    assert os.listdir(folder) == [killed_name]
    frames = make_haul(mariadb, shop, folder).prepare_data()
    assert os.listdir(folder) == ["cache.pkl"]
    assert [df.attrs["name"] for df in load_cache(cache)] == [df.name for df in frames]


# --- a write that cannot start -----------------------------------------------------

# Runs where the file system's permissions apply: root's override of them is
# dropped from the child's capabilities (the folder's owner bits then count).
CANNOT_WRITE = """
    import logging, os, sys
    from veltrane import tablehaul

    host, user, password, database, folder, cache_file = sys.argv[1:]
    lines = []
    logging.getLogger().addHandler(type("H", (logging.Handler,), {"emit": lambda s, r: lines.append(r.getMessage())})())

    def described(error):
        return [type(error).__name__, error.errno, error.strerror, error.filename, str(error),
                error.__context__ is None, error.__cause__ is None]

    def listing():
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else None

    @case("prepare_data")
    def _():
        haul = tablehaul.MySQLDatabaseTableHaul(user, password, host, database, cache_path=folder,
                                                cache_file=cache_file)
        haul.connect()
        before = listing()
        try:
            haul.prepare_data()
        except OSError as error:
            return {"error": described(error), "lines": lines[1:], "unchanged": listing() == before}

    @case("open wb")
    def _():
        try:
            open(os.path.join(folder, cache_file), "wb")
        except OSError as error:
            return described(error)
"""


def drop_file_permission_override():
    """preexec_fn: the child's root loses CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH."""
    import ctypes

    prctl = ctypes.CDLL(None, use_errno=True).prctl
    for capability in (1, 2):
        if prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            os._exit(70)


@pytest.mark.parametrize("case", ["missing folder", "folder without write permission", "name too long",
                                  "missing folder, 4074 bytes", "folder without write permission, 4074 bytes",
                                  "path of 4096 bytes", "name of 4080 bytes, no folder"])
def test_write_that_cannot_start_reports_what_opening_the_cache_file_would(case, mariadb, shop, tmp_path):
    from conftest import Child

    folder, cache_file = tmp_path / "cache", "cache.pkl"
    if case.endswith(" bytes"):
        # Long paths: the temporary's joined path would pass PATH_MAX; the last one's cache path does too.
        length = int(case.split()[-2])
        folder, _ = cache_path_of(length, tmp_path, make_last=not case.startswith("missing"))
        if case.startswith("folder without"):
            folder.chmod(0o555)
    elif case == "name of 4080 bytes, no folder":
        # In the working directory: the joined path of its temporary would pass PATH_MAX, the name NAME_MAX.
        folder, cache_file = "", "c" * 4076 + ".pkl"
    elif case == "folder without write permission":
        folder.mkdir(mode=0o555)
    elif case == "name too long":
        folder.mkdir()
        cache_file = "c" * 300 + ".pkl"
    args = [f"{mariadb.host}:{mariadb.port}", mariadb.user, mariadb.password, shop, str(folder), cache_file]
    child = Child(f"import sys\nsys.argv[1:] = {json.dumps(args)}\n" + textwrap.dedent(CANNOT_WRITE), tmp_path,
                  preexec_fn=drop_file_permission_override if os.geteuid() == 0 else None)
    expected = child["open wb"]["returned"]
    outcome = child["prepare_data"]["returned"]
    assert expected is not None, "opening the cache file for writing succeeded"
    assert expected[3] == os.path.join(str(folder), cache_file)
    assert outcome["error"] == expected
    assert outcome["lines"] == [FETCH_ERROR + expected[4]]
    assert outcome["unchanged"]
    if folder and folder.exists():
        folder.chmod(0o755)
        assert os.listdir(folder) == []
