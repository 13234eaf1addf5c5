"""./dev run from another directory: the command runs where the caller is.

Inside the build environment (where the tests run) ./dev runs its command at once,
so this checks the commands' side: the caller's directory, relative names in it,
the module just built. How the root makes host paths reachable is
test_enter_root.py.
"""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

CHECKOUT = Path(__file__).resolve().parents[3]

SCRIPT = """\
import os, sys
import _flipcore
from flipcore.apps.cli import main
print(os.getcwd())
print(_flipcore.__file__)
open("written-here.txt", "w").write(" ".join(sys.argv[1:]))
sys.exit(main(["selfplay", "--games", "1", "--depth", "1", "--seed", "1",
                  "--ai-data", "relative.bin"]))
"""


def dev(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    # ./dev makes the data directory it shares with the root: one under the test's own.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "FLIPCORE_MODULE_DIR")}
    env["XDG_DATA_HOME"] = str(cwd / "xdg")
    return subprocess.run([str(CHECKOUT / "dev"), *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=240)


# ./dev run builds build/release, which the sanitized run must leave to the unit run.
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="builds the release tree")
def test_run_uses_the_callers_directory_and_the_module_just_built(tmp_path: Path) -> None:
    (tmp_path / "script.py").write_text(SCRIPT)
    done = dev("run", "python3", "script.py", "an argument", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    cwd, module = done.stdout.splitlines()[:2]
    assert Path(cwd) == tmp_path
    assert Path(module).parent == CHECKOUT / "build" / "release"
    assert (tmp_path / "written-here.txt").read_text() == "an argument"
    # The relative --ai-data names a file in the caller's directory, not the checkout.
    assert (tmp_path / "relative.bin").stat().st_size > 1062
    assert not (CHECKOUT / "relative.bin").exists()


@pytest.mark.parametrize(
    "args, message",
    [(["run"], "run needs a command"), (["run", "no-such-program-here"], "command not found"),
     (["frobnicate"], "usage: ./dev COMMAND")],
)
def test_bad_commands_fail_with_a_message(tmp_path: Path, args: list[str], message: str) -> None:
    done = dev(*args, cwd=tmp_path)
    assert done.returncode != 0
    assert message in done.stderr
