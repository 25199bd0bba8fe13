"""The column road of prepare_data: each table's frame, dtypes, block layout and
pickled bytes exactly those of read_sql_table by hand, with neither pandas'
row-to-column conversion nor PyMySQL's row reading run for a table the road
takes; anything the road does not reproduce reads as before."""

import contextlib
import pickle
import sys

import pandas as pd
import pandas._libs.lib
import pandas.io.sql
import pandas.testing
import pymysql.connections
import pytest
import sqlalchemy
import sqlalchemy.dialects.mysql

from oracle import prepare_data_steps
from veltrane import tablehaul

Haul = tablehaul.MySQLDatabaseTableHaul
WATCHED = {
    "convert": pandas.io.sql._convert_arrays_to_dataframe.__code__,
    "rows": pymysql.connections.MySQLResult._read_row_from_packet.__code__,
}


@contextlib.contextmanager
def counting_calls():
    """How often pandas' conversion and PyMySQL's row reading start (sys.monitoring: nothing patched)."""
    monitoring = sys.monitoring
    tool = monitoring.PROFILER_ID
    monitoring.use_tool_id(tool, "column road")
    counts = {name: [] for name in WATCHED}
    by_code = {code: name for name, code in WATCHED.items()}

    def started(code, offset):
        # What was read: the result's column names, or the columns pandas converts.
        local = sys._getframe(1).f_locals
        read = [f.name for f in local["self"].fields] if "self" in local else list(local["columns"])
        counts[by_code[code]].append(tuple(read))

    try:
        monitoring.register_callback(tool, monitoring.events.PY_START, started)
        for code in WATCHED.values():
            monitoring.set_local_events(tool, code, monitoring.events.PY_START)
        yield counts
    finally:
        for code in WATCHED.values():
            monitoring.set_local_events(tool, code, 0)
        monitoring.register_callback(tool, monitoring.events.PY_START, None)
        monitoring.free_tool_id(tool)


def url_of(server, database):
    return sqlalchemy.engine.URL.create("mysql+pymysql", username=server.user, password=server.password,
                                        host=server.host, port=server.port, database=database)


def layout(df):
    return [(str(b.dtype), list(map(int, b.mgr_locs))) for b in df._mgr.blocks]


def load(server, database, folder):
    """prepare_data on a haul of its own, and the calls counted meanwhile."""
    folder.mkdir(parents=True, exist_ok=True)
    haul = Haul(server.user, server.password, f"{server.host}:{server.port}", database,
                cache_path=str(folder), cache_file="cache.pkl")
    haul.connect()
    try:
        with counting_calls() as counts:
            frames = haul.prepare_data()
    finally:
        haul.engine.dispose()
    return frames, counts, (folder / "cache.pkl").read_bytes()


def by_hand(server, database, folder):
    folder.mkdir(parents=True, exist_ok=True)
    engine = sqlalchemy.create_engine(url_of(server, database))
    try:
        frames = prepare_data_steps(engine, folder / "cache.pkl")
    finally:
        engine.dispose()
    return frames, (folder / "cache.pkl").read_bytes()


def compare(server, database, tmp_path):
    """prepare_data against read_sql_table by hand; the calls of the slow steps the kit made."""
    frames, counts, cache = load(server, database, tmp_path / "kit")
    expected, expected_cache = by_hand(server, database, tmp_path / "hand")
    assert len(frames) == len(expected)
    for got, want in zip(frames, expected):
        pandas.testing.assert_frame_equal(got, want, check_exact=True)
        assert list(got.dtypes.astype(str)) == list(want.dtypes.astype(str))
        assert layout(got) == layout(want)
        assert got.index.equals(want.index) and type(got.index) is type(want.index)
        assert pickle.dumps(got) == pickle.dumps(want)
    assert cache == expected_cache
    return counts


def taken(counts, columns):
    """No table of these column names was converted by pandas or read row by row by PyMySQL (the
    inspector's own queries, on a connection of their own, are read by PyMySQL)."""
    return not any(names in columns for calls in counts.values() for names in calls)


# --- column kinds -----------------------------------------------------------------------

