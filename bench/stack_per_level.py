"""C stack taken per level of a recursion that passes through a native function.

The cycle is a rebound `parser.parse` that calls `conv_date` again, run in a
thread of a given stack size. For two depths, the smallest stack (in 4 KiB
steps) that lets the cycle finish is found by bisection, one child
interpreter per try (a try may crash); the difference over the levels is the
stack per level. The same cycle through functools.partial (a C callable that
only calls back) is the interpreter's own share, measured alike.

    .venv/bin/python bench/stack_per_level.py [--depths 100 400]
"""

import argparse
import subprocess
import sys

CHILD = r'''
import datetime, functools, sys, threading, types
import veltrane.horizon as horizon

kind, depth, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sys.setrecursionlimit(1_000_000)
level = 0

def parse(dt):
    global level
    level += 1
    if level < depth:
        via(dt)
    return datetime.datetime(2023, 1, 15)

if kind == "conv_date":
    horizon.parser = types.SimpleNamespace(parse=parse)
    via = horizon.conv_date
else:
    via = functools.partial(parse)
outcome = []

def body():
    try:
        via("2023-01-15")
        outcome.append("finished")
    except RecursionError:
        outcome.append("RecursionError")

threading.stack_size(size)
thread = threading.Thread(target=body)
thread.start()
thread.join()
print(outcome[0] if level == depth else f"stopped at {level}")
'''

STEP = 4096


def finishes(kind, depth, size):
    done = subprocess.run([sys.executable, "-P", "-W", "ignore", "-c", CHILD, kind, str(depth), str(size)],
                          capture_output=True, text=True)
    return done.returncode == 0 and done.stdout.strip() == "finished"


def smallest_stack(kind, depth):
    low, high = 8, 2048  # in steps: 32 KiB .. 8 MiB
    if not finishes(kind, depth, high * STEP):
        raise SystemExit(f"{kind}: depth {depth} does not finish even with {high * STEP} bytes")
    while low < high:
        middle = (low + high) // 2
        if finishes(kind, depth, middle * STEP):
            high = middle
        else:
            low = middle + 1
    return low * STEP


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--depths", type=int, nargs=2, default=[100, 400])
    args = parser.parse_args()
    shallow, deep = args.depths
    shares = {}
    for kind in ("conv_date", "partial"):
        sizes = [smallest_stack(kind, depth) for depth in (shallow, deep)]
        shares[kind] = (sizes[1] - sizes[0]) / (deep - shallow)
        print(f"{kind:10} smallest stack: {sizes[0] // 1024} KiB at depth {shallow}, "
              f"{sizes[1] // 1024} KiB at depth {deep}: {shares[kind]:.0f} bytes per level", flush=True)
    print(f"native share per level: {shares['conv_date'] - shares['partial']:.0f} bytes "
          f"(4 KiB steps: +-{2 * STEP / (deep - shallow):.0f} bytes)")


if __name__ == "__main__":
    main()
