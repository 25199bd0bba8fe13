"""The rows of prepare_data's table reads: the same values, frames and cache
bytes as PyMySQL's own reading, the same errors, and PyMySQL's own code
wherever anything about the driver differs from what is reproduced."""

import contextlib
import datetime
import decimal
import json
import os
import pickle
import re
import signal
import socket
import sys
import threading

import hypothesis
import hypothesis.strategies as st
import pandas as pd
import pandas.testing
import private_mariadb
import pymysql
import pymysql.connections
import pymysql.converters
import pytest
import sqlalchemy
from pymysql.constants import FIELD_TYPE

from oracle import fetch_rows, outcome, prepare_data_steps, pymysql_rows, type_and_args
from veltrane import tablehaul

Haul = tablehaul.MySQLDatabaseTableHaul
ROW_READER = pymysql.connections.MySQLResult._read_row_from_packet.__code__


@contextlib.contextmanager
def counting_pymysql_rows():
    """Counts the rows PyMySQL's own Python code decodes (sys.monitoring: nothing is patched)."""
    monitoring = sys.monitoring
    tool = monitoring.PROFILER_ID
    monitoring.use_tool_id(tool, "row count")
    calls = []
    try:
        monitoring.register_callback(tool, monitoring.events.PY_START, lambda code, offset: calls.append(1))
        monitoring.set_local_events(tool, ROW_READER, monitoring.events.PY_START)
        yield calls
    finally:
        monitoring.set_local_events(tool, ROW_READER, 0)
        monitoring.register_callback(tool, monitoring.events.PY_START, None)
        monitoring.free_tool_id(tool)


def url_of(server, database, **query):
    return sqlalchemy.engine.URL.create("mysql+pymysql", username=server.user, password=server.password,
                                        host=server.host, port=server.port, database=database, query=query)


def make_haul(server, database, folder):
    haul = Haul(server.user, server.password, f"{server.host}:{server.port}", database,
                cache_path=str(folder), cache_file="cache.pkl")
    haul.connect()
    return haul


class SpyingPandas:
    """pandas whose read_sql_table first runs `probe(connection)` on the
    connection it is given (the row road is laid there then), keeping its answer."""

    def __init__(self, probe):
        self.probe = probe
        self.seen = []

    def __getattr__(self, name):
        return getattr(pd, name)

    def read_sql_table(self, table_name, connection):
        self.seen.append(self.probe(connection, table_name))
        return pd.read_sql_table(table_name, connection)


def counted_fetch(sql):
    """A probe: the rows of `sql` over the table read's connection, and how many PyMySQL decoded in Python."""
    def probe(connection, table_name):
        with counting_pymysql_rows() as python_rows:
            rows = fetch_rows(connection.connection.dbapi_connection, sql)
        return rows, len(python_rows)

    return probe


def typed(rows):
    """Rows as comparable texts: 1, 1.0, True and Decimal(1) all differ."""
    return [tuple((type(v).__name__, repr(v)) for v in row) for row in rows]


def plain_steps(server, database, cache_full_path):
    """prepare_data's steps by hand on an engine of their own."""
    engine = sqlalchemy.create_engine(url_of(server, database))
    try:
        return prepare_data_steps(engine, cache_full_path)
    finally:
        engine.dispose()


def compare_roads(server, database, tmp_path, table="t"):
    """prepare_data against the plain steps: rows, frames and cache bytes; the rows PyMySQL decoded in Python."""
    spy = SpyingPandas(counted_fetch(f"SELECT * FROM `{table}`"))
    (tmp_path / "road").mkdir(exist_ok=True)
    (tmp_path / "plain").mkdir(exist_ok=True)
    haul = make_haul(server, database, tmp_path / "road")
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(tablehaul, "pd", spy)
        frames = haul.prepare_data()
    haul.engine.dispose()
    expected = plain_steps(server, database, tmp_path / "plain" / "cache.pkl")
    ((seen, python_rows),) = spy.seen
    assert typed(seen) == typed(pymysql_rows(server, database, f"SELECT * FROM `{table}`"))
    assert len(frames) == len(expected)
    for got, want in zip(frames, expected):
        pandas.testing.assert_frame_equal(got, want, check_exact=True)
        assert got.name == want.name
    road_bytes = (tmp_path / "road" / "cache.pkl").read_bytes()
    assert road_bytes == (tmp_path / "plain" / "cache.pkl").read_bytes()
    os.unlink(tmp_path / "road" / "cache.pkl")
    return seen, python_rows


# --- every column type ---------------------------------------------------------------

# (column type, strategy of SQL literals for it); None stands for NULL in every column.
def quoted(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "''") + "'"


def hex_literal(data):
    return "X'" + data.hex() + "'" if data else "''"


def int_range(bits, unsigned):
    return (0, 2 ** bits - 1) if unsigned else (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1)


def integers(bits, unsigned=False):
    low, high = int_range(bits, unsigned)
    return st.one_of(st.sampled_from([low, high, 0]), st.integers(low, high)).map(str)


texts = st.text(st.characters(codec="utf-8", exclude_categories=("Cs",)), max_size=12)
latin1_texts = st.text(st.characters(codec="latin-1", exclude_characters="\x00"), max_size=12)
blobs = st.binary(max_size=24)


def dates(fraction_digits=None):
    day = st.dates(datetime.date(1000, 1, 1), datetime.date(9999, 12, 31))
    if fraction_digits is None:
        return st.one_of(day.map(lambda d: quoted(d.isoformat())), st.just("'0000-00-00'"), st.just("'2020-02-00'"))
    moment = st.datetimes(datetime.datetime(1970, 1, 2), datetime.datetime(2037, 12, 31))

    def text(m):
        whole = m.strftime("%Y-%m-%d %H:%M:%S")
        return quoted(whole + ("." + f"{m.microsecond:06d}"[:fraction_digits] if fraction_digits else ""))

    return st.one_of(moment.map(text), st.just("'0000-00-00 00:00:00'"))


def times():
    def text(parts):
        negative, hours, minutes, seconds, micro = parts
        return quoted(f"{'-' if negative else ''}{hours}:{minutes:02d}:{seconds:02d}.{micro:06d}")

    return st.tuples(st.booleans(), st.integers(0, 838), st.integers(0, 59), st.integers(0, 59),
                     st.integers(0, 999999)).map(text)


def decimals(precision, scale):
    limit = 10 ** precision - 1
    return st.integers(-limit, limit).map(lambda n: str(decimal.Decimal(n).scaleb(-scale)))


def floats(width):
    return st.floats(allow_nan=False, allow_infinity=False, width=width).map(repr)


