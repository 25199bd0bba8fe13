"""Benchmark: prepare_data against read_sql_table + pickle.dump by hand, and against connectorx.

    .venv/bin/python bench/bench_prepare_data.py [--shape all | mixed numeric text datetime]
                                                 [--rows 100000 1000000] [--runs 3] [--rss-pairs 5]
                                                 [--rss-peers 2] [--no-raw] [--trace opentelemetry]

Run it against an installed build, from outside the source tree's package
folder (for example from bench/ or tests/). It starts a private MariaDB of its
own (tools/private_mariadb.py) and, for each shape and row count, fills one
table in a database of its own:

- mixed: 9 columns (INT, BIGINT, DOUBLE, DECIMAL(10,2), VARCHAR(40), DATETIME,
  DATE, TEXT, with NULLs);
- numeric: INT, SMALLINT, BIGINT, DOUBLE and DECIMAL columns, an INT, a DOUBLE
  and a DECIMAL one with NULLs;
- text: utf8mb4 VARCHAR and TEXT columns of about 50 bytes, with two- and
  four-byte characters and NULLs;
- datetime: DATETIME, DATETIME(6) and DATE columns, one DATETIME with NULLs.

It then times, in interleaved runs whose order rotates from run to run:

- kit: prepare_data reading the database (its cache file removed first);
- by hand: pandas.read_sql_table over one SQLAlchemy connection, then
  pickle.dump to a file, through an engine on the same URL;
- road closed: prepare_data with the native row road closed by its gate (a
  PyMySQL release it does not know), so PyMySQL decodes every row: the load
  as it was before the road;
- mysqlclient: the by-hand steps through SQLAlchemy's mysqlclient dialect,
  when MySQLdb can be imported (PYTHONPATH may point at it);
- connectorx: connectorx.read_sql of SELECT * into a pandas DataFrame, then
  pickle.dump of the frames, when connectorx can be imported (a bench-only
  dependency: pip install connectorx; the frame it gives has its own dtypes);
- raw socket read: the query sent over an open PyMySQL connection and the
  whole result's bytes read from the socket into one buffer, no packet
  parsed (the byte count is learnt once, untimed): the floor of any reader
  (--no-raw leaves it out).

It says which PyMySQL release it ran on and which road the kit's load took,
from what one load of the kit and one with the road closed ran in PyMySQL's
and pandas' Python code (sys.monitoring counts the calls; nothing is
patched): the row road is taken when the kit's load decoded the table's rows
natively and pandas still built the frame from rows
(pandas.io.sql._convert_arrays_to_dataframe ran); a column road when that
function never ran and PyMySQL's MySQLResult._read_row_from_packet decoded
none of the table's rows (it still decodes the one row of the table list,
SHOW FULL TABLES, which prepare_data reads before any table).
--trace opentelemetry turns on OpenTelemetry's PyMySQL and SQLAlchemy
instrumentors (spans kept in memory) before the kit is imported, as a traced
program does; the timed loads then run traced (the peak-RSS children do not).

Each ratio is the median of the per-run ratios of one pair, measured in the
same run, so the server's drift between runs cancels. It also reports the
per-row cost of the kit and by hand at each size, the peak RSS of one load in
a fresh interpreter for each arm (not the raw read), and the cache hit against
pickle.load of the same file, then a table of every shape and size.

Targets of the row road, on every shape and size: kit / by hand <= 0.5 and
below mysqlclient, the kit's per-row cost within 10 % from the smallest to the
largest size, peak RSS no higher than with the road closed, the cache hit
within 1.10 of pickle.load, and the rows decoded natively. Targets of a
column road, at the largest size: kit / connectorx <= 1.0 (1.5 on the numeric
shape), kit / by hand <= 0.25, the kit's peak RSS at most 1.5 x connectorx's,
the kit's per-row cost growing from the smallest to the largest size no more
than by hand's, and the cache hit within 1.10 of pickle.load. Each target's
verdict is printed; the exit status is 0 when the row road's are all met (the
column road's are printed only).

Peak RSS: the open and closed roads build the same objects, so their peaks
differ by where glibc's heap happens to place short-lived blocks, which moves
one road's peak by up to 1 MiB (0.5 %) from one fresh process to the next.
Each road's figure is therefore the median of --rss-pairs fresh-process
loads, the arms' order rotating, and "no higher" is judged at that median's
resolution: open's median at most 0.1 % above closed's (two medians of 7 loads
of the same road, measured in separate runs, have differed by up to 0.11 %;
pass --rss-pairs 7 for that resolution). The peers (by hand, mysqlclient,
connectorx), whose figures are compared only to a 1.5 x target, load in the
first --rss-peers of those rounds. With the defaults, all four shapes at both
sizes took 17 to 18 minutes on one line (4 cores of a 15-core machine at a
load average of 7 to 24).
"""

