"""prepare_data's table loads against pandas' own read_sql_table, table for table:
the frames (exact values, dtypes, block layout, index, columns, the table name),
the warnings and the cache file's bytes, for tables of every MariaDB column type,
NULL patterns, empty tables, one row, many rows and fields at every length-code
boundary; and which road read each table."""

import contextlib
import dataclasses
import datetime
import decimal
import json
import os
import pickle
import sys
import warnings

import hypothesis
import hypothesis.strategies as st
import pandas as pd
import pandas.io.sql
import pandas.testing
import pymysql.connections
import pytest
import sqlalchemy

from conftest import LINE, run_python
from oracle import prepare_data_steps
from veltrane import tablehaul

Haul = tablehaul.MySQLDatabaseTableHaul
BIG_PACKET = 64 * 1024 * 1024  # max_allowed_packet for rows past 32 MiB
PACKET = 0xFFFFFF  # the largest payload of one protocol packet


# --- which road read a table -------------------------------------------------------

class RoadWatch:
    """Which road read each table loaded while it watches, seen through sys.monitoring
    (nothing is patched, so every gate judges the libraries as they are):

    - "plain": PyMySQL's Python code decoded rows of the table's result;
    - "row": pandas built the frame from rows (`_convert_arrays_to_dataframe` ran for
      the table) but PyMySQL's Python code decoded none of its rows;
    - "column": neither ran for the table.

    A row read by Python counts for the table its result's fields come from (their
    database and original table), so the inspector's listing and the reflection's
    answers count for no table. A frame built counts for the table of the pandas
    `SQLTable` that builds it, or for every table when no such caller is found.
    The answer means something only for a table the load read from the database (no
    cache file served) and that has rows: for a table without rows the plain road
    decodes none in Python either."""

    def __init__(self, database):
        self.database = database.encode()
        self.python_rows = {}
        self.frames_built = {}
        self._row_reader = None

    def road(self, table):
        if self.python_rows.get(table):
            return "plain"
        if self.frames_built.get(table) or self.frames_built.get(None):
            return "row"
        return "column"

    def _started(self, code, offset):
        frame = sys._getframe(1)  # the function that starts
        if code is self._row_reader:
            result = frame.f_locals.get("self")
            for table in {field.org_table for field in getattr(result, "fields", ())
                          if getattr(field, "db", None) == self.database}:
                self.python_rows[table] = self.python_rows.get(table, 0) + 1
            return
        table, caller = None, frame.f_back
        for _ in range(4):
            if caller is None:
                break
            if isinstance(caller.f_locals.get("self"), pandas.io.sql.SQLTable):
                table = caller.f_locals["self"].name
                break
            caller = caller.f_back
        self.frames_built[table] = self.frames_built.get(table, 0) + 1

    @contextlib.contextmanager
    def watching(self):
        monitoring = sys.monitoring
        tool = next(i for i in range(6) if monitoring.get_tool(i) is None)
        start = monitoring.events.PY_START
        self._row_reader = pymysql.connections.MySQLResult._read_row_from_packet.__code__
        watched = (self._row_reader, pandas.io.sql._convert_arrays_to_dataframe.__code__)
        monitoring.use_tool_id(tool, "load roads")
        try:
            monitoring.register_callback(tool, start, self._started)
            for code in watched:
                monitoring.set_local_events(tool, code, start)
            yield self
        finally:
            for code in watched:
                monitoring.set_local_events(tool, code, 0)
            monitoring.register_callback(tool, start, None)
            monitoring.free_tool_id(tool)


def expected_road(road):
    """A road of the tables below: one for both lines, or {line: road}."""
    return road[LINE] if isinstance(road, dict) else road


# --- the two loads, compared ---------------------------------------------------------

def contiguity(values):
    flags = getattr(values, "flags", None)  # a numpy array's; extension arrays have none
    return None if flags is None else (flags.c_contiguous, flags.f_contiguous)


def layout(df):
    """Everything of a frame that pickling keeps besides the values themselves."""
    return {
        "class": type(df),
        "dtypes": [(column, repr(dtype)) for column, dtype in df.dtypes.items()],
        "blocks": [(repr(block.dtype), list(block.mgr_locs), block.shape, contiguity(block.values))
                   for block in df._mgr.blocks],
        "index": (type(df.index), repr(df.index), repr(df.index.dtype)),
        "columns": (type(df.columns), repr(df.columns.dtype), list(df.columns)),
        "name": vars(df).get("name"),
        "attrs": df.attrs,
        "flags": df.flags.allows_duplicate_labels,
    }


