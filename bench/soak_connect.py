"""Soak: construct MySQLDatabaseTableHaul and connect, then each kind of failure beside a plain-Python twin.

    .venv/bin/python bench/soak_connect.py [--iterations 10000] [--every 1000] [--collect]
                                           [--calls 5000] [--kinds all]

Run it from the project root against an installed build (the .venv that
scripts/test.sh builds). It starts a private MariaDB of its own
(tools/private_mariadb.py). With the defaults it takes about half an hour:
PyMySQL loads the system's certificate store for every connection attempt
(its default TLS context), which makes one connect cost about 0.1 s of CPU.

Part one, in this process, cycles --iterations times through four kinds of
connect: good credentials, a wrong password, an unknown database and a closed
port. At each checkpoint it prints the resident memory of this process, the
client connections the server sees, the SQLAlchemy engines still alive and
how many full collections the cycle collector has run. A SQLAlchemy Engine
sits in a reference cycle of its own, so a dropped engine (and the pooled
connection it holds) goes only when the collector runs; with --collect the
script runs gc.collect() before each checkpoint. At the end it collects once
more and checks that nothing accumulated: no engine and no server connection
left, the number of tracked objects back to what it was after the warm-up,
no log line holding the password.

Part two measures each kind of connect on its own (a good one, a wrong
password, an unknown database, a closed port, and a URL that create_engine
cannot parse), --calls times after a warm-up, each in a fresh interpreter:
once with MySQLDatabaseTableHaul and once with a plain-Python twin doing the
same steps (create_engine, `with engine.connect(): pass`, logging.error of the
prefix and the masked text, re-raise, caught by the caller). The children run
side by side, so ours and the twin's figures come from the same run against
the same server. For each kind it prints the growth of resident memory over
the warm-up and then at the checkpoints, for ours and the twin, and the ratio
of resident memory ours/twin. At the end it prints the full collections run
during the calls and what the last gc.collect() freed, and then what is still
held against the start: interpreter memory blocks, the same without the type
attribute cache, tracked objects, bytes in use in the C heap (glibc
mallinfo2, which also sees OpenSSL's memory) and resident memory, then after
malloc_trim(0).

How to read it: every connect that reaches the driver leaves a reference
cycle (SQLAlchemy's exception handling keeps the exception in frames of its
own traceback; a good connect's engine is a cycle of its own) that holds a
PyMySQL connection and its TLS context, about 0.8 MiB of OpenSSL memory, until
the cycle collector frees it. Most go at a young collection; the few that have
been promoted wait for a full one, which runs only after tens of thousands of
objects have built up. So resident memory rises with no gc.collect() in both
columns, by an amount that depends on where the collector's thresholds fall
among the calls (it differs between ours and the twin either way round, and
moves when gc.set_threshold moves them), and the allocator keeps the freed
memory (malloc_trim gives it back). What is held after gc.collect() is the figure that must match the
twin's. The type attribute cache keeps the last attribute name looked up in
each of its 4096 slots; names made afresh for a single look-up (SQLAlchemy's
and pybind11's) stay there until the slot is reused, a bounded amount, which
is why "blocks" differs and "uncached" does not. The exit status is 1 if any
check fails.
"""

import argparse
import collections
import ctypes
import gc
import json
import logging
import pathlib
import socket
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))

WARM_UP = 200
CHILD_WARM_UP = 100
CHECKPOINTS = (500, 1000, 2000, 5000, 10000, 20000)
PREFIX = "Error connecting to the database: "
BAD_URL = "not a database URL"

# Kind of connect -> what every call must end in: "ok", or the exception's
# class and, for a driver error, the driver's error number.
KINDS = {
    "good": "ok",
    "wrong password": "OperationalError 1045",
    "unknown database": "OperationalError 1049",
    "closed port": "OperationalError 2003",
    "bad URL": "ArgumentError",
}


def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