import argparse
import contextlib
import json
import logging
import os
import pathlib
import pickle
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
import private_mariadb  # noqa: E402

# Each shape: its table's name, its definition, and a fill generated by the
# server from its sequence engine.
SHAPES = {
    "mixed": ("sales", """CREATE TABLE sales (
    id INT PRIMARY KEY,
    qty INT,
    customer BIGINT,
    ratio DOUBLE,
    amount DECIMAL(10,2),
    region VARCHAR(40),
    sold_at DATETIME,
    sold_on DATE,
    note TEXT
)""", """INSERT INTO sales
SELECT seq,
       IF(seq % 7 = 0, NULL, seq % 1000),
       seq * 7919,
       seq / 3,
       IF(seq % 7 = 0, NULL, (seq % 100000) / 100),
       ELT(1 + seq % 5, 'north', 'south', 'east', 'west', 'centre'),
       IF(seq % 7 = 3, NULL, TIMESTAMP('2020-01-01 00:00:00') + INTERVAL seq MINUTE),
       DATE('2020-01-01') + INTERVAL (seq % 1500) DAY,
       IF(seq % 7 = 0, NULL, CONCAT('order ', seq, ' ', REPEAT('z', seq % 30)))
FROM seq_1_to_{rows}"""),
    "numeric": ("numbers", """CREATE TABLE numbers (
    id INT PRIMARY KEY,
    qty INT,
    delta SMALLINT,
    sparse INT,
    customer BIGINT,
    ratio DOUBLE,
    price DOUBLE,
    amount DECIMAL(12,2),
    rate DECIMAL(8,4)
)""", """INSERT INTO numbers
SELECT seq,
       seq % 1000,
       CAST(seq % 30000 AS SIGNED) - 15000,
       IF(seq % 7 = 0, NULL, seq % 5000),
       seq * 7919,
       seq / 3,
       IF(seq % 7 = 3, NULL, seq * 1.25),
       IF(seq % 7 = 0, NULL, (seq % 100000) / 100),
       (seq % 10000) / 10000
FROM seq_1_to_{rows}"""),
    "text": ("texts", """CREATE TABLE texts (
    id INT PRIMARY KEY,
    name VARCHAR(80),
    city VARCHAR(80),
    note TEXT
) DEFAULT CHARSET = utf8mb4""", """INSERT INTO texts
SELECT seq,
       CONCAT('customer ', seq, ' ', REPEAT('x', 30 + seq % 10)),
       CONCAT(ELT(1 + seq % 4, 'Zürich', 'Malmö', 'São Paulo', 'Kraków'), ' ', REPEAT('é', 15 + seq % 10), ' ', seq),
       IF(seq % 7 = 0, NULL, CONCAT('note ', seq, ' ', REPEAT('ü', 10 + seq % 20), ' \U0001F642'))
FROM seq_1_to_{rows}"""),
    "datetime": ("moments", """CREATE TABLE moments (
    id INT PRIMARY KEY,
    created DATETIME,
    updated DATETIME,
    precise DATETIME(6),
    day DATE
)""", """INSERT INTO moments
SELECT seq,
       TIMESTAMP('2020-01-01 00:00:00') + INTERVAL seq MINUTE,
       IF(seq % 7 = 3, NULL, TIMESTAMP('2021-06-01 00:00:00') + INTERVAL seq * 37 SECOND),
       TIMESTAMP('2019-03-01 00:00:00') + INTERVAL seq * 1234567 MICROSECOND,
       DATE('2020-01-01') + INTERVAL (seq % 1500) DAY
FROM seq_1_to_{rows}"""),
}

RATIO_TARGET = 0.5
FLAT_TARGET = 1.10
HIT_TARGET = 1.10
RSS_TOLERANCE = 0.001
# A column road's targets: kit / connectorx by shape, kit / by hand, peak RSS against connectorx.
CONNECTORX_TARGET = {"mixed": 1.0, "numeric": 1.5, "text": 1.0, "datetime": 1.0}
COLUMN_RATIO_TARGET = 0.25
CONNECTORX_RSS_TARGET = 1.5