def cells(df):
    """The values of every column not held in a numpy number or datetime array, as typed
    texts: equal values of other types (b"a" and bytearray(b"a"), 1, 1.0 and True) differ."""
    return {column: [(type(v).__name__, repr(v)) for v in df[column]]
            for column, dtype in df.dtypes.items() if dtype.kind not in "biufcmM"}


@contextlib.contextmanager
def recorded_warnings():
    with warnings.catch_warnings(record=True) as issued:
        warnings.simplefilter("always")
        seen = []
        yield seen
    seen.extend((w.category, str(w.message)) for w in issued)


def url_of(server, database, query=""):
    url = sqlalchemy.engine.URL.create("mysql+pymysql", username=server.user, password=server.password,
                                       host=server.host, port=server.port, database=database)
    return url.update_query_string(query) if query else url


def compare_loads(server, database, folder, query=""):
    """Loads `database` with prepare_data and by pandas' read_sql_table on an engine of its
    own (oracle.prepare_data_steps, which reads FLOAT and DOUBLE as pandas 3.1 does); asserts
    that everything a caller sees is the same; returns {table: the road that read it}."""
    kit_file, plain_file = folder / "kit.pkl", folder / "plain.pkl"
    for path in (kit_file, plain_file):
        path.unlink(missing_ok=True)
    haul = Haul(server.user, server.password, f"{server.host}:{server.port}", database,
                cache_path=str(folder), cache_file=kit_file.name)
    if query:
        haul.connection_string += "?" + query
    haul.connect()
    watch = RoadWatch(database)
    try:
        with recorded_warnings() as kit_warnings, watch.watching():
            frames = haul.prepare_data()
    finally:
        haul.engine.dispose()
    engine = sqlalchemy.create_engine(url_of(server, database, query))
    try:
        with recorded_warnings() as plain_warnings:
            expected = prepare_data_steps(engine, plain_file)
    finally:
        engine.dispose()

    assert kit_warnings == plain_warnings
    assert type(frames) is list
    assert [vars(df).get("name") for df in frames] == [vars(df)["name"] for df in expected]
    for got, want in zip(frames, expected):
        pandas.testing.assert_frame_equal(got, want, check_exact=True)
        assert layout(got) == layout(want)
        assert cells(got) == cells(want)
    written = kit_file.read_bytes()
    assert written == plain_file.read_bytes()
    # The list returned is the very content of the file.
    assert pickle.dumps(frames) == written
    return {vars(want)["name"]: watch.road(vars(want)["name"]) for want in expected}


def assert_row_road_or_better(roads):
    assert set(roads.values()) <= {"row", "column"}, roads


# --- the column kinds ----------------------------------------------------------------

def text_literal(text, charset="utf8mb4"):
    """`text` as a literal of `charset` that no escaping can change."""
    data = text.encode("latin-1" if charset == "latin1" else "utf-8")
    return f"_{charset} X'{data.hex()}'" if data else "''"


def blob_literal(data):
    return f"X'{data.hex()}'" if data else "''"


def quoted(text):
    return "'" + text + "'"


def integers(low, high, *edges):
    return st.one_of(st.sampled_from([low, high, 0, *edges]), st.integers(low, high)).map(str)


def decimals(precision, scale):
    limit = 10 ** precision - 1
    return st.one_of(st.sampled_from([-limit, limit, 0, 1, -1]),
                     st.integers(-limit, limit)).map(lambda n: str(decimal.Decimal(n).scaleb(-scale)))


def floats(width):
    return st.floats(allow_nan=False, allow_infinity=False, width=width).map(repr)


