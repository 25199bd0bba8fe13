"""The row road's decoder at each of its conditions: integers past a signed
64-bit sum, fields at every length code and rows across packets, zero-year
dates, texts no server sends (a float only partly a number, hours past 23, a
fraction of seven digits), the result and connection its hooks leave, and
changes made before the load (PyMySQL's debug output, a converter of the
default table). Each is compared with PyMySQL's own reading, or with the plain
steps, on the same server data."""

import contextlib
import json
import os

import pymysql
import pymysql.connections
import pymysql.converters
import pytest

from oracle import fetch_rows, outcome, type_and_args
from test_row_road import (FaultyLink, Haul, SpyingPandas, compare_roads, counting_pymysql_rows, invalid_dates_read,
                           packet, typed)
from veltrane import tablehaul

MAX_PACKET = 0xFFFFFF


def blob(length):
    """A binary value of `length` bytes that starts with byte 0 (a length code read one byte
    too wide still gives a length inside the packet, so the row would load shifted, not
    refused), and its length."""
    return (f"CONCAT(X'00', REPEAT('x', {length - 1}))" if length else "''"), length


def number(value):
    return str(value), value


def moment(text):
    return f"'{text}'", text


def shown(value):
    """A decoded value as the table of cases states it: a length for bytes, a text for dates."""
    if value is None or type(value) is int:
        return value
    return len(value) if type(value) is bytes else str(value)


# A row (id, v, tail) of one-digit id and tail 'end' with a 3-byte length code:
# v of this length makes the row's payload exactly one full packet.
FULL_PACKET_FIELD = MAX_PACKET - (2 + 4 + 4)

# Per column type of v, the (literal, value shown) of one table's rows, each followed by a
# text field whose value is wrong if the one before was misread; every table also holds a NULL row.
EDGES = {
    # 19 digits from 2**63 up (past a signed 64-bit sum), and the 20 of 2**64-1.
    "BIGINT UNSIGNED": [number(v) for v in (2**63 - 1, 2**63, 9999999999999999999, 10**18 - 1, 10**18, 2**64 - 1)],
    "BIGINT": [number(v) for v in (-2**63, -2**63 + 1, -10**18, -(10**18 - 1), 2**63 - 1)],
    # Year 0: no date of Python's, read as PyMySQL reads an invalid date.
    "DATE": [moment(t) for t in ("0000-01-01", "0000-12-31", "0001-01-01", "2024-02-29")],
    "DATETIME": [moment(t) for t in ("0000-01-01 00:00:00", "0000-12-31 23:59:59", "0001-01-01 00:00:00")],
    "DATETIME(6)": [moment(t) for t in ("0000-06-15 12:30:00.000001", "0001-01-01 00:00:00.500000")],
    # The length codes: one byte up to 250, 0xFC (2 bytes) from 251, 0xFD (3 bytes) from 65,536.
    "VARBINARY(300)": [blob(250), blob(251), blob(300), blob(0)],
    "BLOB": [blob(65535), blob(251)],
    "MEDIUMBLOB": [blob(65536), blob(70000), blob(FULL_PACKET_FIELD), blob(MAX_PACKET)],
    # 0xFE (8 bytes) from 16 MiB; the row spans two packets.
    "LONGBLOB": [blob(MAX_PACKET + 1)],
}


@pytest.fixture(scope="module")
def large_packets(mariadb):
    # Rows of 16 MiB and more; the setting holds for the connections made after it.
    (allowed,), = mariadb.execute("SELECT @@GLOBAL.max_allowed_packet")
    if allowed < 64 * 1024 * 1024:
        mariadb.execute("SET GLOBAL max_allowed_packet = 67108864")


