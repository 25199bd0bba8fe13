"""The column road of prepare_data: each table's frame, dtypes, block layout and
pickled bytes exactly those of read_sql_table by hand, with neither pandas'
row-to-column conversion nor PyMySQL's row reading run for a table the road
takes; anything the road does not reproduce reads as before."""

import contextlib
import pickle
import sys

import pandas as pd
import pandas.io.sql
import pandas.testing
import pymysql.connections
import pytest
import sqlalchemy

from oracle import outcome, prepare_data_steps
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
    folder.mkdir(exist_ok=True)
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
    folder.mkdir(exist_ok=True)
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