class CHeap:
    """glibc's view of the C heap; None where the C library has no mallinfo2."""

    class _Info(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                     "uordblks", "fordblks", "keepcost")]

    def __init__(self):
        libc = ctypes.CDLL(None)
        self._mallinfo2 = getattr(libc, "mallinfo2", None)
        self._malloc_trim = getattr(libc, "malloc_trim", None)
        if self._mallinfo2 is not None:
            self._mallinfo2.restype = self._Info

    def in_use_mib(self):
        if self._mallinfo2 is None:
            return None
        info = self._mallinfo2()
        return (info.uordblks + info.hblkhd) / 2**20

    def trim(self):
        if self._malloc_trim is not None:
            self._malloc_trim(0)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Counting(logging.Handler):
    """Installed before the import, so the module's set-up leaves it alone."""

    def __init__(self):
        super().__init__()
        self.counts = collections.Counter()
        self.leaked = 0
        self.secrets = ()

    def emit(self, record):
        message = record.getMessage()
        self.counts[record.levelname] += 1
        self.leaked += any(secret in message for secret in self.secrets)


def install_counting_handler():
    handler = Counting()
    root = logging.getLogger()
    root.addHandler(handler)
    root.setLevel(logging.INFO)
    return handler


def masked(text, url):
    """The text with the URL's password, in the clear or encoded, as "***"."""
    credentials = url.partition("://")[2].partition("@")[0]
    encoded = credentials.partition(":")[2]
    for secret in (urllib.parse.unquote(encoded, errors="replace"), encoded):
        if secret:
            text = text.replace(secret, "***")
    return text


def twin_class():
    """MySQLDatabaseTableHaul's construction and connect, written in Python."""
    from sqlalchemy import create_engine
    from sqlalchemy.exc import SQLAlchemyError

    class TwinHaul:
        def __init__(self, username, password, host, database, cache_path=".", cache_file="db_cache.pkl"):
            if not all([username, password, host, database]):
                raise ValueError("All connection parameters must be provided and not None.")
            self.connection_string = (
                "mysql+pymysql://" + urllib.parse.quote(format(username, ""), safe="") + ":"
                + urllib.parse.quote(format(password, ""), safe="") + "@" + format(host, "") + "/"
                + format(database, ""))
            self.engine = None
            self.cache_path = cache_path
            self.cache_file = cache_file
            logging.basicConfig(level=logging.INFO)

        def connect(self):
            try:
                self.engine = create_engine(self.connection_string)
                with self.engine.connect():
                    pass
                logging.info("Successfully connected to the database.")
            except SQLAlchemyError as e:
                logging.error(PREFIX + masked(format(e, ""), self.connection_string))
                raise

    return TwinHaul


def outcome_of(error):
    orig = getattr(error, "orig", None)
    if orig is not None and orig.args and isinstance(orig.args[0], int):
        return f"{type(error).__name__} {orig.args[0]}"
    return type(error).__name__


# --- part two: one kind, one implementation, in a child process --------------