# (column type, values as SQL literals); each table holds the values, then the same with NULLs.
KINDS = {
    "int": ("INT", ["1", "-2147483648", "2147483647", "0"]),
    "tinyint": ("TINYINT", ["-128", "127", "0", "5"]),
    "smallint unsigned": ("SMALLINT UNSIGNED", ["0", "65535", "7", "8"]),
    "bigint": ("BIGINT", ["-9223372036854775808", "9223372036854775807", "9007199254740993", "0"]),
    "bigint unsigned": ("BIGINT UNSIGNED", ["18446744073709551615", "9223372036854775808", "1", "0"]),
    "bigint unsigned small": ("BIGINT UNSIGNED", ["9223372036854775807", "3", "1", "0"]),
    "double": ("DOUBLE", ["1.5", "-0.0", "1e308", "3.5e-12"]),
    "float": ("FLOAT", ["1.5", "0.1", "-3.25", "1e30"]),
    "decimal": ("DECIMAL(30,10)", ["1.1", "-0.0000000001", "12345678901234567890.1234567891", "0"]),
    "datetime": ("DATETIME", ["'2020-01-02 03:04:05'", "'1000-01-01 00:00:00'", "'9999-12-31 23:59:59'",
                              "'1969-12-31 23:59:59'"]),
    "datetime(6)": ("DATETIME(6)", ["'2020-01-02 03:04:05.000001'", "'1970-01-01 00:00:00'",
                                    "'1600-02-29 12:00:00.5'", "'2262-04-12 00:00:00'"]),
    "timestamp": ("TIMESTAMP NULL", ["'2020-01-02 03:04:05'", "'1970-01-02 00:00:00'", "'2038-01-01 00:00:00'",
                                     "'2000-02-29 00:00:00'"]),
    "date": ("DATE", ["'2020-01-02'", "'1000-01-01'", "'9999-12-31'", "'1970-01-01'"]),
    "varchar": ("VARCHAR(40)", ["'abc'", "''", "'ünïcødé 😀'", "'x'"]),
    "text": ("TEXT", ["'a longer text'", "'b'", "''", "'é'"]),
    "char": ("CHAR(3)", ["'abc'", "'a'", "''", "'z'"]),
    "blob": ("BLOB", ["X'00ff'", "X''", "X'41'", "X'c328'"]),
    "varbinary": ("VARBINARY(10)", ["X'01'", "X'0203'", "X''", "X'ff'"]),
}


def kind_table(server, database, name, sql_type, values, nulls):
    server.execute(f"CREATE TABLE `{name}` (id INT, v {sql_type})", database=database)
    rows = [v if not nulls(i) else "NULL" for i, v in enumerate(values)]
    server.execute(f"INSERT INTO `{name}` VALUES " + ", ".join(f"({i}, {v})" for i, v in enumerate(rows)),
                   database=database)


NULLS = {
    "none": lambda i: False,
    "some": lambda i: i % 2 == 1,
    "all": lambda i: True,
}


@pytest.mark.parametrize("kind", KINDS, ids=list(KINDS))
def test_each_column_kind_takes_the_road_with_pandas_frame(kind, mariadb, fresh_database, tmp_path):
    sql_type, values = KINDS[kind]
    for nulls, pattern in NULLS.items():
        kind_table(mariadb, fresh_database, f"t_{nulls}", sql_type, values, pattern)
    mariadb.execute(f"CREATE TABLE one_row (v {sql_type})", database=fresh_database)
    mariadb.execute(f"INSERT INTO one_row VALUES ({values[0]})", database=fresh_database)
    mariadb.execute(f"CREATE TABLE empty (v {sql_type})", database=fresh_database)
    assert taken(compare(mariadb, fresh_database, tmp_path), {("id", "v"), ("v",)})