@invalid_dates_read
@pytest.mark.parametrize("sql_type", EDGES)
def test_edge_values_read_as_pymysql_reads_them(sql_type, mariadb, fresh_database, large_packets, tmp_path):
    mariadb.execute(f"CREATE TABLE t (id INT, v {sql_type}, tail VARCHAR(10))", database=fresh_database)
    conn = mariadb.admin_connection(fresh_database)
    try:
        with conn.cursor() as cursor:
            cursor.execute("SET SESSION sql_mode = ''")  # year 0 as MariaDB stores it
            for row, (literal, _) in enumerate([*EDGES[sql_type], ("NULL", None)], 1):
                cursor.execute(f"INSERT INTO t VALUES ({row}, {literal}, 'end')")
    finally:
        conn.close()
    seen, python_rows = compare_roads(mariadb, fresh_database, tmp_path)
    # The server holds the values meant (year 0 too), and they come back whole.
    meant = [value for _, value in EDGES[sql_type]] + [None]
    assert [(shown(v), tail) for _, v, tail in seen] == [(value, "end") for value in meant]
    # Decoded natively, none of them by PyMySQL's Python code.
    assert python_rows == 0


# --- through a relay that changes one row's bytes ------------------------------------

ODD_QUERY = "SELECT /*fault*/ id, x, day, at, span, tail FROM t ORDER BY id"
# The fields of ODD_QUERY the converters read, and the converter of each.
CONVERTED = {"id": int, "x": float, "day": pymysql.converters.convert_date,
             "at": pymysql.converters.convert_datetime, "span": pymysql.converters.convert_timedelta}


def field_text(index, text):
    """A fault: the row with its field `index` (each before it short and not NULL) replaced by `text`."""
    def fault(header, payload):
        start = 0
        for _ in range(index):
            start += 1 + payload[start]
        end = start + 1 + payload[start]
        return packet(header, payload[:start] + bytes([len(text)]) + text + payload[end:])

    return fault


def unchanged(header, payload):
    return packet(header, payload)


def result_left(conn, sql):
    """What the read of `sql` leaves: each attribute of its result (the connection's, or,
    where the read raised, the one its traceback holds) by its repr, the fields counted;
    the cursor's row count, the connection's status, and what was raised."""
    rowcount, raised = None, None
    conn.commit()  # the status before the read is then not the one the read ends with
    try:
        with conn.cursor() as cursor:
            cursor.execute(sql)
            rowcount = cursor.rowcount
        result = conn._result
    except pymysql.MySQLError as error:
        tb, results = error.__traceback__, []
        while tb is not None:
            if tb.tb_frame.f_code is pymysql.connections.MySQLResult.read.__code__:
                results.append(tb.tb_frame.f_locals["self"])
            tb = tb.tb_next
        (result,) = results
        raised = type_and_args(error)
    attributes = {name: len(value) if name == "fields" else repr(value) for name, value in vars(result).items()}
    return attributes, rowcount, conn.server_status, raised


def over_link(server, database, tmp_path, fault, row, read):
    """`read(conn)` over a relay that changes the answer's row `row` by `fault`: on a
    connection of PyMySQL's own, and inside prepare_data's table read (the row road
    laid), with the rows PyMySQL's Python code decoded there."""
    outcomes = {}
    for road in ("plain", "native"):
        link = FaultyLink(server, fault, row)
        try:
            if road == "plain":
                conn = pymysql.connect(host="127.0.0.1", port=link.port, user=server.user, password=server.password,
                                       database=database, charset="utf8mb4")
                outcomes[road] = read(conn), None
                conn.close() if conn.open else None
            else:
                def probe(connection, name):
                    with counting_pymysql_rows() as python_rows:
                        return read(connection.connection.dbapi_connection), len(python_rows)

                spy = SpyingPandas(probe)
                haul = Haul(server.user, server.password, f"127.0.0.1:{link.port}", database,
                            cache_path=str(tmp_path), cache_file="cache.pkl")
                haul.connect()
                with pytest.MonkeyPatch.context() as patch:
                    patch.setattr(tablehaul, "pd", spy)
                    # What the probe leaves (a connection closed by an error) may fail the load after it.
                    with contextlib.suppress(Exception):
                        haul.prepare_data()
                haul.engine.dispose()
                (outcomes[road],) = spy.seen
        finally:
            link.close()
    return outcomes


@pytest.fixture
def odd_table(mariadb, fresh_database):
    mariadb.execute("CREATE TABLE t (id INT, x DOUBLE, day DATE, at DATETIME(6), span TIME(6), tail VARCHAR(10), "
                    "data BLOB)", database=fresh_database)
    mariadb.execute("INSERT INTO t SELECT seq, seq + 0.25, '2024-01-01' + INTERVAL seq DAY, "
                    "'2024-01-01 10:00:00.5' + INTERVAL seq DAY, '-00:00:07.25', 'end', 'bin' FROM seq_1_to_3",
                    database=fresh_database)
    return fresh_database