def child(args):
    """Runs one kind of connect --calls times; writes JSON lines to stdout."""
    server = json.loads(sys.stdin.read())
    handler = install_counting_handler()
    handler.secrets = (server["password"], urllib.parse.quote(server["password"], safe=""))

    import sqlalchemy.exc
    from veltrane import tablehaul  # both children import it, so both start from the same heap

    haul_class = tablehaul.MySQLDatabaseTableHaul if args.child == "ours" else twin_class()
    host = f"{server['host']}:{server['port']}"
    values = {
        "good": (server["user"], server["password"], host, "soak"),
        "wrong password": (server["user"], server["password"] + "-wrong", host, "soak"),
        "unknown database": (server["user"], server["password"], host, "no_such_db"),
        "closed port": (server["user"], server["password"], f"127.0.0.1:{server['closed_port']}", "soak"),
        "bad URL": (server["user"], server["password"], host, "soak"),
    }[args.kind]
    outcomes = collections.Counter()

    def one():
        haul = haul_class(*values)
        if args.kind == "bad URL":
            haul.connection_string = BAD_URL
        try:
            haul.connect()
            outcomes["ok"] += 1
        except sqlalchemy.exc.SQLAlchemyError as error:
            outcomes[outcome_of(error)] += 1

    heap = CHeap()
    imported = resident_mib()
    for _ in range(CHILD_WARM_UP):
        one()
    gc.collect()
    sys._clear_type_cache()
    outcomes.clear()
    handler.counts.clear()
    base = {"rss": resident_mib(), "blocks": sys.getallocatedblocks(), "objects": len(gc.get_objects()),
            "heap": heap.in_use_mib(), "imported": imported, "full_gcs": gc.get_stats()[2]["collections"]}
    print(json.dumps({"base": base}), flush=True)
    started = time.monotonic()
    for i in range(1, args.calls + 1):
        one()
        if i in CHECKPOINTS or i == args.calls:
            if args.collect:
                gc.collect()
            print(json.dumps({"calls": i, "rss": resident_mib(), "seconds": time.monotonic() - started}), flush=True)
    held = {"full_gcs": gc.get_stats()[2]["collections"], "garbage": gc.collect()}
    held.update(rss=resident_mib(), blocks=sys.getallocatedblocks(), objects=len(gc.get_objects()),
                heap=heap.in_use_mib())
    # The type attribute cache keeps the last name looked up in each of its
    # slots: a name made afresh for one look-up stays until the slot is reused.
    sys._clear_type_cache()
    held["blocks_uncached"] = sys.getallocatedblocks()
    heap.trim()
    held["rss_trimmed"] = resident_mib()
    print(json.dumps({"held": held, "outcomes": outcomes, "log": handler.counts, "leaked": handler.leaked}),
          flush=True)
    return 0


def run_children(server, closed_port, kinds, calls, collect):
    """Starts ours and the twin for every kind at once; returns their reports."""
    details = json.dumps({"host": server.host, "port": server.port, "user": server.user,
                          "password": server.password, "closed_port": closed_port})
    running = {}
    for kind in kinds:
        for impl in ("ours", "twin"):
            command = [sys.executable, str(pathlib.Path(__file__).resolve()), "--child", impl, "--kind", kind,
                       "--calls", str(calls)] + (["--collect"] if collect else [])
            process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            process.stdin.write(details)
            process.stdin.close()
            running[kind, impl] = process
    reports = {}
    for key, process in running.items():
        lines = [json.loads(line) for line in process.stdout]
        process.wait()
        report = {"status": process.returncode, "checkpoints": []}
        for line in lines:
            if "calls" in line:
                report["checkpoints"].append(line)
            else:
                report.update(line)
        reports[key] = report
    return reports