COLUMNS = [
    ("TINYINT", integers(8)), ("TINYINT UNSIGNED", integers(8, True)),
    ("SMALLINT", integers(16)), ("SMALLINT UNSIGNED", integers(16, True)),
    ("MEDIUMINT", integers(24)), ("MEDIUMINT UNSIGNED", integers(24, True)),
    ("INT", integers(32)), ("INT UNSIGNED", integers(32, True)),
    ("BIGINT", integers(64)), ("BIGINT UNSIGNED", integers(64, True)),
    ("DECIMAL(65,30)", decimals(65, 30)), ("DECIMAL(10,2)", decimals(10, 2)), ("DECIMAL(5,0)", decimals(5, 0)),
    ("FLOAT", floats(32)), ("DOUBLE", floats(64)),
    ("BIT(1)", st.integers(0, 1).map(str)), ("BIT(64)", st.integers(0, 2 ** 64 - 1).map(str)),
    ("YEAR", st.one_of(st.just("0"), st.integers(1901, 2155).map(str))),
    ("DATE", dates()),
    *[(f"DATETIME({n})" if n else "DATETIME", dates(n)) for n in range(7)],
    *[(f"TIMESTAMP({n}) NULL" if n else "TIMESTAMP NULL", dates(n)) for n in range(7)],
    ("TIME(6)", times()), ("TIME", times()),
    ("CHAR(12)", texts.map(lambda t: quoted(t.rstrip(" ")))), ("VARCHAR(40)", texts.map(quoted)),
    ("TEXT", texts.map(quoted)),
    ("VARCHAR(40) CHARACTER SET latin1", latin1_texts.map(quoted)),
    ("TEXT CHARACTER SET latin1", latin1_texts.map(quoted)),
    ("BINARY(8)", blobs.map(lambda b: hex_literal(b[:8]))), ("VARBINARY(24)", blobs.map(hex_literal)),
    ("BLOB", blobs.map(hex_literal)),
    ("ENUM('a','b','ü')", st.sampled_from(["'a'", "'b'", "'ü'", "''"])),
    ("SET('x','y','z')", st.sampled_from(["''", "'x'", "'x,z'", "'x,y,z'"])),
    ("JSON", st.recursive(st.none() | st.booleans() | st.integers(-10**6, 10**6) | texts,
                          lambda inner: st.lists(inner, max_size=3), max_leaves=5).map(
        lambda v: quoted(json.dumps(v, ensure_ascii=False)))),
]


def column_name(i):
    return f"c{i:02d}"


@pytest.fixture(scope="module")
def typed_database(mariadb):
    name = "rows_" + os.urandom(6).hex()
    mariadb.create_database(name)
    columns = ", ".join(f"{column_name(i)} {sql}" for i, (sql, _) in enumerate(COLUMNS))
    mariadb.execute(f"CREATE TABLE t (id INT PRIMARY KEY, {columns})", database=name)
    try:
        yield name
    finally:
        mariadb.drop_database(name)


def cell(strategy):
    return st.one_of(st.just(None), strategy)


rows_strategy = st.lists(st.tuples(*[cell(strategy) for _, strategy in COLUMNS]), min_size=0, max_size=6)


def insert_rows(server, database, rows):
    conn = server.admin_connection(database)
    try:
        with conn.cursor() as cursor:
            # Zero dates and fractions of the old kinds are accepted as MariaDB stores them.
            cursor.execute("SET SESSION sql_mode = ''")
            cursor.execute("DELETE FROM t")
            for number, row in enumerate(rows):
                values = ", ".join("NULL" if v is None else v for v in row)
                cursor.execute(f"INSERT INTO t VALUES ({number}, {values})")
    finally:
        conn.close()


# Invalid dates such as '0000-00-00' come back from PyMySQL as text, and pandas
# then warns that it cannot infer one format for the column; these tables hold
# them on purpose, and both the kit's read and the plain steps' read warn.
invalid_dates_read = pytest.mark.filterwarnings("ignore:Could not infer format:UserWarning")


@invalid_dates_read
@hypothesis.settings(max_examples=25, deadline=None,
                     suppress_health_check=[hypothesis.HealthCheck.function_scoped_fixture,
                                            hypothesis.HealthCheck.too_slow,
                                            hypothesis.HealthCheck.data_too_large])
@hypothesis.given(rows=rows_strategy)
def test_every_column_type_reads_as_pymysql_reads_it(mariadb, typed_database, tmp_path, rows):
    insert_rows(mariadb, typed_database, rows)
    seen, python_rows = compare_roads(mariadb, typed_database, tmp_path)
    assert len(seen) == len(rows)
    # The rows came from the native decoder: PyMySQL's Python row reading ran for none of them.
    assert python_rows == 0


@invalid_dates_read
def test_edges_of_every_type_and_null_in_every_column(mariadb, typed_database, tmp_path):
    lows = [None] * len(COLUMNS)
    edges = []
    bits = {"TINYINT": 8, "SMALLINT": 16, "MEDIUMINT": 24, "INT": 32, "BIGINT": 64}
    for i, (sql, _) in enumerate(COLUMNS):
        if sql.split()[0] in bits:
            low, high = int_range(bits[sql.split()[0]], "UNSIGNED" in sql)
            edges += [(i, str(low)), (i, str(high))]
    rows = [tuple(lows)]
    for i, literal in edges:
        row = list(lows)
        row[i] = literal
        rows.append(tuple(row))
    special = {"TIME": ["'-838:59:59'", "'838:59:59'", "'-00:00:01'", "'25:00:00'"],
               "TIME(6)": ["'-838:59:59.000000'", "'-00:00:00.000001'", "'100:00:00.5'"],
               "DATE": ["'0000-00-00'", "'2020-00-10'", "'9999-12-31'", "'1000-01-01'"],
               "DATETIME": ["'0000-00-00 00:00:00'", "'2020-02-29 23:59:59'"],
               "DATETIME(6)": ["'9999-12-31 23:59:59.999999'", "'2020-01-01 00:00:00.000001'"],
               # And the doubles a 10-place Decimal would change: the plain road reads them as pandas 3.1 does.
               "DOUBLE": ["1.7976931348623157e308", "-2.2250738585072014e-308", "-0", "3.5e-12",
                          "1.2345678901234e-07", "0.30000000000000004", "5e-324", "2.2250738585072014e-308"],
               "FLOAT": ["3.40282e38", "-1.17549e-38", "3.5e-12", "1.2345678901234e-07"],
               "DECIMAL(65,30)": ["-" + "9" * 35 + "." + "9" * 30, "0.000000000000000000000000000001"],
               "BIT(64)": [str(2 ** 64 - 1)], "YEAR": ["0", "1901", "2155"],
               "VARCHAR(40)": ["'\U0001F600 astral \U00010348'", "''"], "BLOB": ["X'00FF00'", "''"]}
    names = [sql for sql, _ in COLUMNS]
    for sql, literals in special.items():
        for literal in literals:
            row = list(lows)
            row[names.index(sql)] = literal
            rows.append(tuple(row))
    insert_rows(mariadb, typed_database, rows)
    seen, python_rows = compare_roads(mariadb, typed_database, tmp_path)
    assert len(seen) == len(rows) and python_rows == 0
    # Invalid dates come back as the text PyMySQL returns for them.
    date_column = 1 + names.index("DATE")
    assert "0000-00-00" in [row[date_column] for row in seen]
    # The frames, the same on both roads, hold the stored doubles themselves.
    with open(tmp_path / "plain" / "cache.pkl", "rb") as file:
        (frame,) = pickle.load(file)
    doubles = set(frame[column_name(names.index("DOUBLE"))].dropna())
    assert {3.5e-12, 1.2345678901234e-07, 0.1 + 0.2, 5e-324, 2.2250738585072014e-308} <= doubles


def test_empty_table(mariadb, typed_database, tmp_path):
    insert_rows(mariadb, typed_database, [])
    seen, _ = compare_roads(mariadb, typed_database, tmp_path)
    assert seen == ()