def read_odd(conn):
    """The rows or what was raised, and the outcome of a query after them (PyMySQL leaves
    the rest of a result it failed to convert unread: the next query meets its packets)."""
    rows = outcome(lambda: typed(fetch_rows(conn, ODD_QUERY)), catch=BaseException, describe=type_and_args)
    if not conn.open:
        return rows, None
    return rows, outcome(fetch_rows, conn, "SELECT 6 * 7", catch=BaseException, describe=type_and_args)


# Texts no server sends for the field, each at a condition of the decoder's own reading:
# where the decoder is unsure, the converter answers (a value, the text, or its error).
ODD_TEXTS = [
    # Digits alone, with one '-' before them.
    ("id", b""), ("id", b"-"), ("id", b"12a"), ("id", b"+5"), ("id", b"1_000"), ("id", b"--1"),
    # The whole text a number: float() refuses a number followed by more.
    ("x", b"1.5-"), ("x", b"1.5e+"), ("x", b"-1.5.5"), ("x", b"2e5e"), ("x", b""), ("x", b"1_5.0"),
    ("x", b"2.5e+1"), ("x", b"+.5"), ("x", b"inf"), ("x", b"1e999"),
    # Ten characters naming a real date, from year 1.
    ("day", b"2024-1-05"), ("day", b"2024-02-30"), ("day", b"2023-02-29"), ("day", b"0000-01-01"),
    ("day", b"2024-13-01"), ("day", b"1900-02-29"), ("day", b"2024/01/05"),
    # Hours, minutes and seconds in range, one to six digits after a '.'.
    ("at", b"2024-01-01 24:00:00"), ("at", b"2024-01-01 23:60:00"), ("at", b"2024-01-01 23:59:60"),
    ("at", b"2024-01-01T10:00:00"), ("at", b"2024-01-01 10:00:00."), ("at", b"2024-01-01 10:00:00.1234567"),
    ("at", b"2024-01-01 10:00:00,5"), ("at", b"0000-01-01 10:00:00"), ("at", b"1900-02-29 00:00:00"),
    ("at", b"2024-01-01"),
    # One to three hour digits, two of minutes and of seconds.
    ("span", b"1000:00:00"), ("span", b"839:59:59.5"), ("span", b"10:60:00"), ("span", b"1:2:3"),
    ("span", b"-0:00:00.000001"), ("span", b"00:00:00.1234567"), ("span", b"-"), ("span", b"10:00"),
    ("span", b":00:00"),
]


@pytest.mark.parametrize("field, text", ODD_TEXTS, ids=[f"{f} {t.decode()!r}" for f, t in ODD_TEXTS])
def test_a_text_the_decoder_is_unsure_of_reads_as_pymysql_reads_it(field, text, mariadb, odd_table, tmp_path):
    index = list(CONVERTED).index(field)
    outcomes = over_link(mariadb, odd_table, tmp_path, field_text(index, text), 1, read_odd)
    (native, native_python_rows), (plain, _) = outcomes["native"], outcomes["plain"]
    assert native == plain
    # The changed text reached the converter, which made the row's value or raised.
    (rows, _) = plain
    converted = outcome(CONVERTED[field], text.decode(), describe=type_and_args)
    if converted.raised is None:
        assert rows.returned[1][index] == typed([(converted.returned,)])[0][0]
    else:
        assert rows.raised[0] is converted.raised[0]
    # The road read the rows, the changed one too: PyMySQL's Python code decoded none.
    assert native_python_rows == 0


ERROR_PACKET = b"\xff" + (1317).to_bytes(2, "little") + b"#70100Query execution was interrupted"