def texts(charset, max_size):
    codec = "latin-1" if charset == "latin1" else "utf-8"
    chars = st.characters(codec=codec, exclude_categories=("Cs",))
    # Fields of 250 and 251 bytes: the last of one-byte length codes, the first of 0xFC ones.
    edge = st.sampled_from([250, 251, 252]).map(lambda n: "é" * (n // 2) + "a" * (n % 2))
    return st.one_of(st.text(chars, max_size=max_size), edge if max_size >= 251 else st.nothing()).map(
        lambda text: text_literal(text, charset))


def blobs(max_size, fixed=None):
    sizes = st.sampled_from([250, 251, 252]).map(lambda n: bytes(range(n)))
    return st.one_of(st.binary(max_size=max_size), sizes if max_size >= 251 else st.nothing()).map(
        lambda data: blob_literal(data.ljust(fixed, b"\0") if fixed else data))


def days():
    return st.dates(datetime.date(1000, 1, 1), datetime.date(9999, 12, 31)).map(lambda d: quoted(d.isoformat()))


def moments(digits, low=datetime.datetime(1000, 1, 1), high=datetime.datetime(9999, 12, 31, 23, 59, 59)):
    def text(m):
        fraction = f".{m.microsecond:06d}"[:digits + 1] if digits else ""
        return quoted(m.strftime("%Y-%m-%d %H:%M:%S") + fraction)

    return st.datetimes(low, high).map(text)


def times(digits):
    def text(parts):
        negative, hours, minutes, seconds, micro = parts
        fraction = f".{micro:06d}"[:digits + 1] if digits else ""
        return quoted(f"{'-' if negative else ''}{hours}:{minutes:02d}:{seconds:02d}{fraction}")

    return st.tuples(st.booleans(), st.integers(0, 838), st.integers(0, 59), st.integers(0, 59),
                     st.integers(0, 999999)).map(text)


json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-10**20, 10**20) | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=8),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner, max_size=3),
    max_leaves=6)


@dataclasses.dataclass(frozen=True)
class Kind:
    sql: str  # the column's type in CREATE TABLE
    samples: tuple  # SQL literals: a column of this kind alone in a table holds these and a NULL
    values: st.SearchStrategy = None  # more literals for hypothesis; the samples are drawn too
    road: object = "row"  # the road such a table takes, or {line: road}
    label: str = ""  # where two kinds share a type

    @property
    def id(self):
        return self.sql + (f" ({self.label})" if self.label else "")

    def literals(self):
        samples = st.sampled_from(self.samples)
        return samples if self.values is None else st.one_of(samples, self.values)


# Invalid dates stay text; first in a column, pandas cannot guess the format from them and warns.
ZERO_DATES = ("'0000-00-00'", "'2020-02-00'", "'2020-00-10'")