# One load in a fresh interpreter, for its peak RSS: argv = arm, SQLAlchemy URL, connectorx URL,
# table, cache folder; arm is "open" | "closed" (the kit) | "by hand" | "mysqlclient" | "connectorx".
RSS_CHILD = r"""
import logging, os, pickle, sys
logging.getLogger().addHandler(logging.NullHandler())
arm, url, cx_url, table, folder = sys.argv[1:6]
target = os.path.join(folder, "rss.pkl")
if arm in ("open", "closed"):
    import pymysql
    from veltrane import tablehaul
    if arm == "closed":
        pymysql.VERSION = (0, 0, 0, "closed")
    import sqlalchemy
    u = sqlalchemy.engine.make_url(url)
    haul = tablehaul.MySQLDatabaseTableHaul(u.username, u.password, f"{u.host}:{u.port}", u.database,
                                            cache_path=folder, cache_file="rss.pkl")
    haul.connect()
    haul.prepare_data()
else:
    if arm == "connectorx":
        import connectorx
        frames = [connectorx.read_sql(cx_url, f"SELECT * FROM {table}")]
    else:
        import pandas, sqlalchemy
        engine = sqlalchemy.create_engine(url)
        with engine.connect() as connection:
            frames = [pandas.read_sql_table(table, connection)]
    with open(target, "wb") as file:
        pickle.dump(frames, file)
os.remove(target)
# VmHWM, not ru_maxrss: that one keeps the parent's peak across fork and exec.
with open("/proc/self/status") as status:
    print(next(line.split()[1] for line in status if line.startswith("VmHWM:")))
"""


def timed(work):
    start = time.perf_counter()
    result = work()
    return time.perf_counter() - start, result


@contextlib.contextmanager
def road_closed():
    """The row road's gate closes for an unknown PyMySQL release."""
    import pymysql
    saved = pymysql.VERSION
    pymysql.VERSION = (0, 0, 0, "closed")
    try:
        yield
    finally:
        pymysql.VERSION = saved


@contextlib.contextmanager
def counting_calls():
    """Counts the starts of the Python functions that show which road a load took.

    "rows": PyMySQL's MySQLResult._read_row_from_packet, once per row PyMySQL's Python code decodes;
    "frames from rows": pandas.io.sql._convert_arrays_to_dataframe, once per frame pandas builds from rows.
    """
    import pandas.io.sql
    import pymysql.connections
    monitoring = sys.monitoring
    tool = monitoring.PROFILER_ID
    codes = {pymysql.connections.MySQLResult._read_row_from_packet.__code__: "rows",
             pandas.io.sql._convert_arrays_to_dataframe.__code__: "frames from rows"}
    counts = dict.fromkeys(codes.values(), 0)

    def started(code, offset):
        counts[codes[code]] += 1

    monitoring.use_tool_id(tool, "road calls")
    try:
        monitoring.register_callback(tool, monitoring.events.PY_START, started)
        for code in codes:
            monitoring.set_local_events(tool, code, monitoring.events.PY_START)
        yield counts
    finally:
        for code in codes:
            monitoring.set_local_events(tool, code, 0)
        monitoring.register_callback(tool, monitoring.events.PY_START, None)
        monitoring.free_tool_id(tool)


def trace_with_opentelemetry():
    from opentelemetry.instrumentation.pymysql import PyMySQLInstrumentor
    from opentelemetry.instrumentation.sqlalchemy import SQLAlchemyInstrumentor
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(InMemorySpanExporter()))
    PyMySQLInstrumentor().instrument(tracer_provider=provider)
    # It declares SQLAlchemy < 2.1 but instruments 2.1 as 2.0.
    SQLAlchemyInstrumentor().instrument(tracer_provider=provider, skip_dep_check=True)


def raw_socket_reader(server, database, sql):
    """The query's whole result read off the socket into one buffer: no packet parsed, no value made.

    The result's byte count is learnt once, untimed, by walking its packet headers (column count,
    column definitions, EOF, rows, EOF; PyMySQL asks for no DEPRECATE_EOF).
    """
    import pymysql
    from pymysql.constants import COMMAND
    connection = pymysql.connect(host=server.host, port=server.port, user=server.user,
                                 password=server.password, database=database)
    source = connection._rfile
    connection._execute_command(COMMAND.COM_QUERY, sql)
    total = eofs = 0
    while eofs < 2:
        length = int.from_bytes(source.read(4)[:3], "little")
        body = source.read(length)
        total += 4 + length
        if body[0] == 0xFF:
            raise RuntimeError(f"the raw read's query failed: {body[3:]!r}")
        if body[0] == 0xFE and length < 9:
            eofs += 1
    buffer = bytearray(total)

    def read():
        connection._execute_command(COMMAND.COM_QUERY, sql)
        view = memoryview(buffer)
        done = 0
        while done < total:
            got = source.readinto(view[done:])
            if not got:
                raise RuntimeError("the server closed the raw read's connection")
            done += got
        return done

    return read, connection


