"""The row road's decoder at each of its conditions: integers past a signed
64-bit sum, fields at every length code and rows across packets, zero-year
dates, float texts only partly a number, the hooks taken off again, and
PyMySQL's debug output. Each is compared with PyMySQL's own reading and with
the plain steps on the same server data."""

import contextlib
import json
import os

import pymysql
import pymysql.connections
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
    assert [(shown(v), tail) for _, v, tail in seen] == [(value, "end") for _, value in EDGES[sql_type]] + [(None, "end")]
    # Decoded natively, none of them by PyMySQL's Python code.
    assert python_rows == 0


# --- through a relay that changes one row's bytes ------------------------------------

REAL_QUERY = "SELECT /*fault*/ id, x, tail FROM t ORDER BY id"


def real_text(text):
    """A fault: the row with its DOUBLE field's text replaced by `text`."""
    def fault(header, payload):
        start = 1 + payload[0]
        end = start + 1 + payload[start]
        return packet(header, payload[:start] + bytes([len(text)]) + text + payload[end:])

    return fault


def unchanged(header, payload):
    return packet(header, payload)


def result_left(conn, sql):
    """The instance attributes of the result `sql` leaves: the connection's, or, where
    the read raised, the one its traceback holds; and what was raised."""
    try:
        fetch_rows(conn, sql)
        return sorted(vars(conn._result)), None
    except pymysql.MySQLError as error:
        tb, results = error.__traceback__, []
        while tb is not None:
            if tb.tb_frame.f_code is pymysql.connections.MySQLResult.read.__code__:
                results.append(tb.tb_frame.f_locals["self"])
            tb = tb.tb_next
        (result,) = results
        return sorted(vars(result)), type_and_args(error)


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
                with counting_pymysql_rows() as python_rows:
                    outcomes[road] = read(conn), len(python_rows)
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
def real_table(mariadb, fresh_database):
    mariadb.execute("CREATE TABLE t (id INT, x DOUBLE, tail VARCHAR(10))", database=fresh_database)
    mariadb.execute("INSERT INTO t VALUES (1, 1.25, 'end'), (2, 2.5, 'end'), (3, 3.75, 'end')",
                    database=fresh_database)
    return fresh_database


def read_reals(conn):
    """The rows or what was raised, and the outcome of a query after them (PyMySQL leaves
    the rest of a result it failed to convert unread: the next query meets its packets)."""
    rows = outcome(lambda: typed(fetch_rows(conn, REAL_QUERY)), catch=BaseException, describe=type_and_args)
    after = outcome(fetch_rows, conn, "SELECT 6 * 7", catch=BaseException, describe=type_and_args) if conn.open else None
    return rows, after


@pytest.mark.parametrize("text, raises", [
    # A number and then more: float() refuses the whole text.
    (b"1.5-", True), (b"1.5e+", True), (b"-1.5.5", True), (b"2e5e", True),
    # The whole text a number.
    (b"2.5e+1", False), (b"+.5", False),
])
def test_a_float_text_only_partly_a_number_fails_as_pymysql_fails(text, raises, mariadb, real_table, tmp_path):
    outcomes = over_link(mariadb, real_table, tmp_path, real_text(text), 1, read_reals)
    (native, native_python_rows), (plain, _) = outcomes["native"], outcomes["plain"]
    assert native == plain
    (rows, _) = plain
    assert (rows.raised is not None) == raises
    assert rows.raised is None or rows.raised[0] is ValueError
    # The road read the rows, the changed one too: PyMySQL's Python code decoded none.
    assert native_python_rows == 0


@pytest.mark.parametrize("fault, row", [
    (unchanged, 0),
    # The server's error in the middle of the rows.
    (lambda h, p: packet(h, b"\xff" + (1317).to_bytes(2, "little") + b"#70100Query execution was interrupted"), 2),
], ids=["read", "error mid-result"])
def test_the_row_hook_is_taken_off_the_result(fault, row, mariadb, real_table, tmp_path):
    outcomes = over_link(mariadb, real_table, tmp_path, fault, row, lambda conn: result_left(conn, REAL_QUERY))
    (native, native_python_rows), (plain, _) = outcomes["native"], outcomes["plain"]
    # The same attributes left on the result as PyMySQL's own read leaves, the hook not among them.
    assert native == plain
    assert "_read_rowdata_packet" not in plain[0]
    assert native_python_rows == 0


# --- PyMySQL's debug output ---------------------------------------------------------

# In a fresh interpreter: one module's DEBUG set, then prepare_data and the plain steps,
# each with what PyMySQL printed while the table was read and the cache bytes.
DEBUG_LOADS = """
import contextlib
import io
import sys

import pandas
import sqlalchemy

tests, host, port, user, password, database, folder, module = sys.argv[1:]
sys.path.insert(0, tests)
import pymysql.connections
import pymysql.protocol
from oracle import prepare_data_steps
from veltrane import tablehaul

sys.modules[module].DEBUG = True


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


@pytest.mark.parametrize("module", ["pymysql.connections", "pymysql.protocol"])
def test_pymysql_debug_output_is_printed_as_by_the_steps(module, mariadb, real_table, tmp_path):
    from conftest import Child

    args = [os.path.dirname(__file__), mariadb.host, str(mariadb.port), mariadb.user, mariadb.password, real_table,
            str(tmp_path), module]
    outcome = Child(f"import sys\nsys.argv[1:] = {json.dumps(args)}\n" + DEBUG_LOADS, tmp_path)["loads"]
    assert "returned" in outcome, outcome
    kit, plain = outcome["returned"]["kit"], outcome["returned"]["plain"]
    assert kit == plain
    if module == "pymysql.connections":
        # Each row's fields, as PyMySQL's row reading prints them.
        assert "DEBUG: DATA =  3.75" in plain["printed"]