def print_kinds(reports, kinds, calls):
    """The per-kind table; returns the checks."""
    marks = sorted({c["calls"] for r in reports.values() for c in r["checkpoints"]})
    print(f"\neach kind alone, {calls} calls after {CHILD_WARM_UP} warm-up calls and gc.collect(), "
          "in a fresh interpreter each; ours beside the plain-Python twin, run side by side")
    print("resident memory growth (MiB) over the warm-up (from the import on), then from the start after n calls,")
    print("no gc.collect() unless --collect:")
    print(f"{'kind':>17} {'':>9}{'warm-up':>8} |" + "".join(f"{m:>8}" for m in marks) + f"{'seconds':>9}")
    checks = {}
    for kind in kinds:
        rows = {impl: reports[kind, impl] for impl in ("ours", "twin")}
        if any(r["status"] != 0 or "held" not in r for r in rows.values()):
            checks[f"{kind}: both children finished"] = False
            continue
        at = {impl: {c["calls"]: c for c in r["checkpoints"]} for impl, r in rows.items()}
        for impl, r in rows.items():
            growth = "".join(f"{at[impl][m]['rss'] - r['base']['rss']:>+8.1f}" for m in marks)
            warm_up = r["base"]["rss"] - r["base"]["imported"]
            print(f"{kind if impl == 'ours' else '':>17} {impl:>9}{warm_up:>+8.1f} |{growth}"
                  f"{at[impl][marks[-1]]['seconds']:>9.0f}")
        ratio = "".join(f"{at['ours'][m]['rss'] / at['twin'][m]['rss']:>8.3f}" for m in marks)
        print(f"{'':>17} {'ours/twin':>9}{'':>8} |{ratio}   (resident memory, not growth)")
        for impl, r in rows.items():
            checks[f"{kind}: every call of {impl} ended in {KINDS[kind]}"] = (
                dict(r["outcomes"]) == {KINDS[kind]: calls})
            lines = {"INFO": calls} if KINDS[kind] == "ok" else {"ERROR": calls}
            checks[f"{kind}: one log line per call of {impl}, none with the password"] = (
                dict(r["log"]) == lines and r["leaked"] == 0)

    print("\nat the end: full collections during the calls, objects the last gc.collect() freed; after it,")
    print("what is still held against the start (after the warm-up): interpreter memory blocks (then without")
    print("the type attribute cache), tracked objects, C heap in use, resident memory (then after malloc_trim):")
    print(f"{'kind':>17} {'':>9}{'full gcs':>9}{'freed':>8}{'blocks':>8}{'uncached':>9}{'objects':>8}"
          f"{'C heap MiB':>11}{'rss MiB':>8}{'trimmed':>8}")
    for kind in kinds:
        rows = {impl: reports[kind, impl] for impl in ("ours", "twin")}
        if any("held" not in r for r in rows.values()):
            continue
        held = {}
        for impl, r in rows.items():
            base, end = r["base"], r["held"]
            heap = None if base["heap"] is None else end["heap"] - base["heap"]
            held[impl] = {"blocks": end["blocks"] - base["blocks"],
                          "uncached": end["blocks_uncached"] - base["blocks"],
                          "objects": end["objects"] - base["objects"], "heap": heap,
                          "trimmed": end["rss_trimmed"] - base["rss"]}
            heap_text = "n/a" if heap is None else f"{heap:+.2f}"
            print(f"{kind if impl == 'ours' else '':>17} {impl:>9}{end['full_gcs'] - base['full_gcs']:>9}"
                  f"{end['garbage']:>8}{held[impl]['blocks']:>+8}{held[impl]['uncached']:>+9}"
                  f"{held[impl]['objects']:>+8}{heap_text:>11}{end['rss'] - base['rss']:>+8.1f}"
                  f"{held[impl]['trimmed']:>+8.1f}")
        ours, twin = held["ours"], held["twin"]
        checks[f"{kind}: after gc.collect() ours holds no more than the twin"] = (
            ours["uncached"] - twin["uncached"] < 500 and ours["objects"] - twin["objects"] < 500
            and (ours["heap"] is None or ours["heap"] - twin["heap"] < 1.0)
            and ours["trimmed"] - twin["trimmed"] < 4)
    return checks


# --- part one: the mixed cycle in this process --------------------------------