def test_mixed_table_of_every_kind(mariadb, fresh_database, tmp_path):
    columns = ", ".join(f"c{i} {sql_type}" for i, (sql_type, _) in enumerate(KINDS.values()))
    mariadb.execute(f"CREATE TABLE mixed ({columns})", database=fresh_database)
    for row in range(4):
        cells = [values[row] if (row + i) % 3 else "NULL" for i, (_, values) in enumerate(KINDS.values())]
        mariadb.execute(f"INSERT INTO mixed VALUES ({', '.join(cells)})", database=fresh_database)
    mariadb.execute("INSERT INTO mixed (c0) SELECT seq FROM seq_1_to_3000", database=fresh_database)
    assert taken(compare(mariadb, fresh_database, tmp_path), {tuple(f"c{i}" for i in range(len(KINDS)))})


# --- what the road does not hold: the row road and pandas' own conversion -----------------

@pytest.fixture
def two_tables(mariadb, fresh_database):
    """A table the road reads (`plain`) and one beside it (`other`) that the test may change."""
    mariadb.execute("CREATE TABLE plain (id INT, v DOUBLE, at DATETIME)", database=fresh_database)
    mariadb.execute("INSERT INTO plain VALUES (1, 1.5, '2020-01-01 00:00:00'), (2, NULL, NULL)",
                    database=fresh_database)
    return fresh_database


PLAIN = ("id", "v", "at")


@pytest.mark.parametrize("sql_type, value", [
    ("TIME", "'-00:00:07.25'"), ("YEAR", "2020"), ("BIT(8)", "b'1'"), ("ENUM('a','b')", "'a'"),
    ("JSON", "'{}'"), ("SET('a','b')", "'a,b'"), ("BOOLEAN", "1"),
])
def test_a_table_with_a_type_outside_the_road_reads_as_before(sql_type, value, mariadb, two_tables, tmp_path):
    mariadb.execute(f"CREATE TABLE other (id INT, w {sql_type})", database=two_tables)
    mariadb.execute(f"INSERT INTO other VALUES (1, {value}), (2, NULL)", database=two_tables)
    counts = compare(mariadb, two_tables, tmp_path)
    assert taken(counts, {PLAIN})
    # BOOLEAN is TINYINT(1), and MariaDB's JSON a LONGTEXT: on the road; the others are not.
    assert (("id", "w") in counts["convert"]) == (sql_type not in ("BOOLEAN", "JSON"))


@pytest.mark.filterwarnings("ignore:Could not infer format:UserWarning")
def test_values_a_column_cannot_hold_read_as_rows_from_there(mariadb, two_tables, tmp_path):
    # An invalid date stays text in PyMySQL: from that row on the result is read as rows.
    mariadb.execute("SET SESSION sql_mode = ''", database=two_tables)
    with mariadb.admin_connection(two_tables) as conn, conn.cursor() as cursor:
        cursor.execute("SET SESSION sql_mode = ''")
        cursor.execute("CREATE TABLE other (id INT, at DATETIME, day DATE, n BIGINT UNSIGNED, d DECIMAL(8,2))")
        cursor.execute("INSERT INTO other SELECT seq, '2020-01-01' + INTERVAL seq DAY, '2020-01-01', seq, seq / 4 "
                       "FROM seq_1_to_300")
        cursor.execute("UPDATE other SET at = '0000-00-00 00:00:00', day = '0000-00-00' WHERE id = 150")
        conn.commit()
    counts = compare(mariadb, two_tables, tmp_path)
    assert taken(counts, {PLAIN})
    assert ("id", "at", "day", "n", "d") in counts["convert"]