def test_a_row_over_16_mib(mariadb, fresh_database, tmp_path):
    big = 17 * 1024 * 1024
    mariadb.execute("SET GLOBAL max_allowed_packet = 67108864")
    mariadb.execute("CREATE TABLE t (id INT, big LONGBLOB, tail VARCHAR(10))", database=fresh_database)
    mariadb.execute(f"INSERT INTO t VALUES (1, REPEAT('ab', {big // 2}), 'end'), (2, 'x', NULL)",
                    database=fresh_database)
    seen, python_rows = compare_roads(mariadb, fresh_database, tmp_path)
    assert len(seen[0][1]) == big and seen[0][2] == "end" and python_rows == 0


# --- the gate ------------------------------------------------------------------------

@pytest.fixture
def small_table(mariadb, fresh_database):
    mariadb.execute("CREATE TABLE t (id INT, at DATETIME, note VARCHAR(10))", database=fresh_database)
    mariadb.execute("INSERT INTO t VALUES (1, '2024-02-29 10:00:00', 'a'), (2, NULL, NULL)",
                    database=fresh_database)
    return fresh_database


def load(server, database, folder):
    haul = make_haul(server, database, folder)
    spy = SpyingPandas(counted_fetch("SELECT * FROM t"))
    try:
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(tablehaul, "pd", spy)
            frames = haul.prepare_data()
        os.unlink(folder / "cache.pkl")
        ((_, python_rows),) = spy.seen
        return frames[0], python_rows
    finally:
        haul.engine.dispose()


def shifted(text):
    return int(text) + 1000


class FlagsPastLong:
    """A pattern that matches as `real` does, its flags an int no C long holds."""

    def __init__(self, real):
        self.real, self.pattern, self.flags = real, real.pattern, 2**64

    def __getattr__(self, name):
        return getattr(self.real, name)


@pytest.mark.parametrize("patch", [
    # A converter of the default table, before the connection is made.
    lambda mp: mp.setitem(pymysql.converters.conversions, FIELD_TYPE.LONG, shifted),
    # A converter function's code.
    lambda mp: mp.setattr(pymysql.converters.convert_datetime, "__code__", (lambda obj: "patched").__code__),
    # The pattern a converter reads.
    lambda mp: mp.setattr(pymysql.converters, "DATETIME_RE",
                          re.compile(r"(?!)")),
    # The result class's row reading.
    lambda mp: mp.setattr(pymysql.connections.MySQLResult, "_read_row_from_packet",
                          lambda self, packet: ROW_PATCH(self, packet)),
    # The result class itself.
    lambda mp: mp.setattr(pymysql.connections, "MySQLResult",
                          type("MySQLResult", (pymysql.connections.MySQLResult,), {})),
    # The release.
    lambda mp: mp.setattr(pymysql, "VERSION", (1, 2, 5, "final")),
    # The connection's class.
    lambda mp: mp.setattr(pymysql.connections, "Connection",
                          type("Connection", (pymysql.connections.Connection,), {})),
    # The datetime type the converters build.
    lambda mp: mp.setattr(datetime, "datetime", type("datetime", (datetime.datetime,), {})),
    # Ints past a C long where the gate reads a constant or a flag (the reading is unchanged).
    lambda mp: mp.setattr(pymysql.protocol, "NULL_COLUMN", 2**64),
    lambda mp: mp.setattr(pymysql.converters, "DATETIME_RE", FlagsPastLong(pymysql.converters.DATETIME_RE)),
    # The module globals the reading names: the debug switches, the framing's limit, the end-of-result
    # wrapper, a length code (none of which these rows' reading meets, so that PyMySQL reads them alike).
    lambda mp: mp.setattr(pymysql.connections, "DEBUG", True),
    lambda mp: mp.setattr(pymysql.protocol, "DEBUG", True),
    lambda mp: mp.setattr(pymysql.connections, "MAX_PACKET_LEN", 2**24),
    lambda mp: mp.setattr(pymysql.connections, "EOFPacketWrapper",
                          type("EOFPacketWrapper", (pymysql.protocol.EOFPacketWrapper,), {})),
    lambda mp: mp.setattr(pymysql.protocol, "UNSIGNED_CHAR_COLUMN", 250),
], ids=["decoder", "code", "pattern", "row-reader", "result-class", "release", "connection-class", "datetime",
        "huge NULL_COLUMN", "pattern flags past a long", "DEBUG in connections", "DEBUG in protocol",
        "MAX_PACKET_LEN", "EOFPacketWrapper", "UNSIGNED_CHAR_COLUMN"])