@pytest.mark.parametrize("sql, fault, row", [
    (ODD_QUERY, unchanged, 0),
    # The server's error in the middle of the rows.
    (ODD_QUERY, lambda h, p: packet(h, ERROR_PACKET), 2),
    # An OK answer, whose status the connection takes.
    ("BEGIN", unchanged, 0),
], ids=["read", "error mid-result", "ok answer"])
def test_the_row_hook_is_taken_off_the_result(sql, fault, row, mariadb, odd_table, tmp_path):
    outcomes = over_link(mariadb, odd_table, tmp_path, fault, row, lambda conn: result_left(conn, sql))
    (native, native_python_rows), (plain, _) = outcomes["native"], outcomes["plain"]
    # The same result (no hook left among its attributes) and connection as PyMySQL's own read leaves.
    assert native == plain
    assert native_python_rows == 0


# --- a change made before the load ------------------------------------------------

# In a fresh interpreter: one change to PyMySQL, then prepare_data and the plain steps,
# each with what was printed while the table was read and the cache bytes.
CHANGED_LOADS = """
import contextlib
import io
import sys

import pandas
import sqlalchemy

tests, host, port, user, password, database, folder, change = sys.argv[1:]
sys.path.insert(0, tests)
import pymysql.connections
import pymysql.converters
import pymysql.protocol
from pymysql.constants import FIELD_TYPE
from oracle import prepare_data_steps
from veltrane import tablehaul


def shout(data):
    # The table's own texts alone: the schema read's rows stay as they are.
    return data.upper() if data in ("end", b"bin") else data


if change.endswith(".DEBUG"):
    sys.modules[change.removesuffix(".DEBUG")].DEBUG = True
else:
    field_type, converter = change.split()
    assert converter == "converter"
    pymysql.converters.conversions[getattr(FIELD_TYPE, field_type)] = shout


class PrintingPandas:
    # pandas whose read_sql_table keeps what is printed inside it.
    def __init__(self):
        self.printed = io.StringIO()

    def __getattr__(self, name):
        return getattr(pandas, name)

    def read_sql_table(self, table_name, connection):
        with contextlib.redirect_stdout(self.printed):
            return pandas.read_sql_table(table_name, connection)


def load(run):
    spy = PrintingPandas()
    with contextlib.redirect_stdout(io.StringIO()):  # the connects' packets
        path = run(spy)
    with open(path, "rb") as file:
        return {"printed": spy.printed.getvalue(), "bytes": file.read().hex()}


def kit(spy):
    tablehaul.pd = spy
    haul = tablehaul.MySQLDatabaseTableHaul(user, password, f"{host}:{port}", database, cache_path=folder,
                                            cache_file="kit.pkl")
    haul.connect()
    haul.prepare_data()
    haul.engine.dispose()
    return f"{folder}/kit.pkl"


def steps(spy):
    url = sqlalchemy.engine.URL.create("mysql+pymysql", username=user, password=password, host=host,
                                       port=int(port), database=database)
    engine = sqlalchemy.create_engine(url)
    prepare_data_steps(engine, f"{folder}/plain.pkl", pandas_module=spy)
    engine.dispose()
    return f"{folder}/plain.pkl"


@case("loads")
def loads():
    return {"kit": load(kit), "plain": load(steps)}
"""


@pytest.mark.parametrize("change, shows", [
    # PyMySQL's reading prints each packet and each row's fields.
    ("pymysql.connections.DEBUG", "DEBUG: DATA =  3.25"),
    # The end and error packets' reading prints their status.
    ("pymysql.protocol.DEBUG", "server_status="),
    # A converter of the default table, taken by each new connection: for the VARCHAR field, the BLOB field.
    ("VAR_STRING converter", "END"), ("BLOB converter", "BIN"),
])
def test_a_change_made_before_the_load_is_seen_as_by_the_steps(change, shows, mariadb, odd_table, tmp_path):
    from conftest import Child

    args = [os.path.dirname(__file__), mariadb.host, str(mariadb.port), mariadb.user, mariadb.password, odd_table,
            str(tmp_path), change]
    outcome = Child(f"import sys\nsys.argv[1:] = {json.dumps(args)}\n" + CHANGED_LOADS, tmp_path)["loads"]
    assert "returned" in outcome, outcome
    kit, plain = outcome["returned"]["kit"], outcome["returned"]["plain"]
    assert kit == plain
    # The change is there in the steps' output or their frame.
    assert shows in plain["printed"] or shows.encode().hex() in plain["bytes"]