# Every kind of column; the road a table of that kind alone takes is "row" unless it is
# in ON_THE_COLUMN_ROAD below (a kind whose road differs by line gives {"0.2": ..., "1": ...}).
KINDS = [
    Kind("TINYINT", ("-128", "127", "0"), integers(-128, 127)),
    Kind("TINYINT UNSIGNED", ("0", "255"), integers(0, 255)),
    Kind("BOOLEAN", ("0", "1", "-1"), integers(-128, 127, 1)),
    Kind("SMALLINT", ("-32768", "32767"), integers(-2**15, 2**15 - 1)),
    Kind("SMALLINT UNSIGNED", ("0", "65535"), integers(0, 2**16 - 1)),
    Kind("MEDIUMINT", ("-8388608", "8388607"), integers(-2**23, 2**23 - 1)),
    Kind("MEDIUMINT UNSIGNED", ("0", "16777215"), integers(0, 2**24 - 1)),
    Kind("INT", ("-2147483648", "2147483647"), integers(-2**31, 2**31 - 1)),
    Kind("INT UNSIGNED", ("0", "4294967295"), integers(0, 2**32 - 1)),
    Kind("INT(8) ZEROFILL", ("42", "0", "4294967295"), integers(0, 2**32 - 1)),
    Kind("BIGINT", (str(-2**63), str(2**63 - 1), str(2**53 + 1)), integers(-2**63, 2**63 - 1, 2**53 + 1, -2**53 - 1)),
    Kind("BIGINT UNSIGNED", ("0", str(2**63 - 1), str(2**63)), integers(0, 2**64 - 1, 2**63 - 1, 2**63, 2**53 + 1)),
    Kind("BIGINT UNSIGNED", (str(2**63), str(2**64 - 1)), integers(2**63, 2**64 - 1), label="past int64"),
    Kind("DECIMAL(65,30)", ("-" + "9" * 35 + "." + "9" * 30, "0.000000000000000000000000000001", "0"),
         decimals(65, 30)),
    Kind("DECIMAL(38,10)", ("12345678901234567890.0123456789", "-1"), decimals(38, 10)),
    Kind("DECIMAL(18,4)", ("99999999999999.9999", "0.0001", "-0"), decimals(18, 4)),
    Kind("DECIMAL(10,2)", ("10.50", "-3.25"), decimals(10, 2)),
    Kind("DECIMAL(5,0)", ("99999", "-99999"), decimals(5, 0)),
    Kind("DECIMAL(4,4)", ("0.9999", "-0.0001"), decimals(4, 4)),
    Kind("FLOAT", ("3.40282e38", "-1.17549e-38", "3.5e-12", "1.2345678901234e-07", "-0"), floats(32)),
    Kind("DOUBLE", ("1.7976931348623157e308", "5e-324", "0.30000000000000004", "-0", "3.5e-12"), floats(64)),
    Kind("BIT(1)", ("0", "1")),
    Kind("BIT(8)", ("0", "255"), st.integers(0, 255).map(str)),
    Kind("BIT(64)", ("0", str(2**63), str(2**64 - 1)), st.integers(0, 2**64 - 1).map(str)),
    Kind("YEAR", ("0", "1901", "2155"), st.integers(1901, 2155).map(str)),
    Kind("DATE", ("'1000-01-01'", "'9999-12-31'", "'2024-02-29'", "'1677-09-21'", "'2262-04-12'"), days()),
    Kind("DATE", (*ZERO_DATES, "'2024-02-29'"), label="invalid dates"),
    *[Kind(f"DATETIME({n})" if n else "DATETIME",
           ("'1000-01-01 00:00:00'", "'9999-12-31 23:59:59.999999'", "'2020-02-29 12:34:56.123456'",
            "'1970-01-01 00:00:00'"), moments(n)) for n in range(7)],
    Kind("DATETIME(3)", ("'0000-00-00 00:00:00'", "'2020-02-29 12:34:56.789'"), label="invalid dates"),
    *[Kind(f"TIMESTAMP({n}) NULL" if n else "TIMESTAMP NULL",
           ("'1970-01-02 00:00:00'", "'2038-01-18 03:14:07.999999'", "'2000-02-29 12:00:00.5'"),
           moments(n, datetime.datetime(1970, 1, 2), datetime.datetime(2038, 1, 18))) for n in (0, 3, 6)],
    Kind("TIME", ("'-838:59:59'", "'838:59:59'", "'-00:00:01'", "'25:00:00'", "'00:00:00'"), times(0)),
    Kind("TIME(6)", ("'-838:59:59.000000'", "'-00:00:00.000001'", "'100:00:00.5'"), times(6)),
    Kind("CHAR(12)", ("'abc'", "''", "'ü  '"), texts("utf8mb4", 12)),
    Kind("VARCHAR(300)", ("'\U0001F600 astral \U00010348'", "''", "'NaN'", "'None'"), texts("utf8mb4", 300)),
    Kind("VARCHAR(40) COLLATE utf8mb4_bin", ("'Ab'", "'ab'"), texts("utf8mb4", 40)),
    Kind("TINYTEXT", ("'x'",), texts("utf8mb4", 60)),
    Kind("TEXT", ("'first\\nline'", "''"), texts("utf8mb4", 300)),
    Kind("MEDIUMTEXT", ("'é'",), texts("utf8mb4", 300)),
    Kind("CHAR(12) CHARACTER SET latin1", ("'ÿ'",), texts("latin1", 12)),
    Kind("VARCHAR(300) CHARACTER SET latin1", (text_literal("\x00ÿ\x80", "latin1"), "''"), texts("latin1", 300)),
    Kind("TEXT CHARACTER SET latin1", (text_literal("é\n", "latin1"),), texts("latin1", 300)),
    Kind("BINARY(8)", ("X'00FF00'", "''"), blobs(8, fixed=8)),
    Kind("VARBINARY(300)", ("X'00FF00'", "''", "X'C3A9'"), blobs(300)),
    Kind("TINYBLOB", ("X'FB'",), blobs(255)),
    Kind("BLOB", ("X'00'", "''"), blobs(300)),
    Kind("LONGBLOB", ("X'FC'",), blobs(300)),
    Kind("ENUM('a','b','ü')", ("'a'", "'ü'", "''")),
    Kind("SET('x','y','z')", ("''", "'x'", "'z,x'", "'x,y,z'")),
    Kind("JSON", ("'{\"a\": [1, 2.5, null]}'", "'\"ü\"'", "'[]'"),
         json_values.map(lambda v: text_literal(json.dumps(v, ensure_ascii=False)))),
    Kind("UUID", ("'123e4567-e89b-12d3-a456-426655440000'",)),  # a type SQLAlchemy does not know
    Kind("INET6", ("'::1'", "'2001:db8::ff00:42:8329'")),
]