def measure(server, shape, rows, runs, rss_pairs, rss_peers, folder, peers, raw):
    import pandas as pd
    import sqlalchemy
    from veltrane import tablehaul

    table, create, fill = SHAPES[shape]
    database = f"bench_{shape}_{rows}"
    server.create_database(database)
    server.execute(create, database=database)
    server.execute(fill.format(rows=rows), database=database)
    haul = tablehaul.MySQLDatabaseTableHaul(server.user, server.password, f"{server.host}:{server.port}",
                                            database, cache_path=folder, cache_file="kit.pkl")
    haul.connect()
    cache = os.path.join(folder, "kit.pkl")
    peer_file = os.path.join(folder, "peer.pkl")
    cx_url = (f"mysql://{urllib.parse.quote(server.user, safe='')}:{urllib.parse.quote(server.password, safe='')}"
              f"@{server.host}:{server.port}/{database}")
    select = f"SELECT * FROM {table}"
    urls = {"by hand": haul.connection_string}
    if "mysqlclient" in peers:
        urls["mysqlclient"] = haul.connection_string.replace("mysql+pymysql://", "mysql+mysqldb://", 1)
    engines = {name: sqlalchemy.create_engine(url) for name, url in urls.items()}

    def kit():
        if os.path.exists(cache):
            os.remove(cache)
        (df,) = haul.prepare_data()
        return df

    def closed_kit():
        with road_closed():
            return kit()

    def by_hand(engine):
        def read():
            with engine.connect() as connection:
                df = pd.read_sql_table(table, connection)
            with open(peer_file, "wb") as file:
                pickle.dump([df], file)
            return df
        return read

    def with_connectorx():
        import connectorx
        df = connectorx.read_sql(cx_url, select)
        with open(peer_file, "wb") as file:
            pickle.dump([df], file)
        return df

    with counting_calls() as on_kit:
        kit()
    with counting_calls() as on_closed:
        closed_kit()

    arms = {"kit": kit, "road closed": closed_kit}
    arms.update({name: by_hand(engine) for name, engine in engines.items()})
    if "connectorx" in peers:
        arms["connectorx"] = with_connectorx
    raw_connection = None
    if raw:
        arms["raw socket read"], raw_connection = raw_socket_reader(server, database, select)
    names = list(arms)
    times = {name: [] for name in names}
    for run in range(runs + 1):
        order = names[run % len(names):] + names[:run % len(names)]
        results = {}
        for name in order:
            elapsed, results[name] = timed(arms[name])
            times[name].append(elapsed)
        if run == 0:  # warm-up; every pandas road gives the same frame, connectorx one of its own
            for name in ("road closed", *engines):
                pd.testing.assert_frame_equal(results[name], results["kit"], check_exact=True)
            if "connectorx" in results:
                assert list(results["connectorx"].columns) == list(results["kit"].columns)
                assert len(results["connectorx"]) == rows
            for values in times.values():
                values.clear()
    if raw_connection is not None:
        raw_connection.close()

    # The cache hit against pickle.load of the same file, in rotated pairs.
    kit()
    hits = {"hit": [], "pickle.load": []}

    def hit():
        (df,) = haul.prepare_data()
        return df

    def plain_load():
        with open(cache, "rb") as file:
            return pickle.load(file)

    for run in range(runs + 1):
        pair = [("hit", hit), ("pickle.load", plain_load)]
        if run % 2:
            pair.reverse()
        for name, work in pair:
            elapsed, _ = timed(work)
            if run:
                hits[name].append(elapsed)

    rss_arms = ["open", "closed", *(name for name in ("by hand", "mysqlclient", "connectorx")
                                     if name == "by hand" or name in peers)]
    rss = {name: [] for name in rss_arms}
    for round_ in range(rss_pairs):
        present = rss_arms if round_ < rss_peers else rss_arms[:2]
        shift = round_ % len(present)
        for arm in present[shift:] + present[:shift]:
            url = urls["mysqlclient" if arm == "mysqlclient" else "by hand"]
            # -P: run from the project root, the child would otherwise import the
            # source folder veltrane/ instead of the installed build.
            child = subprocess.run([sys.executable, "-P", "-c", RSS_CHILD, arm, url, cx_url, table, folder],
                                   check=True, capture_output=True, text=True)
            rss[arm].append(int(child.stdout.split()[-1]))
    for engine in engines.values():
        engine.dispose()
    haul.engine.dispose()
    for path in (cache, peer_file):
        if os.path.exists(path):
            os.remove(path)
    server.drop_database(database)
    return times, hits, rss, on_kit, on_closed