def test_anything_patched_runs_pymysqls_own_code(patch, mariadb, small_table, tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    before, python_rows = load(mariadb, small_table, tmp_path / "a")
    assert python_rows == 0
    expected = plain_steps(mariadb, small_table, tmp_path / "plain.pkl")[0]
    pandas.testing.assert_frame_equal(before, expected, check_exact=True)
    patch(monkeypatch)
    after = plain_steps(mariadb, small_table, tmp_path / "plain.pkl")[0]
    frame, python_rows = load(mariadb, small_table, tmp_path / "b")
    # Whatever the patch makes of the rows, prepare_data makes the same, by PyMySQL's own code.
    pandas.testing.assert_frame_equal(frame, after, check_exact=True)
    assert python_rows == 2


def release_table():
    """The releases the row road reads for, as the kit's build takes them: {(major, minor, micro): (timeouts, patterns)}."""
    path = os.path.join(os.path.dirname(__file__), os.pardir, "veltrane", "tablehaul", "pymysql_releases.inc")
    with open(path) as file:
        lines = re.findall(r"^RELEASE\((\d+), *(\d+), *(\d+), *(\w+), *(\w+)\)$", file.read(), re.M)
    return {tuple(map(int, line[:3])): line[3:] for line in lines}


def other_release(differing):
    """A release of the table whose reading differs from the installed one's in `differing` alone, or None."""
    table = release_table()
    timeouts, patterns = table[tuple(pymysql.VERSION[:3])]
    for version, (t, p) in table.items():
        if (t != timeouts) == (differing == "timeouts") and (p != patterns) == (differing == "patterns"):
            if (t, p) != (timeouts, patterns):
                return version
    return None


def test_the_installed_release_is_in_the_table():
    # The release suite runs these tests on every release of the table; here is the one it holds.
    assert tuple(pymysql.VERSION[:3]) in release_table()


@pytest.mark.parametrize("differing", ["timeouts", "patterns"])
def test_another_releases_number_on_these_files_keeps_the_plain_road(differing, mariadb, small_table, tmp_path,
                                                                     monkeypatch):
    version = other_release(differing)
    if version is None:
        pytest.skip(f"no release of the table differs from {pymysql.VERSION[:3]} in its {differing} alone")
    monkeypatch.setattr(pymysql, "VERSION", (*version, "final"))
    frame, python_rows = load(mariadb, small_table, tmp_path)
    assert python_rows == 2
    pandas.testing.assert_frame_equal(frame, plain_steps(mariadb, small_table, tmp_path / "plain.pkl")[0],
                                      check_exact=True)


def ROW_PATCH(result, packet):
    row = ORIGINAL_ROW_READER(result, packet)
    return (row[0] * 10,) + row[1:] if row and type(row[0]) is int else row


ORIGINAL_ROW_READER = pymysql.connections.MySQLResult._read_row_from_packet


def test_patched_converter_is_seen(mariadb, small_table, tmp_path, monkeypatch):
    monkeypatch.setitem(pymysql.converters.conversions, FIELD_TYPE.LONG, shifted)
    frame, python_rows = load(mariadb, small_table, tmp_path)
    assert list(frame["id"]) == [1001, 1002]
    assert python_rows == 2


def test_connection_goes_back_to_the_pool_as_it_came_and_works(mariadb, small_table, tmp_path):
    states = []

    def probe(connection, name):
        dbapi = connection.connection.dbapi_connection
        states.append((dbapi, "_read_query_result" in vars(dbapi)))
        return None

    spy = SpyingPandas(probe)
    haul = make_haul(mariadb, small_table, tmp_path)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(tablehaul, "pd", spy)
        with haul.engine.connect() as connection:
            before = dict(vars(connection.connection.dbapi_connection))
        haul.prepare_data()
    ((dbapi, laid),) = states
    assert laid  # the row road was laid while the table was read
    assert dict(vars(dbapi)).keys() == before.keys()
    # Back in the pool, with nothing left unread: the next query on it works.
    assert haul.engine.pool.checkedin() == 2 and dbapi.open
    assert fetch_rows(dbapi, "SELECT 41 + 1, 'x'") == ((42, "x"),)
    assert type(dbapi)._read_query_result is pymysql.connections.Connection._read_query_result
    haul.engine.dispose()


def test_unbuffered_and_other_cursors_are_read_by_pymysql_itself(mariadb, small_table, tmp_path):
    def probe(connection, name):
        dbapi = connection.connection.dbapi_connection
        with counting_pymysql_rows() as python_rows:
            with dbapi.cursor(pymysql.cursors.SSCursor) as cursor:
                cursor.execute("SELECT * FROM t")
                streamed = cursor.fetchall()
        return streamed, len(python_rows)

    spy = SpyingPandas(probe)
    haul = make_haul(mariadb, small_table, tmp_path)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(tablehaul, "pd", spy)
        haul.prepare_data()
    haul.engine.dispose()
    ((streamed, python_rows),) = spy.seen
    assert python_rows == 2
    assert typed(streamed) == typed(pymysql_rows(mariadb, small_table, "SELECT * FROM t"))


# --- errors as PyMySQL raises them ---------------------------------------------------

FAULT_MARK = b"/*fault*/"


class FaultyLink:
    """A loopback relay to the server that, for the one query holding FAULT_MARK,
    replaces the chosen row packet of the answer by `fault(header, payload)`:
    the bytes to send instead, or None to cut the link there."""

    def __init__(self, server, fault, row):
        self.server, self.fault, self.row = server, fault, row
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sockets = [self.listener]
        self.armed = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        for sock in self.sockets:
            # shutdown first: a close alone leaves a relay thread's recv, and the link, open.
            with contextlib.suppress(OSError):
                sock.shutdown(socket.SHUT_RDWR)
            sock.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection((self.server.host, self.server.port))
            self.sockets += [client, upstream]
            threading.Thread(target=self._requests, args=(client, upstream), daemon=True).start()
            threading.Thread(target=self._answers, args=(upstream, client), daemon=True).start()

    def _requests(self, client, upstream):
        with contextlib.suppress(OSError):
            while data := client.recv(65536):
                if FAULT_MARK in data:
                    self.armed.set()
                upstream.sendall(data)

    def _answers(self, upstream, client):
        buffer = b""
        packets = 0  # of the armed answer: column count, columns, EOF, then the rows
        columns = None
        with contextlib.suppress(OSError):
            while data := upstream.recv(65536):
                if not self.armed.is_set():
                    client.sendall(data)
                    continue
                buffer += data
                out = b""
                while len(buffer) >= 4 and len(buffer) >= 4 + int.from_bytes(buffer[:3], "little"):
                    size = int.from_bytes(buffer[:3], "little")
                    header, payload, buffer = buffer[:4], buffer[4:4 + size], buffer[4 + size:]
                    if columns is None:
                        columns = payload[0]
                    if packets == columns + 2 + self.row:
                        replaced = self.fault(header, payload)
                        if replaced is None:
                            client.sendall(out + header + payload[: len(payload) // 2])
                            client.shutdown(socket.SHUT_RDWR)
                            client.close()
                            return
                        out += replaced
                        self.armed.clear()
                        client.sendall(out + buffer)
                        out, buffer = b"", b""
                        break
                    out += header + payload
                    packets += 1
                client.sendall(out)


def packet(header, payload):
    return len(payload).to_bytes(3, "little") + header[3:4] + payload


FAULTS = {
    "lost mid-row": lambda h, p: None,
    "error packet": lambda h, p: packet(h, b"\xff" + (1317).to_bytes(2, "little") + b"#70100Query execution was interrupted"),
    "length past the packet": lambda h, p: packet(h, b"\xfa" + p[1:]),
    "short length code": lambda h, p: packet(h, b"\x01" + p[1:2] + b"\xfd\x01"),
    "long length code": lambda h, p: packet(h, b"\xfe" + bytes(8) + p),
    "empty packet": lambda h, p: packet(h, b""),
    "wrong sequence": lambda h, p: h[:3] + bytes([(h[3] + 5) % 256]) + p,
    "sequence zero": lambda h, p: h[:3] + b"\x00" + p,
    "bad utf-8": lambda h, p: packet(h, p[:1 + p[0]] + b"\x02\xc3\x28" + p[2 + p[0] + p[1 + p[0]]:]),
    "bad date": lambda h, p: packet(h, p[:2 + p[0] + p[1 + p[0]]] + b"\x0a2020-13-45"),
    "fewer fields": lambda h, p: packet(h, p[:1 + p[0]]),
    "null code 255": lambda h, p: packet(h, b"\xff" + p[1 + p[0]:]),
}

FAULT_QUERY = "SELECT /*fault*/ id, note, day FROM t ORDER BY id"


def fault_outcome(conn):
    """What a faulty answer leaves: the rows or the exception (type, args), the connection's
    state, and the outcome of a query after it. Every exception is compared, BaseExceptions too."""
    result = outcome(lambda: typed(fetch_rows(conn, FAULT_QUERY)), catch=BaseException, describe=type_and_args)
    state = (conn._sock is None, conn._rfile is None, conn._next_seq_id, conn._result is None)
    after = None
    if conn.open:
        after = outcome(fetch_rows, conn, "SELECT 6 * 7", catch=BaseException, describe=type_and_args)
    return result, state, after


@pytest.fixture
def fault_table(mariadb, fresh_database):
    mariadb.execute("CREATE TABLE t (id INT, note VARCHAR(40), day DATE)", database=fresh_database)
    mariadb.execute("INSERT INTO t SELECT seq, CONCAT('note ', seq), '2024-01-01' + INTERVAL seq DAY "
                    "FROM seq_1_to_300", database=fresh_database)
    return fresh_database


@pytest.mark.parametrize("fault", FAULTS, ids=list(FAULTS))
@pytest.mark.parametrize("row", [0, 137])
def test_faulty_answer_fails_as_pymysql_fails(fault, row, mariadb, fault_table, tmp_path):
    outcomes = {}
    for road in ("plain", "native"):
        link = FaultyLink(mariadb, FAULTS[fault], row)
        try:
            if road == "plain":
                conn = pymysql.connect(host="127.0.0.1", port=link.port, user=mariadb.user,
                                       password=mariadb.password, database=fault_table, charset="utf8mb4")
                outcomes[road] = fault_outcome(conn)
                conn.close() if conn.open else None
            else:
                used = []

                def probe(connection, name):
                    used.append(connection.connection.dbapi_connection)
                    return fault_outcome(used[-1])

                spy = SpyingPandas(probe)
                haul = Haul(mariadb.user, mariadb.password, f"127.0.0.1:{link.port}", fault_table,
                            cache_path=str(tmp_path), cache_file="cache.pkl")
                haul.connect()
                with pytest.MonkeyPatch.context() as patch:
                    patch.setattr(tablehaul, "pd", spy)
                    with contextlib.suppress(Exception):
                        haul.prepare_data()
                haul.engine.dispose()
                outcomes[road] = spy.seen[0]
                # However the read ended, the row road is taken off the connection again.
                assert "_read_query_result" not in vars(used[0])
        finally:
            link.close()
    assert outcomes["native"] == outcomes["plain"]
    assert outcomes["plain"][0].raised is not None or fault in ("bad date", "fewer fields", "null code 255")


def test_server_error_mid_result_and_server_killed_mid_table(mariadb, fresh_database, tmp_path):
    mariadb.execute("CREATE TABLE t (id INT)", database=fresh_database)
    mariadb.execute("INSERT INTO t SELECT seq FROM seq_1_to_2000", database=fresh_database)
    # The server's own error after rows were sent: a subquery that gives two rows at id 1500.
    sql = "SELECT id, IF(id = 1500, (SELECT 1 UNION SELECT 2), id) FROM t ORDER BY id"

    def run(conn):
        try:
            rows = fetch_rows(conn, sql)
            return ("rows", len(rows))
        except pymysql.MySQLError as error:
            return type(error), error.args, conn.open, fetch_rows(conn, "SELECT 1")

    plain = pymysql.connect(host=mariadb.host, port=mariadb.port, user=mariadb.user, password=mariadb.password,
                            database=fresh_database, charset="utf8mb4")
    expected = run(plain)
    plain.close()
    spy = SpyingPandas(lambda connection, name: run(connection.connection.dbapi_connection))
    haul = make_haul(mariadb, fresh_database, tmp_path)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(tablehaul, "pd", spy)
        haul.prepare_data()
    haul.engine.dispose()
    assert spy.seen == [expected]
    assert expected[0] is pymysql.err.OperationalError and expected[1][0] == 1242


def test_server_process_killed_mid_table(tmp_path):
    outcomes = []
    for road in ("plain", "native"):
        server = private_mariadb.PrivateMariaDB()
        try:
            server.create_database("k")
            server.execute("CREATE TABLE t (id INT, pad VARCHAR(200))", database="k")
            server.execute("INSERT INTO t SELECT seq, REPEAT('p', 200) FROM seq_1_to_300000", database="k")

            def killing_fetch(conn):
                with conn.cursor() as cursor:
                    cursor.execute("SELECT SLEEP(0)")  # the connection is up; now the big read
                    timer = threading.Timer(0.15, os.kill, (server.pid, signal.SIGKILL))
                    timer.start()
                    try:
                        cursor.execute("SELECT id, pad, SLEEP(IF(id % 50000 = 0, 0.1, 0)) FROM t")
                        return ("rows", cursor.rowcount)
                    except pymysql.MySQLError as error:
                        return type(error), error.args, conn.open
                    finally:
                        timer.join()

            if road == "plain":
                conn = pymysql.connect(host=server.host, port=server.port, user=server.user,
                                       password=server.password, database="k", charset="utf8mb4")
                outcomes.append(killing_fetch(conn))
            else:
                spy = SpyingPandas(lambda connection, name: killing_fetch(connection.connection.dbapi_connection))
                haul = make_haul(server, "k", tmp_path)
                with pytest.MonkeyPatch.context() as patch:
                    patch.setattr(tablehaul, "pd", spy)
                    with contextlib.suppress(Exception):
                        haul.prepare_data()
                outcomes.append(spy.seen[0])
        finally:
            server.stop()
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][0] is pymysql.err.OperationalError and outcomes[0][1][0] == 2013


# --- the file code, read once before the load reads --------------------------------

# A child program: the loaders of PyMySQL's three modules count (or fail) their
# get_code calls, pandas notes each table read, then two loads in one process.
EARLY_FILE_CODE = """
import sys

import pandas as pd
import pymysql.connections
import pymysql.converters
import pymysql.protocol
from veltrane import tablehaul

host, user, password, database, folder, fault = sys.argv[1:]
events = []


def noting(get_code):
    def get_code_noted(fullname):
        events.append("get_code " + fullname)
        if fault == "raising":
            raise OSError("no file code")
        return get_code(fullname)
    return get_code_noted


for name in ("pymysql.connections", "pymysql.protocol", "pymysql.converters"):
    loader = sys.modules[name].__loader__
    loader.get_code = noting(loader.get_code)


class NotingPandas:
    def __getattr__(self, name):
        return getattr(pd, name)

    def read_sql_table(self, table_name, connection):
        events.append("read " + table_name)
        # The table's rows over the connection being read, counting those PyMySQL decodes in Python.
        python_rows.clear()
        with connection.connection.dbapi_connection.cursor() as cursor:
            cursor.execute(f"SELECT * FROM `{table_name}`")
            rows = cursor.fetchall()
        events.append(f"{len(python_rows)} of {len(rows)} rows decoded in Python")
        return pd.read_sql_table(table_name, connection)


tablehaul.pd = NotingPandas()
python_rows = []
monitoring = sys.monitoring
monitoring.use_tool_id(monitoring.PROFILER_ID, "row count")
monitoring.register_callback(monitoring.PROFILER_ID, monitoring.events.PY_START,
                             lambda code, offset: python_rows.append(1))
monitoring.set_local_events(monitoring.PROFILER_ID, pymysql.connections.MySQLResult._read_row_from_packet.__code__,
                            monitoring.events.PY_START)


@case("loads")
def loads():
    for n in (1, 2):
        haul = tablehaul.MySQLDatabaseTableHaul(user, password, host, database, cache_path=folder,
                                                cache_file=f"{n}.pkl")
        haul.connect()
        haul.prepare_data()
        haul.engine.dispose()
        events.append("loaded")
    return events
"""

@pytest.mark.parametrize("fault", ["none", "raising"])
def test_file_code_is_compiled_by_the_kit_never_by_the_modules_loader(fault, mariadb, small_table, tmp_path):
    # The steps never call a loader's get_code, so the gate does not either, whatever it would do.
    expected = ["read t", "0 of 2 rows decoded in Python", "loaded", "read t", "0 of 2 rows decoded in Python", "loaded"]
    from conftest import Child

    args = [f"{mariadb.host}:{mariadb.port}", mariadb.user, mariadb.password, small_table, str(tmp_path), fault]
    child = Child(f"import sys\nsys.argv[1:] = {json.dumps(args)}\n" + EARLY_FILE_CODE, tmp_path)
    assert child["loads"] == {"returned": expected}
    plain = tmp_path / "plain.pkl"
    plain_steps(mariadb, small_table, plain)
    for n in (1, 2):
        assert (tmp_path / f"{n}.pkl").read_bytes() == plain.read_bytes()


# --- under tracing -------------------------------------------------------------------

# One load with the row road, one with it closed (an unseen release), each under the
# tracer named, in a fresh interpreter: the rows PyMySQL decoded in Python while
# read_sql_table ran, the spans
# recorded (name and attributes), and the class of the connection SQLAlchemy held.
TRACED_LOADS = """
import sys

import pymysql
import pymysql.connections

host, user, password, database, folder, tracer = sys.argv[1:]
recorded = []

if tracer == "opentelemetry":
    from opentelemetry.instrumentation.pymysql import PyMySQLInstrumentor
    from opentelemetry.instrumentation.sqlalchemy import SQLAlchemyInstrumentor
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    # Before the kit is imported, as a traced program starts: the kit's create_engine is the traced one.
    PyMySQLInstrumentor().instrument(tracer_provider=provider)
    # It declares SQLAlchemy < 2.1 but works with 2.1 as with 2.0: its dependency check is skipped.
    SQLAlchemyInstrumentor().instrument(tracer_provider=provider, skip_dep_check=True)

    def spans():
        found = [[s.name, sorted((k, str(v)) for k, v in s.attributes.items())] for s in exporter.get_finished_spans()]
        exporter.clear()
        return found
elif tracer == "ddtrace":
    from ddtrace import patch
    from ddtrace.trace import TraceFilter, tracer as dd_tracer

    class Recorder(TraceFilter):
        def process_trace(self, trace):
            for s in trace:
                # Ids and the trace's start time differ from one trace to the next.
                tags = {k: v for k, v in s.get_tags().items() if k not in ("_dd.p.tid", "runtime-id")}
                recorded.append([s.name, s.resource, s.service, sorted(tags.items()),
                                 sorted((k, v) for k, v in s.get_metrics().items() if k != "process_id")])
            return None

    dd_tracer.configure(trace_processors=[Recorder()])
    patch(pymysql=True)

    def spans():
        found = list(recorded)
        recorded.clear()
        return found
elif tracer == "sentry":
    import sentry_sdk
    from sentry_sdk.integrations.sqlalchemy import SqlalchemyIntegration
    from sentry_sdk.transport import Transport

    class Recording(Transport):
        def capture_envelope(self, envelope):
            event = envelope.get_transaction_event()
            if event is not None:
                for s in event.get("spans", []):
                    data = {k: v for k, v in s.get("data", {}).items() if not k.startswith("thread.")}
                    recorded.append([s.get("op"), s.get("description"), sorted(data.items())])

    sentry_sdk.init(dsn="https://public@sentry.invalid/1", transport=Recording, traces_sample_rate=1.0,
                    default_integrations=False, integrations=[SqlalchemyIntegration()],
                    enable_db_query_source=False)

    def spans():
        sentry_sdk.flush()
        found = list(recorded)
        recorded.clear()
        return found

from veltrane import tablehaul

python_rows = []
monitoring = sys.monitoring
monitoring.use_tool_id(monitoring.PROFILER_ID, "row count")
monitoring.register_callback(monitoring.PROFILER_ID, monitoring.events.PY_START,
                             lambda code, offset: python_rows.append(1))
monitoring.set_local_events(monitoring.PROFILER_ID, pymysql.connections.MySQLResult._read_row_from_packet.__code__,
                            monitoring.events.PY_START)


# pandas whose read_sql_table counts the rows PyMySQL decodes in Python inside it.
class CountingPandas:
    def __init__(self):
        self.inside = 0

    def __getattr__(self, name):
        return getattr(pandas, name)

    def read_sql_table(self, table_name, connection):
        before = len(python_rows)
        try:
            return pandas.read_sql_table(table_name, connection)
        finally:
            self.inside += len(python_rows) - before


import pandas

counting = tablehaul.pd = CountingPandas()


def load(name):
    counting.inside = 0
    haul = tablehaul.MySQLDatabaseTableHaul(user, password, host, database, cache_path=folder,
                                            cache_file=name + ".pkl")
    haul.connect()
    spans()
    python_rows.clear()
    if tracer == "sentry":
        with sentry_sdk.start_transaction(name="load"):
            haul.prepare_data()
    else:
        haul.prepare_data()
    outcome = {"python_rows": counting.inside, "spans": spans()}
    with haul.engine.connect() as connection:
        dbapi = connection.connection.dbapi_connection
        outcome["connection"] = type(dbapi).__module__ + "." + type(dbapi).__qualname__
    haul.engine.dispose()
    return outcome


@case("road")
def road():
    return load("road")


@case("plain")
def plain():
    pymysql.VERSION = (9, 9, 9, "final")
    return load("plain")
"""


@pytest.mark.parametrize("tracer, connection_class", [
    # wrapt ObjectProxy subclasses around the connection (and SQLAlchemy's events).
    ("opentelemetry", "opentelemetry.instrumentation.dbapi.TracedConnectionProxy"),
    ("ddtrace", "ddtrace.contrib.dbapi.TracedConnection"),
    # SQLAlchemy's events alone: the connection is PyMySQL's own.
    ("sentry", "pymysql.connections.Connection"),
])
def test_traced_loads_take_the_road_with_the_same_frames_cache_and_spans(tracer, connection_class, mariadb,
                                                                         small_table, tmp_path):
    from conftest import Child

    args = [f"{mariadb.host}:{mariadb.port}", mariadb.user, mariadb.password, small_table, str(tmp_path), tracer]
    env = dict(os.environ, DD_TRACE_AGENT_URL="http://127.0.0.1:9", DD_INSTRUMENTATION_TELEMETRY_ENABLED="false",
               DD_REMOTE_CONFIGURATION_ENABLED="false", DD_TRACE_STARTUP_LOGS="false")
    child = Child(f"import sys\nsys.argv[1:] = {json.dumps(args)}\n" + TRACED_LOADS, tmp_path, env=env)
    road, plain = child["road"]["returned"], child["plain"]["returned"]
    assert road["connection"] == plain["connection"] == connection_class
    # Inside the table's read, PyMySQL's Python code decoded no row on the road, its two rows and more off it.
    assert road["python_rows"] == 0 and plain["python_rows"] >= 2
    assert road["spans"] and road["spans"] == plain["spans"]
    assert any("SELECT" in json.dumps(span) for span in road["spans"])
    by_hand = tmp_path / "by_hand.pkl"
    plain_steps(mariadb, small_table, by_hand)
    assert (tmp_path / "road.pkl").read_bytes() == (tmp_path / "plain.pkl").read_bytes() == by_hand.read_bytes()


class ForwardingProxy:
    """A proxy in plain Python: __wrapped__ is a property, every other attribute forwarded."""

    def __init__(self, wrapped):
        object.__setattr__(self, "_wrapped", wrapped)

    __wrapped__ = property(lambda self: self._wrapped)

    def __getattr__(self, name):
        return getattr(self._wrapped, name)


def proxy_of(kind):
    """A function from a new Connection to the proxy SQLAlchemy is given in its place."""
    import wrapt

    class Transparent(wrapt.ObjectProxy):
        def cursor(self, *args, **kwargs):
            return self.__wrapped__.cursor(*args, **kwargs)

    class Querying(wrapt.ObjectProxy):
        def query(self, sql, unbuffered=False):
            return self.__wrapped__.query(sql, unbuffered)

    def shadowing(conn):
        proxy = wrapt.ObjectProxy(conn)
        proxy.__self_setattr__("_read_packet", conn._read_packet)
        return proxy

    return {"transparent": Transparent, "class-overrides-query": Querying, "instance-shadows": shadowing,
            "python-proxy": ForwardingProxy}[kind]


@pytest.mark.parametrize("kind, road", [
    ("transparent", True),
    # A reading method of its own, on the proxy's class or the proxy itself.
    ("class-overrides-query", False), ("instance-shadows", False),
    # __wrapped__ read by Python code of the proxy's.
    ("python-proxy", False),
    # Around a Connection that is not exactly PyMySQL's.
    ("wraps-a-subclass", False),
])
def test_a_proxy_of_the_connection_takes_the_road_only_when_it_adds_nothing(kind, road, mariadb, small_table,
                                                                          tmp_path, monkeypatch):
    connect = pymysql.connect
    if kind == "wraps-a-subclass":
        import wrapt

        subclass = type("Connection", (pymysql.connections.Connection,), {})
        monkeypatch.setattr(pymysql, "connect", lambda *args, **kwargs: wrapt.ObjectProxy(subclass(*args, **kwargs)))
    else:
        wrap = proxy_of(kind)
        monkeypatch.setattr(pymysql, "connect", lambda *args, **kwargs: wrap(connect(*args, **kwargs)))
    frame, python_rows = load(mariadb, small_table, tmp_path)
    assert python_rows == (0 if road else 2)
    expected = plain_steps(mariadb, small_table, tmp_path / "plain.pkl")[0]
    pandas.testing.assert_frame_equal(frame, expected, check_exact=True)


# --- changes the gate sees -------------------------------------------------------------

# One change to PyMySQL, made in a fresh interpreter (it stays for the process), then
# prepare_data and the plain steps on an engine of their own: the cache bytes of
# each, or what each raised, and the rows PyMySQL decoded in Python during each.
GATE_CHANGE = """
import builtins
import pickle
import sys

import pymysql.connections
import pymysql.converters
import pymysql.protocol
import sqlalchemy

tests, host, port, user, password, database, folder, change = sys.argv[1:]
after_load = []
sys.path.insert(0, tests)
from oracle import prepare_data_steps
from veltrane import tablehaul

connections, converters, protocol = pymysql.connections, pymysql.converters, pymysql.protocol
Connection, MySQLResult, MysqlPacket = connections.Connection, connections.MySQLResult, protocol.MysqlPacket


def shout(data):
    # Only the table's texts: the queries of the connect and the schema read as before.
    return data.upper() if data is not None and data.startswith((b"alpha", b"n1")) else data


class UpperPacket(MysqlPacket):
    def read_length_coded_string(self):
        return shout(super().read_length_coded_string())


class NeverMatching:
    # What the gate once took for the pattern: the same .pattern and .flags.
    def __init__(self, real):
        self.pattern, self.flags = real.pattern, real.flags

    def match(self, text):
        return None


def shouted_row(row):
    return builtins.tuple(shout(item.encode()).decode() if type(item) is str else item for item in row)


def result_getattribute(self, name):
    value = object.__getattribute__(self, name)
    if name == "_read_row_from_packet":
        return lambda packet: shouted_row(value(packet))
    return value


def packet_getattribute(self, name):
    value = object.__getattribute__(self, name)
    if name == "read_length_coded_string":
        return lambda: shout(value())
    return value


def connection_getattribute(self, name):
    value = object.__getattribute__(self, name)
    if name == "_read_packet":
        return lambda packet_type=MysqlPacket: value(UpperPacket if packet_type is MysqlPacket else packet_type)
    return value


if change == "_read_packet defaults":
    Connection._read_packet.__defaults__ = (UpperPacket,)
elif change == "DATETIME_RE":
    converters.DATETIME_RE = NeverMatching(converters.DATETIME_RE)
elif change == "TIMEDELTA_RE":
    converters.TIMEDELTA_RE = NeverMatching(converters.TIMEDELTA_RE)
elif change == "MySQLResult.__getattribute__":
    MySQLResult.__getattribute__ = result_getattribute
elif change == "MysqlPacket.__getattribute__":
    MysqlPacket.__getattribute__ = packet_getattribute
elif change == "Connection.__getattribute__":
    Connection.__getattribute__ = connection_getattribute
elif change == "tuple in connections":
    connections.tuple = shouted_row
elif change == "len in protocol":
    # The read of a field of the table's texts fails its length check.
    protocol.len = lambda items: builtins.len(items) + (type(items) is bytes and shout(items) != items)
elif change == "int in converters":
    converters.int = lambda text: builtins.int(text) + 1
elif change.endswith(" at the third refill"):
    # A socket wrapper changes what the rows are read with inside the table's result, at the third refill
    # of the reader's buffer after the table's query: PyMySQL reads the rows after that point with it.
    import socket

    what = change.removesuffix(" at the third refill")
    reader, refills, connections_changed = MySQLResult._read_row_from_packet, [], []
    readinto = socket.SocketIO.readinto

    def shouting_reader(self, packet):
        return shouted_row(reader(self, packet))

    def the_result():
        # The result being read: `self` of a frame of its class's reading, whoever reads its rows.
        frame = sys._getframe(1)
        while not isinstance(frame.f_locals.get("self"), MySQLResult):
            frame = frame.f_back
        return frame.f_locals["self"]

    def change_it():
        if what == "row reader":
            MySQLResult._read_row_from_packet = shouting_reader
            return
        result = the_result()
        if what == "result's own row reader":
            result._read_row_from_packet = lambda packet: shouting_reader(result, packet)
        elif what == "a converter":
            result.converters[1] = ("utf8", lambda text: text.upper() if text.startswith("alpha") else text)
        else:
            assert what == "connection's own packet reader"
            conn = result.connection
            conn._read_packet = lambda packet_type=MysqlPacket: Connection._read_packet(conn, UpperPacket)
            connections_changed.append(conn)

    def counting_readinto(self, buffer):
        if refills:
            refills[0] += 1
            if refills[0] == 3:
                change_it()
        return readinto(self, buffer)

    def arm(conn, cursor, statement, *rest):
        if "FROM t" in statement:
            refills[:] = [0]

    def undo():
        MySQLResult._read_row_from_packet = reader
        refills.clear()
        for conn in connections_changed:
            del conn._read_packet
        connections_changed.clear()

    socket.SocketIO.readinto = counting_readinto
    sqlalchemy.event.listen(sqlalchemy.engine.Engine, "before_cursor_execute", arm)
    after_load.append(undo)
elif change == "packet reader inside the converter of a zero date":
    # A monitoring callback run as convert_datetime starts on the zero date (Python code inside a row,
    # not at a refill) rebinds the packet reader: PyMySQL reads the packets after that row with the new one.
    packet_reader = Connection._read_packet

    def on_start(code, offset):
        if sys._getframe(1).f_locals["obj"].startswith("0000"):
            Connection._read_packet = lambda self, packet_type=MysqlPacket: packet_reader(self, UpperPacket)

    def undo():
        Connection._read_packet = packet_reader

    sys.monitoring.use_tool_id(sys.monitoring.DEBUGGER_ID, "patch at a zero date")
    sys.monitoring.register_callback(sys.monitoring.DEBUGGER_ID, sys.monitoring.events.PY_START, on_start)
    sys.monitoring.set_local_events(sys.monitoring.DEBUGGER_ID, converters.convert_datetime.__code__,
                                    sys.monitoring.events.PY_START)
    after_load.append(undo)
elif change == "every dict watcher slot taken":
    import ctypes

    DictCallback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
    ctypes.pythonapi.PyDict_AddWatcher.argtypes = [DictCallback]
    dict_callback = DictCallback(lambda *args: 0)
    while True:
        try:
            ctypes.pythonapi.PyDict_AddWatcher(dict_callback)
        except (RuntimeError, ValueError):
            break
else:
    assert change == "none"

python_rows = []
monitoring = sys.monitoring
monitoring.use_tool_id(monitoring.PROFILER_ID, "row count")
monitoring.register_callback(monitoring.PROFILER_ID, monitoring.events.PY_START,
                             lambda code, offset: python_rows.append(1))
monitoring.set_local_events(monitoring.PROFILER_ID, MySQLResult._read_row_from_packet.__code__,
                            monitoring.events.PY_START)


def cache_of(load, name):
    try:
        load(f"{folder}/{name}")
        with open(f"{folder}/{name}", "rb") as file:
            data = file.read()
        return {"frame": repr(pickle.loads(data)[0].to_dict("list")), "bytes": data.hex()}
    except Exception as error:
        return {"raised": type(error).__name__, "message": str(error)}
    finally:
        for undo in after_load:
            undo()


def kit(path):
    folder, file = path.rsplit("/", 1)
    haul = tablehaul.MySQLDatabaseTableHaul(user, password, f"{host}:{port}", database, cache_path=folder,
                                            cache_file=file)
    haul.connect()
    try:
        haul.prepare_data()
    finally:
        haul.engine.dispose()


def steps(path):
    url = sqlalchemy.engine.URL.create("mysql+pymysql", username=user, password=password, host=host,
                                       port=int(port), database=database)
    engine = sqlalchemy.create_engine(url)
    try:
        prepare_data_steps(engine, path)
    finally:
        engine.dispose()


@case("loads")
def loads():
    road = cache_of(kit, "kit.pkl")
    road["python rows"] = len(python_rows)
    python_rows.clear()
    plain = cache_of(steps, "plain.pkl")
    plain["python rows"] = len(python_rows)
    return {"road": road, "plain": plain}
"""


@pytest.fixture
def every_changed_column(mariadb, fresh_database):
    mariadb.execute("CREATE TABLE t (id INT, at DATETIME, span TIME(2), note VARCHAR(10))", database=fresh_database)
    mariadb.execute("INSERT INTO t VALUES (1, '2024-02-29 10:00:00', '-00:00:07.25', 'alpha'), (2, NULL, NULL, 'n1')",
                    database=fresh_database)
    return fresh_database


@pytest.mark.parametrize("change", [
    # The packet class _read_packet makes by default (the row reader calls it with none).
    "_read_packet defaults",
    # Objects of the same .pattern and .flags that are no compiled pattern.
    "DATETIME_RE", "TIMEDELTA_RE",
    # A class-level attribute hook on each class the rows pass through.
    "MySQLResult.__getattribute__", "MysqlPacket.__getattribute__", "Connection.__getattribute__",
    # A module global in place of a built-in the relied-on code names, in each module.
    "tuple in connections", "len in protocol", "int in converters",
    # No watcher to see a change made inside a result: PyMySQL reads every row.
    "every dict watcher slot taken",
])
def test_a_change_pymysql_sees_is_seen_by_prepare_data(change, mariadb, every_changed_column, tmp_path):
    from conftest import Child

    args = [os.path.dirname(__file__), mariadb.host, str(mariadb.port), mariadb.user, mariadb.password,
            every_changed_column, str(tmp_path), change]
    outcome = Child(f"import sys\nsys.argv[1:] = {json.dumps(args)}\n" + GATE_CHANGE, tmp_path)["loads"]
    assert "returned" in outcome, outcome
    outcome = outcome["returned"]
    # The same bytes, or the same error, and every row read by PyMySQL's own code, as in the steps.
    assert outcome["road"] == outcome["plain"]


def test_unchanged_pymysql_is_read_on_the_row_road_in_a_child(mariadb, every_changed_column, tmp_path):
    # The table above with nothing changed: the row road reads it, to the same bytes.
    from conftest import Child

    args = [os.path.dirname(__file__), mariadb.host, str(mariadb.port), mariadb.user, mariadb.password,
            every_changed_column, str(tmp_path), "none"]
    outcome = Child(f"import sys\nsys.argv[1:] = {json.dumps(args)}\n" + GATE_CHANGE, tmp_path)["loads"]["returned"]
    road, plain = outcome["road"], outcome["plain"]
    # The table's rows were read natively: PyMySQL decoded only the schema queries' rows in Python.
    assert road.pop("python rows") < plain.pop("python rows")
    assert road == plain and "bytes" in plain


@pytest.fixture
def long_table(mariadb, fresh_database):
    mariadb.execute("CREATE TABLE t (id INT, note VARCHAR(20))", database=fresh_database)
    values = ", ".join(f"({i}, 'alpha{i}')" for i in range(20000))
    mariadb.execute(f"INSERT INTO t VALUES {values}", database=fresh_database)
    return fresh_database


@pytest.mark.parametrize("what", [
    # The result class's row reader (its dict, which the layer's change counter watches).
    "row reader",
    # What the result's own dict holds, counted apart for the one read: a row reader, then its converters
    # list, changed in place, which no watcher sees.
    "result's own row reader", "a converter",
    # The connection's own dict: the packet reader the loop calls.
    "connection's own packet reader",
])
def test_a_change_made_inside_a_result_applies_from_the_next_row_as_in_pymysql(what, mariadb, long_table, tmp_path):
    # Python code runs inside the row loop where the reader's buffer is refilled; what it changes there
    # applies to the rows read after it, as PyMySQL's loop applies it, and the road reads those before.
    from conftest import Child

    args = [os.path.dirname(__file__), mariadb.host, str(mariadb.port), mariadb.user, mariadb.password,
            long_table, str(tmp_path), f"{what} at the third refill"]
    outcome = Child(f"import sys\nsys.argv[1:] = {json.dumps(args)}\n" + GATE_CHANGE, tmp_path)["loads"]
    assert "returned" in outcome, outcome
    road, plain = outcome["returned"]["road"], outcome["returned"]["plain"]
    # The road read the first rows natively, PyMySQL's reader (patched) the rest.
    assert road.pop("python rows") < plain.pop("python rows")
    assert road == plain and "frame" in plain
    shouted = plain["frame"].count("'ALPHA")
    assert 0 < shouted < 20000 and shouted + plain["frame"].count("'alpha") == 20000


@pytest.fixture
def long_table_with_a_zero_date(mariadb, fresh_database):
    mariadb.execute("CREATE TABLE t (id INT, at DATETIME, note VARCHAR(20))", database=fresh_database)
    conn = mariadb.admin_connection(fresh_database)
    try:
        with conn.cursor() as cursor:
            cursor.execute("SET SESSION sql_mode = ''")
            at = lambda i: "0000-00-00 00:00:00" if i == 5000 else "2024-01-01 00:00:00"
            cursor.execute("INSERT INTO t VALUES " + ", ".join(f"({i}, '{at(i)}', 'alpha{i}')" for i in range(20000)))
        conn.commit()
    finally:
        conn.close()
    return fresh_database


def test_a_change_made_by_python_code_inside_a_row_applies_from_the_next_row(mariadb, long_table_with_a_zero_date,
                                                                            tmp_path):
    from conftest import Child

    args = [os.path.dirname(__file__), mariadb.host, str(mariadb.port), mariadb.user, mariadb.password,
            long_table_with_a_zero_date, str(tmp_path), "packet reader inside the converter of a zero date"]
    outcome = Child(f"import sys\nsys.argv[1:] = {json.dumps(args)}\n" + GATE_CHANGE, tmp_path)["loads"]
    assert "returned" in outcome, outcome
    road, plain = outcome["returned"]["road"], outcome["returned"]["plain"]
    assert road.pop("python rows") < plain.pop("python rows")
    assert road == plain and "frame" in plain
    # Every row after the zero date's, and none before, read from the new reader's packets.
    assert plain["frame"].count("'ALPHA") == 20000 - 5001