# The kinds a table of which alone takes the column road, on both lines; a table of any
# other kind takes the row road, as do values a column road's buffer cannot hold (the
# invalid dates, which stay text).
ON_THE_COLUMN_ROAD = {
    'TINYINT',
    'TINYINT UNSIGNED',
    'BOOLEAN',
    'SMALLINT',
    'SMALLINT UNSIGNED',
    'MEDIUMINT',
    'MEDIUMINT UNSIGNED',
    'INT',
    'INT UNSIGNED',
    'INT(8) ZEROFILL',
    'BIGINT',
    'BIGINT UNSIGNED',
    'BIGINT UNSIGNED (past int64)',
    'DECIMAL(65,30)',
    'DECIMAL(38,10)',
    'DECIMAL(18,4)',
    'DECIMAL(10,2)',
    'DECIMAL(5,0)',
    'DECIMAL(4,4)',
    'FLOAT',
    'DOUBLE',
    'DATE',
    'DATETIME',
    'DATETIME(1)',
    'DATETIME(2)',
    'DATETIME(3)',
    'DATETIME(4)',
    'DATETIME(5)',
    'DATETIME(6)',
    'TIMESTAMP NULL',
    'TIMESTAMP(3) NULL',
    'TIMESTAMP(6) NULL',
    'CHAR(12)',
    'VARCHAR(300)',
    'VARCHAR(40) COLLATE utf8mb4_bin',
    'TINYTEXT',
    'TEXT',
    'MEDIUMTEXT',
    'CHAR(12) CHARACTER SET latin1',
    'VARCHAR(300) CHARACTER SET latin1',
    'TEXT CHARACTER SET latin1',
    'BINARY(8)',
    'VARBINARY(300)',
    'TINYBLOB',
    'BLOB',
    'LONGBLOB',
    'JSON',
}
KINDS = [dataclasses.replace(kind, road="column") if kind.id in ON_THE_COLUMN_ROAD else kind for kind in KINDS]
assert ON_THE_COLUMN_ROAD <= {kind.id for kind in KINDS}


KIND = {kind.id: kind for kind in KINDS}


# --- building tables -----------------------------------------------------------------

@dataclasses.dataclass
class Column:
    name: str
    kind: Kind
    cells: list  # SQL literals, None for NULL


def create_tables(server, database, tables):
    """Replaces every table of `database` by `tables`: {table name: [Column]}, equal lengths of cells."""
    conn = server.admin_connection(database)
    try:
        with conn.cursor() as cursor:
            # Zero dates and out-of-range values are stored as MariaDB stores them.
            cursor.execute("SET SESSION sql_mode = ''")
            cursor.execute("SHOW TABLES")
            for (old,) in cursor.fetchall():
                cursor.execute(f"DROP TABLE `{old}`")
            for table, columns in tables.items():
                described = ", ".join(f"`{c.name}` {c.kind.sql}" for c in columns)
                cursor.execute(f"CREATE TABLE `{table}` ({described})")
                rows = list(zip(*[c.cells for c in columns]))
                if rows:
                    values = ", ".join("(" + ", ".join("NULL" if v is None else v for v in row) + ")" for row in rows)
                    cursor.execute(f"INSERT INTO `{table}` VALUES {values}")
    finally:
        conn.close()


@pytest.fixture(scope="module")
def scratch(mariadb, tmp_path_factory):
    """A database of this module's own, a folder for the cache files, and room for rows past 32 MiB."""
    name = "loads_" + os.urandom(6).hex()
    (previous,) = mariadb.execute("SELECT @@GLOBAL.max_allowed_packet")[0]
    mariadb.execute(f"SET GLOBAL max_allowed_packet = {max(previous, BIG_PACKET)}")
    mariadb.create_database(name)
    try:
        yield name, tmp_path_factory.mktemp("loads")
    finally:
        mariadb.drop_database(name)
        mariadb.execute(f"SET GLOBAL max_allowed_packet = {previous}")


# --- every kind alone: the road it takes, and the same frames ------------------------

@pytest.mark.parametrize("kind", KINDS, ids=lambda kind: kind.id)
def test_each_kind_alone_loads_as_pandas_loads_it_on_its_road(kind, mariadb, scratch):
    database, folder = scratch
    create_tables(mariadb, database, {"t": [Column("c", kind, [*kind.samples, None])]})
    assert compare_loads(mariadb, database, folder) == {"t": expected_road(kind.road)}