GATE_CHANGES = {
    # pandas' functions the road's steps stand in for, each replaced by a wrapper that does the same.
    "read_sql_table": lambda mp: wrap(mp, pandas.io.sql, "read_sql_table", also=pd),
    "SQLDatabase.read_table": lambda mp: wrap(mp, pandas.io.sql.SQLDatabase, "read_table"),
    "SQLTable.read": lambda mp: wrap(mp, pandas.io.sql.SQLTable, "read"),
    "_convert_arrays_to_dataframe": lambda mp: wrap(mp, pandas.io.sql, "_convert_arrays_to_dataframe"),
    "convert_object_array": lambda mp: wrap(mp, pandas.io.sql, "convert_object_array"),
    "maybe_convert_objects": lambda mp: wrap(mp, pandas._libs.lib, "maybe_convert_objects"),
    # Other code under pandas.io.sql's own globals, with the file's defaults.
    "_convert_arrays_to_dataframe code": lambda mp: same_globals_wrapper(mp, "_convert_arrays_to_dataframe"),
    # The defaults read_sql_table's file gives (the same values, a new tuple of other objects).
    "read_sql_table defaults": lambda mp: mp.setattr(
        pandas.io.sql.read_sql_table, "__defaults__",
        tuple(int(v) if v is True else v for v in pandas.io.sql.read_sql_table.__defaults__)),
    "pandas release": lambda mp: mp.setattr(pd, "__version__", pd.__version__ + ".post1"),
    "numpy in pandas.io.sql": lambda mp: mp.setattr(pandas.io.sql, "np", Forwarding(pandas.io.sql.np)),
    "pd in the kit": lambda mp: mp.setattr(tablehaul, "pd", Forwarding(pd)),
    # What SQLAlchemy makes of a DOUBLE's values, changed after the gate's look at the types.
    "DOUBLE processor": lambda mp: mp.setattr(
        sqlalchemy.dialects.mysql.DOUBLE, "result_processor", lambda self, dialect, coltype: halved),
}


def halved(value):
    return None if value is None else value / 2


class Forwarding:
    def __init__(self, target):
        self.target = target

    def __getattr__(self, name):
        return getattr(self.target, name)


def same_globals_wrapper(mp, name):
    import types

    original = getattr(pandas.io.sql, name)
    scratch = {}
    exec(f"def {name}(*args):\n    return _column_road_original(*args)", scratch)
    wrapper = types.FunctionType(scratch[name].__code__, vars(pandas.io.sql), name, original.__defaults__)
    mp.setitem(vars(pandas.io.sql), "_column_road_original", original)
    mp.setattr(pandas.io.sql, name, wrapper)


def wrap(mp, owner, name, also=None):
    original = getattr(owner, name)

    def wrapper(*args, **kwargs):
        return original(*args, **kwargs)

    mp.setattr(owner, name, wrapper)
    if also is not None:
        mp.setattr(also, name, wrapper)


@pytest.mark.parametrize("change", GATE_CHANGES, ids=list(GATE_CHANGES))
def test_anything_changed_in_what_the_road_relies_on_reads_as_pandas_reads(change, mariadb, two_tables, tmp_path):
    with pytest.MonkeyPatch.context() as mp:
        GATE_CHANGES[change](mp)
        counts = compare(mariadb, two_tables, tmp_path)
    # pandas' own conversion ran for the table, with the same frame and cache bytes.
    assert PLAIN in counts["convert"]
    # Unchanged, the same table takes the road.
    assert taken(compare(mariadb, two_tables, tmp_path / "after"), {PLAIN})


def test_a_change_to_pymysqls_reading_reads_as_pymysql_reads(mariadb, two_tables, tmp_path, monkeypatch):
    import pymysql.converters

    monkeypatch.setitem(pymysql.converters.conversions, pymysql.constants.FIELD_TYPE.DOUBLE,
                        lambda text: float(text) * 2)
    counts = compare(mariadb, two_tables, tmp_path)
    assert PLAIN in counts["rows"] and PLAIN in counts["convert"]


# --- faults: the plain road's exception, the connection left as it leaves it ----------------