def mixed_cycle(args, server, closed_port, handler):
    import sqlalchemy.exc
    from sqlalchemy.engine import Engine
    from veltrane import tablehaul

    def engines_alive():
        return sum(1 for o in gc.get_objects() if isinstance(o, Engine))

    Haul = tablehaul.MySQLDatabaseTableHaul
    host = f"{server.host}:{server.port}"
    kinds = [
        ("good", (server.user, server.password, host, "soak")),
        ("wrong password", (server.user, server.password + "-wrong", host, "soak")),
        ("unknown database", (server.user, server.password, host, "no_such_db")),
        ("closed port", (server.user, server.password, f"127.0.0.1:{closed_port}", "soak")),
    ]
    outcomes = collections.Counter()

    def one(i):
        kind, values = kinds[i % len(kinds)]
        haul = Haul(*values)
        try:
            haul.connect()
            outcomes[kind, "ok"] += 1
        except sqlalchemy.exc.OperationalError:
            outcomes[kind, "OperationalError"] += 1

    for i in range(WARM_UP):
        one(i)
    gc.collect()
    baseline_objects = len(gc.get_objects())
    baseline_rss = resident_mib()
    outcomes.clear()
    print(f"after {WARM_UP} warm-up connects and gc.collect(): rss {baseline_rss:.1f} MiB, "
          f"{baseline_objects} tracked objects")
    print(f"{'done':>7} {'rss MiB':>8} {'server conns':>12} {'engines':>8} {'full gcs':>8} {'seconds':>8}")

    checkpoints = []
    started = time.monotonic()
    for i in range(1, args.iterations + 1):
        one(i)
        if i % args.every == 0:
            if args.collect:
                gc.collect()
            row = (i, resident_mib(), server.connection_count(), engines_alive(),
                   gc.get_stats()[2]["collections"])
            checkpoints.append(row)
            print(f"{row[0]:>7} {row[1]:>8.1f} {row[2]:>12} {row[3]:>8} {row[4]:>8} "
                  f"{time.monotonic() - started:>8.1f}", flush=True)

    lingering = (server.connection_count(), engines_alive())
    gc.collect()
    settled = (server.wait_connection_count(0, timeout=10), engines_alive())
    extra_objects = len(gc.get_objects()) - baseline_objects

    print()
    for (kind, outcome), count in sorted(outcomes.items()):
        print(f"{kind:>17}: {count} {outcome}")
    print(f"log lines: {dict(handler.counts)}; lines holding the password: {handler.leaked}")
    print(f"at the end, server connections / engines alive: {lingering[0]} / {lingering[1]}; "
          f"after gc.collect(): {settled[0]} / {settled[1]}")
    print(f"tracked objects after gc.collect(), against the warm-up: {extra_objects:+d}")
    if checkpoints:
        print(f"resident memory: warm-up {baseline_rss:.1f} MiB, most {max(c[1] for c in checkpoints):.1f} MiB, "
              f"end {checkpoints[-1][1]:.1f} MiB; most server connections at a checkpoint: "
              f"{max(c[2] for c in checkpoints)}")

    expected_good = sum(1 for i in range(1, args.iterations + 1) if i % len(kinds) == 0)
    checks = {
        "every good connect succeeded": outcomes["good", "ok"] == expected_good,
        "every bad connect failed": sum(outcomes.values()) == args.iterations,
        "no connection or engine left": settled == (0, 0),
        "no tracked objects accumulated": extra_objects < 1000,
        "no password in a log line": handler.leaked == 0,
    }
    if args.collect and checkpoints:
        second_half = [c[1] for c in checkpoints if c[0] > args.iterations // 2]
        checks["resident memory flat over the second half"] = max(second_half) - min(second_half) < 4
    return checks


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=10_000, help="connects of the mixed cycle (0: skip it)")
    parser.add_argument("--every", type=int, default=1_000)
    parser.add_argument("--collect", action="store_true", help="gc.collect() before each checkpoint")
    parser.add_argument("--calls", type=int, default=5_000, help="connects per kind and implementation (0: skip)")
    parser.add_argument("--kinds", default="all", help="comma-separated kinds for part two: " + ", ".join(KINDS))
    parser.add_argument("--child", choices=("ours", "twin"), help=argparse.SUPPRESS)
    parser.add_argument("--kind", choices=tuple(KINDS), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args)
    kinds = list(KINDS) if args.kinds == "all" else [k.strip() for k in args.kinds.split(",")]
    unknown = [k for k in kinds if k not in KINDS]
    if unknown:
        parser.error(f"unknown kinds: {unknown}")

    handler = install_counting_handler()
    import private_mariadb

    server = private_mariadb.PrivateMariaDB()
    try:
        server.create_database("soak")
        handler.secrets = (server.password,)
        closed_port = free_port()
        checks = {}
        if args.iterations > 0:
            checks.update(mixed_cycle(args, server, closed_port, handler))
        if args.calls > 0:
            print(f"\nstarting {2 * len(kinds)} child interpreters ({args.calls} calls each) ...", flush=True)
            started = time.monotonic()
            reports = run_children(server, closed_port, kinds, args.calls, args.collect)
            print(f"children done in {time.monotonic() - started:.0f} s")
            checks.update(print_kinds(reports, kinds, args.calls))
            checks["no server connection left"] = server.wait_connection_count(0, timeout=10) == 0
        print()
        for name, ok in checks.items():
            print(f"{'ok  ' if ok else 'FAIL'} {name}")
        return 0 if all(checks.values()) else 1
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