# Connection options, and the road a table then takes on each line.
OPTIONS = [
    # PyMySQL's own code reads a connection of another encoding.
    ("charset=latin1", "plain"),
    ("charset=utf8mb4", "column"),
]


@pytest.mark.parametrize(("query", "road"), OPTIONS, ids=[query for query, _ in OPTIONS])
def test_each_connection_option_loads_as_pandas_loads_it_on_its_road(query, road, mariadb, scratch):
    database, folder = scratch
    kinds = [KINDS[0], KIND["VARCHAR(300)"], KIND["DATE"]]
    create_tables(mariadb, database, {"t": [Column(f"c{i}", kind, [*kind.samples[:2], None])
                                            for i, kind in enumerate(kinds)]})
    assert compare_loads(mariadb, database, folder, query) == {"t": expected_road(road)}


SET_LOAD = """
import sys

import sqlalchemy

sys.path.insert(0, {tests!r})
from oracle import prepare_data_steps
from veltrane import tablehaul

haul = tablehaul.MySQLDatabaseTableHaul({user!r}, {password!r}, {host!r}, {database!r}, cache_file="kit.pkl")
haul.connect()
(frame,) = haul.prepare_data()
prepare_data_steps(sqlalchemy.create_engine({url!r}), "plain.pkl")
with open("kit.pkl", "rb") as kit, open("plain.pkl", "rb") as plain:
    assert kit.read() == plain.read()
print(frame["s"][0])
"""


def test_a_set_columns_text_follows_the_processs_string_hashes(mariadb, scratch):
    """pandas makes a SET column the text of a Python set, in the order of the process's
    string hashes: the same table gives other frames and cache bytes under another hash seed."""
    database, _ = scratch
    members = "abcdefgh"
    kind = Kind(f"SET({','.join(map(repr, members))})", ())
    create_tables(mariadb, database, {"t": [Column("s", kind, [quoted(",".join(members)), None])]})
    program = SET_LOAD.format(tests=os.path.dirname(__file__), user=mariadb.user, password=mariadb.password,
                              host=f"{mariadb.host}:{mariadb.port}", database=database,
                              url=url_of(mariadb, database).render_as_string(hide_password=False))
    # Each child asserts that its two cache files are the same bytes, and prints the set's text.
    printed = {run_python(program, flags=("-W", "ignore"), env={**os.environ, "PYTHONHASHSEED": seed}).stdout
               for seed in ("1", "2")}
    assert len(printed) == 2 and all(sorted(text.strip("{}\n").replace("'", "").split(", ")) == list(members)
                                     for text in printed)


def test_the_watch_names_each_tables_road(mariadb, scratch):
    """The helper itself: pandas' own read of a table by hand is the plain road, the kit's
    load of another in the same watch the column road, and the rows of the kit's table listing and
    reflection count for no table."""
    database, folder = scratch
    int_kind = KINDS[0]
    create_tables(mariadb, database, {name: [Column("c", int_kind, ["1", "2", None])] for name in ("a", "b")})
    watch = RoadWatch(database)
    engine = sqlalchemy.create_engine(url_of(mariadb, database))
    haul = Haul(mariadb.user, mariadb.password, f"{mariadb.host}:{mariadb.port}", database,
                cache_path=str(folder), cache_file="watched.pkl")
    haul.connect()
    try:
        with watch.watching():
            with engine.connect() as connection:
                by_hand = pd.read_sql_table("a", connection)
            loaded = haul.prepare_data()
    finally:
        engine.dispose()
        haul.engine.dispose()
        (folder / "watched.pkl").unlink()
    assert len(by_hand) == 3 and [len(df) for df in loaded] == [3, 3]
    # "a" was read twice: by hand (three rows in Python) and by the kit.
    assert watch.python_rows == {"a": 3}
    # Only pandas' own read built a frame from rows: the kit read "b" on the column road.
    assert watch.frames_built == {"a": 1}
    assert watch.road("a") == "plain" and watch.road("b") == "column"


# --- hypothesis: tables of every kind, NULL patterns, empty and one-row tables ------------

COLUMN_NAMES = ["c0", "c1", "c2", "c3", "c4", "c5", "name", "index", "a b", "Ünï", "0", "level_0", "NaN"]
TABLE_NAMES = ["t0", "t1", "Tafel ü", "name", "index"]


