"""Runs a step of the set-up so that it is never silent for long.

    live_progress.py pip SITE_PACKAGES TOTAL -- PIP ARGS...
        Runs pip quietly and writes a "veltrane:" line to standard error every few
        seconds naming the package pip is at: while it collects, the last one it
        named; while it installs, the last one that landed in SITE_PACKAGES.
    live_progress.py ninja -- NINJA ARGS...
        Runs Ninja on a pseudo-terminal, where it reports each step as the step
        starts (on a pipe it reports a step when it ends), and writes those
        reports and the rest of its output as plain lines to standard output.

The exit status is the child's.
"""

import os
import pathlib
import pty
import re
import select
import subprocess
import sys
import threading
import time

TICK = 5.0  # seconds between two lines while nothing else is said: well under 10
ANSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")
STATUS = re.compile(rb"^\[\d+/\d+\] (.*)$")


def say(text):
    print(f"veltrane: {text}", file=sys.stderr, flush=True)


def dist_infos(site_packages):
    try:
        return {entry.name: entry.stat().st_mtime for entry in os.scandir(site_packages)
                if entry.name.endswith(".dist-info")}
    except OSError:
        return {}


def run_pip(site_packages, total, command):
    before = set(dist_infos(site_packages))
    # pip names each package it collects in its normal output; only that is read.
    # close_fds off: a requirements file may be a pipe that the shell handed down (<(...)).
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=None, text=True, bufsize=1, close_fds=False)
    state = {"collected": 0, "last": None, "installing": False}
    done = threading.Event()

    def read():
        for line in child.stdout:
            # A pinned wheel found in a local folder is "Processing" instead.
            if line.startswith(("Collecting ", "Processing ")):
                state["collected"] += 1
                state["last"] = line.split()[1]
            elif line.startswith("Installing collected packages"):
                state["installing"] = True
            elif line.startswith(("ERROR", "WARNING")) or not line.startswith(("  ", "Collecting", "Requirement",
                                                                               "Installing", "Successfully",
                                                                               "Looking", "Processing", "Using",
                                                                               "Downloading", "Obtaining")):
                sys.stderr.write(line)
                sys.stderr.flush()
        done.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    while not done.wait(TICK):
        if state["installing"]:
            new = {name: mtime for name, mtime in dist_infos(site_packages).items() if name not in before}
            last = max(new, key=new.get).removesuffix(".dist-info") if new else "the first one"
            say(f"  installing: {len(new)} of about {total} packages in place, now past {last}")
        elif state["last"]:
            say(f"  collecting {state['last']} ({state['collected']} of about {total})")
        else:
            say("  pip is starting")
    reader.join()
    return child.wait()


def run_ninja(command):
    env = dict(os.environ)
    # Ninja reports steps as they start only on a terminal that is not "dumb".
    if env.get("TERM", "dumb") == "dumb":
        env["TERM"] = "xterm"
    # Numbered by the steps started, so that each start line has its own number.
    env.setdefault("NINJA_STATUS", "[%s/%t] ")
    pid, fd = pty.fork()
    if pid == 0:  # the child: Ninja, with the terminal as its output
        try:
            os.execvpe(command[0], command, env)
        finally:
            os._exit(127)
    seen = set()
    pending = b""
    out = sys.stdout.buffer
    last_status, quiet_since = None, time.monotonic()
    while True:
        # A long step (the precompiled header) says every few seconds that it still runs.
        ready, _, _ = select.select([fd], [], [], TICK)
        if not ready:
            if last_status is not None:
                out.write(last_status + b" (still building, %d s after this step started)\n" % (time.monotonic() - quiet_since))
                out.flush()
            continue
        try:
            data = os.read(fd, 65536)
        except OSError:  # the terminal closes when Ninja ends
            data = b""
        if not data:
            break
        pending += data
        # A status line ends with "erase to the end of the line", not with a newline.
        *pieces, pending = re.split(rb"\r\n|\r|\n|\x1b\[K", pending)
        for piece in pieces:
            text = ANSI.sub(b"", piece).rstrip()
            if not text:
                continue
            status = STATUS.match(text)
            # A step's line comes at its start and again at its end: once is enough.
            if status:
                if status.group(1) in seen:
                    continue
                seen.add(status.group(1))
                last_status, quiet_since = text, time.monotonic()
            out.write(text + b"\n")
            out.flush()
    if ANSI.sub(b"", pending).strip():
        out.write(ANSI.sub(b"", pending).rstrip() + b"\n")
        out.flush()
    os.close(fd)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def main(argv):
    split = argv.index("--")
    head, command = argv[:split], argv[split + 1:]
    if head[0] == "pip":
        return run_pip(pathlib.Path(head[1]), head[2], command)
    if head[0] == "ninja":
        return run_ninja(command)
    raise SystemExit(f"unknown step {head[0]!r}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
