"""The set-up of the project's commands (scripts/env.sh), seen from the suite that it set up."""

import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_a_set_up_with_nothing_to_do_says_so_in_one_line():
    # The suite runs right after the set-up, so the environment is current and
    # nothing may be installed or built again. VELTRANE_SKIP_INSTALL keeps a
    # wrong verdict from reinstalling the running environment.
    env = {name: value for name, value in os.environ.items() if not name.startswith(("LD_PRELOAD", "ASAN_", "UBSAN_"))}
    env.update(VELTRANE_VENV=sys.prefix, VELTRANE_SKIP_INSTALL="1")
    done = subprocess.run(["bash", "-c", 'source scripts/env.sh && ensure_setup "the tests"'], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # The README shows the line of the default environment.
    (documented,) = re.findall(r"^```text\n(veltrane: \.venv is up to date.*)\n```$", (ROOT / "README.md").read_text(), re.M)
    assert (done.stdout, done.stderr) == ("", documented.replace(".venv", pathlib.Path(sys.prefix).name, 1) + "\n")