@st.composite
def databases(draw):
    """{table name: [Column]}: one to three tables of up to six columns and up to eight rows each,
    each column's cells all NULL, some NULL or none."""
    tables = {}
    for table in draw(st.lists(st.sampled_from(TABLE_NAMES), min_size=1, max_size=3, unique=True)):
        width = draw(st.integers(1, 6))
        names = draw(st.lists(st.sampled_from(COLUMN_NAMES), min_size=width, max_size=width, unique_by=str.casefold))
        length = draw(st.one_of(st.sampled_from([0, 1]), st.integers(0, 8)))
        columns = []
        for name in names:
            kind = draw(st.sampled_from(KINDS))
            nulls = draw(st.sampled_from(["none", "some", "all"]))
            cells = [None if nulls == "all" or (nulls == "some" and draw(st.booleans())) else draw(kind.literals())
                     for _ in range(length)]
            columns.append(Column(name, kind, cells))
        tables[table] = columns
    return tables


# Examples of a tenth of a second and more: no deadline, and no explain phase, which reruns a failure hundreds of times.
SLOW_EXAMPLES = dict(deadline=None,
                     phases=[phase for phase in hypothesis.Phase if phase is not hypothesis.Phase.explain],
                     suppress_health_check=[hypothesis.HealthCheck.too_slow, hypothesis.HealthCheck.data_too_large])


@hypothesis.settings(max_examples=150, **SLOW_EXAMPLES)
@hypothesis.given(tables=databases())
def test_tables_of_every_kind_load_as_pandas_loads_them(mariadb, scratch, tables):
    database, folder = scratch
    create_tables(mariadb, database, tables)
    roads = compare_loads(mariadb, database, folder)
    for table, road in sorted(roads.items()):
        hypothesis.event(f"road: {road}")
    assert_row_road_or_better(roads)


@pytest.mark.parametrize("rows", ["empty", "NULLs", "first samples", "every sample"])
def test_a_table_of_every_kind_at_once(rows, mariadb, scratch):
    database, folder = scratch
    length = {"empty": 0, "NULLs": 1, "first samples": 1, "every sample": max(len(k.samples) for k in KINDS)}[rows]
    columns = []
    for i, kind in enumerate(KINDS):
        cells = [None if rows == "NULLs" else kind.samples[j] if j < len(kind.samples) else None
                 for j in range(length)]
        columns.append(Column(f"c{i:02d}", kind, cells))
    create_tables(mariadb, database, {"wide": columns})
    assert_row_road_or_better(compare_loads(mariadb, database, folder))


# --- many rows, across packet and read-buffer boundaries --------------------------------

def generated(seed, width, big_row):
    """(column type, SQL expression of the sequence number `seq`) for a table made on the server."""
    return [
        ("INT", "seq"),
        ("BIGINT", f"(seq * {seed}) % 9223372036854775807 - 4611686018427387904"),
        ("BIGINT UNSIGNED", f"IF(seq % 3 = 0, seq, 18446744073709551615 - (seq * {seed}) % 9223372036854775808)"),
        ("DOUBLE", f"SQRT(seq) * {seed} - 1e6"),
        ("FLOAT", "SIN(seq)"),
        ("DECIMAL(18,4)", f"((seq * {seed}) % 100000000) / 7"),
        ("DATETIME(6)", f"TIMESTAMPADD(MICROSECOND, seq * {seed}, '1999-12-31 23:00:00')"),
        ("DATE", f"DATE_ADD('1000-01-01', INTERVAL (seq * {seed}) % 3200000 DAY)"),
        ("TIME(6)", f"SEC_TO_TIME((seq * {seed}) % 6000000 - 3000000 + 0.5)"),
        ("VARCHAR(700)", f"RPAD('', (seq * {seed}) % {width}, 'aé\U0001F600')"),
        ("TEXT CHARACTER SET latin1", "CONVERT(RPAD('', seq % 50, 'xÿ') USING latin1)"),
        ("MEDIUMBLOB", f"IF(seq = {big_row}, REPEAT('z', 70000), UNHEX(REPEAT(LPAD(HEX(seq % 256), 2, '0'),"
                       f" (seq * 7) % {width})))"),
        ("ENUM('a','b','c')", "ELT(1 + seq % 3, 'a', 'b', 'c')"),
        ("JSON", "JSON_OBJECT('k', seq, 'v', REPEAT('q', seq % 9))"),
        ("BIT(64)", f"seq * {seed}"),
        ("YEAR", "1901 + seq % 255"),
        ("TIMESTAMP(3) NULL", f"FROM_UNIXTIME(86400 + (seq * {seed}) % 2000000000 + 0.125)"),
    ]