def pair_ratio(times, a, b):
    return statistics.median(x / y for x, y in zip(times[a], times[b]))


class Verdicts:
    """Each target's verdict, printed as it is judged, kept by the set it belongs to."""

    def __init__(self):
        self.met = {"row road": True, "column road": True}

    def judge(self, kind, what, value, target, ok):
        self.met[kind] &= ok
        print(f"{kind} target, {what}: {value} (target {target}): {'met' if ok else 'NOT met'}", flush=True)


def summary_table(report, peers, raw):
    columns = ["kit / by hand", "kit / road closed"]
    columns += [f"kit / {peer}" for peer in ("mysqlclient", "connectorx") if peer in peers]
    columns += ["kit / raw socket read"] if raw else []
    columns += ["peak RSS kit / by hand"] + (["peak RSS kit / connectorx"] if "connectorx" in peers else [])
    columns += ["kit us per row", "by hand us per row", "cache hit / pickle.load", "road"]
    lines = ["| shape | rows | " + " | ".join(columns) + " |", "|---|---|" + "---|" * len(columns)]
    for (shape, rows), line in report.items():
        lines.append(f"| {shape} | {rows} | " + " | ".join(str(line[name]) for name in columns) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", nargs="+", choices=[*SHAPES, "all"], default=["all"])
    parser.add_argument("--rows", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rss-pairs", type=int, default=5)
    parser.add_argument("--rss-peers", type=int, default=2)
    parser.add_argument("--no-raw", dest="raw", action="store_false", help="leave out the raw socket read")
    parser.add_argument("--trace", choices=["opentelemetry"])
    args = parser.parse_args()
    shapes = list(SHAPES) if "all" in args.shape else list(dict.fromkeys(args.shape))
    if args.trace == "opentelemetry":
        trace_with_opentelemetry()
    import pymysql
    peers = []
    versions = {"PyMySQL": pymysql.VERSION_STRING if hasattr(pymysql, "VERSION_STRING")
                else ".".join(map(str, pymysql.VERSION[:3]))}
    try:
        import MySQLdb
        peers.append("mysqlclient")
        versions["mysqlclient"] = ".".join(map(str, MySQLdb.version_info[:3]))
    except ImportError:
        print("mysqlclient (MySQLdb) not importable: its road is not measured")
    try:
        import connectorx
        peers.append("connectorx")
        versions["connectorx"] = connectorx.__version__
    except ImportError:
        print("connectorx not importable (pip install connectorx): its arm is not measured")
    print(json.dumps({**versions, "tracing": args.trace}))

    # A handler of our own: the module's set-up then adds none, and nothing is printed.
    logging.getLogger().addHandler(logging.NullHandler())
    server = private_mariadb.PrivateMariaDB()
    folder = tempfile.mkdtemp(prefix="veltrane-bench-")
    report = {}
    verdicts = Verdicts()
    sizes = sorted(args.rows)
    try:
        for shape in shapes:
            for rows in sizes:
                times, hits, rss, on_kit, on_closed = measure(
                    server, shape, rows, args.runs, args.rss_pairs, args.rss_peers, folder, peers, args.raw)
                medians = {name: statistics.median(values) for name, values in times.items()}
                rss_medians = {name: statistics.median(values) for name, values in rss.items()}
                natively = on_closed["rows"] - on_kit["rows"] >= rows
                column_road = natively and on_kit["frames from rows"] == 0
                road = "column" if column_road else "row" if natively else "plain"
                line = {"shape": shape, "rows": rows, "road": road,
                        "row road taken": natively and not column_road,
                        "column road taken": column_road,
                        "calls in PyMySQL's and pandas' Python code (kit, road closed)": [on_kit, on_closed],
                        "median s": {k: round(v, 3) for k, v in medians.items()},
                        "kit / by hand": round(pair_ratio(times, "kit", "by hand"), 3),
                        "road closed / by hand": round(pair_ratio(times, "road closed", "by hand"), 3),
                        "kit / road closed": round(pair_ratio(times, "kit", "road closed"), 3),
                        "kit us per row": round(medians["kit"] / rows * 1e6, 3),
                        "by hand us per row": round(medians["by hand"] / rows * 1e6, 3),
                        "cache hit / pickle.load": round(pair_ratio(hits, "hit", "pickle.load"), 3),
                        "peak RSS KiB, medians": rss_medians,
                        "peak RSS kit / by hand": round(rss_medians["open"] / rss_medians["by hand"], 3),
                        "peak RSS KiB, each load": rss}
                for peer in peers:
                    line[f"kit / {peer}"] = round(pair_ratio(times, "kit", peer), 3)
                    line[f"{peer} / by hand"] = round(pair_ratio(times, peer, "by hand"), 3)
                    line[f"peak RSS kit / {peer}"] = round(rss_medians["open"] / rss_medians[peer], 3)
                if args.raw:
                    line["kit / raw socket read"] = round(pair_ratio(times, "kit", "raw socket read"), 3)
                report[shape, rows] = line
                print(json.dumps(line), flush=True)

                where = f"{shape}, {rows} rows"
                judge = verdicts.judge
                judge("row road", f"{where}, kit / by hand", line["kit / by hand"], f"<= {RATIO_TARGET}",
                      line["kit / by hand"] <= RATIO_TARGET)
                if "mysqlclient" in peers:
                    judge("row road", f"{where}, kit / mysqlclient", line["kit / mysqlclient"], "< 1",
                          line["kit / mysqlclient"] < 1)
                judge("row road", f"{where}, peak RSS KiB open / closed",
                      f"{rss_medians['open']} / {rss_medians['closed']}", f"open <= closed + {RSS_TOLERANCE:.1%}",
                      rss_medians["open"] <= rss_medians["closed"] * (1 + RSS_TOLERANCE))
                judge("row road", f"{where}, cache hit / pickle.load", line["cache hit / pickle.load"],
                      f"<= {HIT_TARGET}", line["cache hit / pickle.load"] <= HIT_TARGET)
                judge("row road", f"{where}, rows decoded natively", natively, "True", natively)
                if rows != sizes[-1]:
                    continue
                judge("column road", f"{where}, kit / by hand", line["kit / by hand"], f"<= {COLUMN_RATIO_TARGET}",
                      line["kit / by hand"] <= COLUMN_RATIO_TARGET)
                if "connectorx" in peers:
                    judge("column road", f"{where}, kit / connectorx", line["kit / connectorx"],
                          f"<= {CONNECTORX_TARGET[shape]}", line["kit / connectorx"] <= CONNECTORX_TARGET[shape])
                    judge("column road", f"{where}, peak RSS kit / connectorx", line["peak RSS kit / connectorx"],
                          f"<= {CONNECTORX_RSS_TARGET}", line["peak RSS kit / connectorx"] <= CONNECTORX_RSS_TARGET)
                else:
                    verdicts.met["column road"] = False
                    print(f"column road targets, {where}: kit / connectorx and its peak RSS not measured")
                judge("column road", f"{where}, cache hit / pickle.load", line["cache hit / pickle.load"],
                      f"<= {HIT_TARGET}", line["cache hit / pickle.load"] <= HIT_TARGET)
                judge("column road", f"{where}, column road taken", column_road, "True", column_road)
            if len(sizes) > 1:
                small, large = report[shape, sizes[0]], report[shape, sizes[-1]]
                growth = round(large["kit us per row"] / small["kit us per row"], 3)
                by_hand_growth = round(large["by hand us per row"] / small["by hand us per row"], 3)
                span = f"{shape}, per-row cost {sizes[-1]} rows / {sizes[0]} rows"
                verdicts.judge("row road", f"{span}, kit", growth, f"<= {FLAT_TARGET}", growth <= FLAT_TARGET)
                verdicts.judge("column road", f"{span}, kit (by hand {by_hand_growth})", growth,
                               f"<= by hand's {by_hand_growth}", growth <= by_hand_growth)
        print(summary_table(report, peers, args.raw))
        for kind, met in verdicts.met.items():
            print(f"{kind} targets met" if met else f"{kind} targets NOT met")
        return 0 if verdicts.met["row road"] else 1
    finally:
        server.stop()
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)


if __name__ == "__main__":
    sys.exit(main())
