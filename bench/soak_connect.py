"""Soak: construct MySQLDatabaseTableHaul and connect 10,000 times.

    .venv/bin/python bench/soak_connect.py [--iterations 10000] [--every 1000] [--collect]

Run it against an installed build, from outside the source tree's package
folder (for example from bench/ or tests/). It starts a private MariaDB of its
own (tools/private_mariadb.py) and cycles through four kinds of connect: good
credentials, a wrong password, an unknown database and a closed port.

At each checkpoint it prints the resident memory of this process, the client
connections the server sees, the SQLAlchemy engines still alive and how many
full collections the cycle collector has run. A SQLAlchemy Engine sits in a
reference cycle of its own, so a dropped engine (and the pooled connection it
holds) goes only when the collector runs; with --collect the script runs
gc.collect() before each checkpoint, which shows the memory flat.

At the end it collects once more and checks that nothing accumulated: no
engine and no server connection left, the number of tracked objects back to
what it was after the warm-up, no log line holding the password (exit status
1 if any check fails).
"""

import argparse
import collections
import gc
import logging
import pathlib
import socket
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
import private_mariadb  # noqa: E402

WARM_UP = 200


def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=10_000)
    parser.add_argument("--every", type=int, default=1_000)
    parser.add_argument("--collect", action="store_true", help="gc.collect() before each checkpoint")
    args = parser.parse_args()

    handler = Counting()
    root = logging.getLogger()
    root.addHandler(handler)
    root.setLevel(logging.INFO)

    import sqlalchemy.exc
    from sqlalchemy.engine import Engine
    from veltrane import tablehaul

    def engines_alive():
        return sum(1 for o in gc.get_objects() if isinstance(o, Engine))

    Haul = tablehaul.MySQLDatabaseTableHaul
    server = private_mariadb.PrivateMariaDB()
    try:
        server.create_database("soak")
        host = f"{server.host}:{server.port}"
        handler.secrets = (server.password,)
        kinds = [
            ("good", (server.user, server.password, host, "soak")),
            ("wrong password", (server.user, server.password + "-wrong", host, "soak")),
            ("unknown database", (server.user, server.password, host, "no_such_db")),
            ("closed port", (server.user, server.password, f"127.0.0.1:{free_port()}", "soak")),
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
        if args.collect:
            second_half = [c[1] for c in checkpoints if c[0] > args.iterations // 2]
            checks["resident memory flat over the second half"] = max(second_half) - min(second_half) < 4
        for name, ok in checks.items():
            print(f"{'ok  ' if ok else 'FAIL'} {name}")
        return 0 if all(checks.values()) else 1
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