@hypothesis.settings(max_examples=8, **SLOW_EXAMPLES)
@hypothesis.given(length=st.integers(2_000, 30_000), seed=st.integers(1, 10**6), width=st.integers(1, 700),
                  big_row=st.integers(0, 30_000), nulls=st.lists(st.sampled_from([0, 0, 1, 2, 7, 50]),
                                                                  min_size=17, max_size=17))
def test_many_rows_load_as_pandas_loads_them(mariadb, scratch, length, seed, width, big_row, nulls):
    database, folder = scratch
    columns = generated(seed, width, big_row)
    create_tables(mariadb, database, {})
    described = ", ".join(f"c{i} {sql}" for i, (sql, _) in enumerate(columns))
    mariadb.execute(f"CREATE TABLE many ({described})", database=database)
    values = ", ".join(expression if not every else f"IF(seq % {every} = 0, NULL, {expression})"
                       for (_, expression), every in zip(columns, nulls))
    mariadb.execute(f"INSERT INTO many SELECT {values} "
                    f"FROM (SELECT CAST(seq AS SIGNED) AS seq FROM seq_1_to_{length}) AS numbers", database=database)
    roads = compare_loads(mariadb, database, folder)
    hypothesis.event(f"road: {roads['many']}")
    assert_row_road_or_better(roads)


# --- fields at the length codes' and the packets' boundaries ------------------------------

def length_code_size(length):
    return 1 if length < 251 else 3 if length < 2**16 else 4 if length < 2**24 else 9


def field_filling(payload, after):
    """The length of a first field that makes a row's payload exactly `payload` bytes, with
    `after` bytes of fields behind it."""
    for code in (4, 9):
        length = payload - after - code
        if length_code_size(length) == code:
            return length
    raise AssertionError(payload)


def field_sql(kind, length):
    """A value of exactly `length` bytes: bytes for a blob; for text, four-byte characters
    (one of them then crosses a packet boundary) and ASCII for the rest."""
    if kind == "LONGBLOB":
        return f"REPEAT(X'A5', {length})"
    return f"CONCAT(REPEAT('\U0001F600', {length // 4}), REPEAT('a', {length % 4}))"


TAIL = 4  # the tail column's 'end': one length byte and three


def test_fields_at_every_short_length_code_boundary(mariadb, scratch):
    database, folder = scratch
    create_tables(mariadb, database, {})
    for kind in ("LONGBLOB", "LONGTEXT"):
        mariadb.execute(f"CREATE TABLE `{kind}` (f {kind}, tail VARCHAR(3))", database=database)
        for length in (0, 1, 249, 250, 251, 252, 2**16 - 1, 2**16, 2**16 + 1):
            mariadb.execute(f"INSERT INTO `{kind}` VALUES ({field_sql(kind, length)}, 'end')", database=database)
        mariadb.execute(f"INSERT INTO `{kind}` VALUES (NULL, NULL)", database=database)
    assert_row_road_or_better(compare_loads(mariadb, database, folder))


@pytest.mark.parametrize(("kind", "length"), [
    ("LONGBLOB", 2**24 - 1), ("LONGTEXT", 2**24 - 1),  # the largest 0xFD field; the row needs two packets
    ("LONGBLOB", 2**24), ("LONGTEXT", 2**24),  # the smallest 0xFE field
    ("LONGBLOB", field_filling(PACKET, TAIL)), ("LONGTEXT", field_filling(PACKET, TAIL)),  # an empty packet ends it
    ("LONGBLOB", field_filling(PACKET + 1, TAIL)),  # one byte in the second packet
    ("LONGBLOB", field_filling(2 * PACKET, TAIL)),  # three packets, the last empty
], ids=lambda value: str(value))
def test_fields_of_16_mib_and_more(kind, length, mariadb, scratch):
    database, folder = scratch
    create_tables(mariadb, database, {})
    mariadb.execute(f"CREATE TABLE big (f {kind}, tail VARCHAR(3))", database=database)
    mariadb.execute(f"INSERT INTO big VALUES ('a', 'b'), ({field_sql(kind, length)}, 'end'), (NULL, 'c')",
                    database=database)
    (stored,) = mariadb.execute("SELECT LENGTH(f) FROM big WHERE tail = 'end'", database=database)[0]
    assert stored == length
    assert_row_road_or_better(compare_loads(mariadb, database, folder))