def read_through(server, port, database, folder, kit):
    """prepare_data (kit) or its steps by hand over `port`: the exception, and the state of the connection
    the table's SELECT went over, after the call."""
    folder.mkdir(parents=True, exist_ok=True)
    used = []

    def note(conn, cursor, statement, *rest):
        if "FROM fault_t" in statement:
            used.append(conn.connection.dbapi_connection)

    if kit:
        haul = Haul(server.user, server.password, f"127.0.0.1:{port}", database, cache_path=str(folder),
                    cache_file="cache.pkl")
        haul.connect()
        engine = haul.engine
        work = haul.prepare_data
    else:
        url = sqlalchemy.engine.URL.create("mysql+pymysql", username=server.user, password=server.password,
                                            host="127.0.0.1", port=port, database=database)
        engine = sqlalchemy.create_engine(url)
        work = lambda: prepare_data_steps(engine, folder / "cache.pkl")  # noqa: E731
    sqlalchemy.event.listen(engine, "before_cursor_execute", note)
    try:
        with counting_calls() as counts:
            try:
                frames = work()
                raised = None
            except Exception as error:
                frames, raised = None, (type(error), error.args)
        conn = used[0]
        state = (conn._sock is None, conn._rfile is None, conn._next_seq_id, conn._result is None, conn.open)
    finally:
        engine.dispose()
    if frames is not None:
        frames = [pickle.dumps(frame) for frame in frames]
    return raised, state, frames, counts


@pytest.fixture
def fault_database(mariadb, fresh_database):
    mariadb.execute("CREATE TABLE fault_t (id INT, note VARCHAR(40), day DATE)", database=fresh_database)
    mariadb.execute("INSERT INTO fault_t SELECT seq, CONCAT('note ', seq), '2024-01-01' + INTERVAL seq DAY "
                    "FROM seq_1_to_300", database=fresh_database)
    return fresh_database


def fault_link(server, fault, row):
    from test_row_road import FaultyLink

    class TableLink(FaultyLink):
        """Armed by the table read's SELECT."""

        def _requests(self, client, upstream):
            with contextlib.suppress(OSError):
                while data := client.recv(65536):
                    if b"FROM fault_t" in data:
                        self.armed.set()
                    upstream.sendall(data)

    return TableLink(server, fault, row)


def fault_names():
    from test_row_road import FAULTS

    return list(FAULTS)


# The error packet is the one KILL QUERY makes the server send mid-result (1317).
@pytest.mark.filterwarnings("ignore:Could not infer format:UserWarning")
@pytest.mark.parametrize("fault", fault_names())
@pytest.mark.parametrize("row", [0, 137])
def test_a_faulty_answer_fails_as_pandas_read_fails(fault, row, mariadb, fault_database, tmp_path):
    from test_row_road import FAULTS

    outcomes = {}
    for kit in (False, True):
        link = fault_link(mariadb, FAULTS[fault], row)
        try:
            outcomes[kit] = read_through(mariadb, link.port, fault_database, tmp_path / str(kit), kit)
        finally:
            link.close()
    assert outcomes[True][:3] == outcomes[False][:3]
    # An error from the packets' framing is raised before any row is kept.
    assert outcomes[True][0] is not None or fault in ("bad date", "fewer fields", "null code 255")


def test_the_server_killed_mid_table(tmp_path):
    import os
    import signal
    import threading

    import private_mariadb

    outcomes = []
    for kit in (False, True):
        server = private_mariadb.PrivateMariaDB()
        try:
            server.create_database("k")
            server.execute("CREATE TABLE fault_t (id INT, pad VARCHAR(200))", database="k")
            server.execute("INSERT INTO fault_t SELECT seq, REPEAT('p', 200) FROM seq_1_to_300000", database="k")
            timer = None

            def kill_soon(conn, cursor, statement, *rest):
                nonlocal timer
                if "FROM fault_t" in statement and timer is None:
                    timer = threading.Timer(0.1, os.kill, (server.pid, signal.SIGKILL))
                    timer.start()

            sqlalchemy.event.listen(sqlalchemy.engine.Engine, "before_cursor_execute", kill_soon)
            try:
                raised, state, frames, counts = read_through(server, server.port, "k", tmp_path / str(kit), kit)
            finally:
                sqlalchemy.event.remove(sqlalchemy.engine.Engine, "before_cursor_execute", kill_soon)
                if timer is not None:
                    timer.join()
            # Where in the result the link died is timing's: the sequence number is not compared.
            outcomes.append((raised, state[:2] + state[3:]))
        finally:
            server.stop()
    assert outcomes[0] == outcomes[1]
    # The lost connection, then the connection's with block meeting its invalidated transaction.
    assert outcomes[0][0][0] is sqlalchemy.exc.PendingRollbackError
