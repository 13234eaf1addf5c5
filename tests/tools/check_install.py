"""Checks that `pip install .` gives a working package, away from the checkout.

    tests/tools/check_install.py

Installs the checkout into a fresh virtual environment (with the system's
packages, offline, without build isolation: the build tools are the system's),
then runs this file again with the environment's Python from inside it, where
only the installed copies can be imported, and searches the start position.
"""

from __future__ import annotations

import math
import os
import subprocess
import sys
import tempfile
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[2]


def check_installed() -> None:
    """Run by the environment's Python: the installed module and package work."""
    import _flipcore
    import flipcore

    for module in (_flipcore, flipcore):
        assert module.__file__ and module.__file__.startswith(sys.prefix), module.__file__
    start = flipcore.start_position()
    result = _flipcore.minimax_moves(start.board(), 1, 3, -math.inf, math.inf)
    assert result["moves"] == [(3, 2), (2, 3), (5, 4), (4, 5)], result
    # The console script runs the command line of the installed package, and the
    # installed metadata carries the package's own version.
    import importlib.metadata

    from flipcore.version import __version__

    script = Path(sys.prefix) / "bin" / "flipcore"
    shown = subprocess.run([str(script), "--version"], capture_output=True, text=True, check=True).stdout
    assert shown.strip() == f"flipcore {__version__}" == f"flipcore {importlib.metadata.version('flipcore')}", shown
    print("installed:", _flipcore.__file__)


def main() -> int:
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "FLIPCORE_MODULE_DIR")}
    with tempfile.TemporaryDirectory(prefix="flipcore-venv.") as venv:
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True)
        python = str(Path(venv) / "bin" / "python")
        subprocess.run(
            [python, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-index",
             str(CHECKOUT)],
            check=True, env=env, cwd=venv)
        return subprocess.run([python, __file__, "--installed"], env=env, cwd=venv).returncode


if __name__ == "__main__":
    if sys.argv[1:] == ["--installed"]:
        check_installed()
        sys.exit(0)
    sys.exit(main())
