"""Checks that the package builds, installs and works away from the checkout.

    tests/tools/check_install.py

Builds an sdist and, from it, a wheel (`python -m build --no-isolation`: the
build tools are the system's, nothing is fetched), installs the wheel into a
fresh virtual environment (with the system's packages, offline; they stand in
for the `test` extra, which offline pip cannot resolve whole: selenium's
optional socks support is not among them), then:

- runs this file again with the environment's Python from a directory outside
  the checkout, where only the installed copies can be imported: the module
  searches the start position, `flipcore --version` and `flipcore --help` work,
  and the README's ten-line bot plays a game;
- runs a test file of the checkout with the environment's `python -m pytest`,
  as the README tells a user to, against the installed package.
"""

from __future__ import annotations

import importlib
import math
import os
import subprocess
import sys
import tempfile
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[2]
# A test file that needs nothing beyond the package and the test extra.
PYTEST_SAMPLE = "tests/python/game/test_game.py"


def check_installed(bot: Path) -> None:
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
    usage = subprocess.run([str(script), "--help"], capture_output=True, text=True, check=True).stdout
    for command in ("play", "analyze", "solve", "ai-data", "gtp", "nboard", "match", "batch", "serve"):
        assert f"\n    {command} " in usage, usage
    # The README's bot, as a user would run it, with its AI data file in a scratch home.
    with tempfile.TemporaryDirectory(prefix="flipcore-bot.") as home:
        env = dict(os.environ, XDG_DATA_HOME=home, HOME=home)
        played = subprocess.run([sys.executable, str(bot)], cwd=home, env=env, capture_output=True, text=True)
        assert played.returncode == 0, played.stderr
        assert "game over" in played.stdout and " after " in played.stdout, played.stdout
        assert (Path(home) / "flipcore" / "ai-data.bin").stat().st_size > 0
    print("installed:", _flipcore.__file__)


def readme_bot() -> str:
    """The README's first Python example: the ten-line bot."""
    # The tests' own reader of the examples, from the tests' helper folder.
    sys.path.insert(0, str(CHECKOUT / "tests" / "python"))
    doc_examples = importlib.import_module("doc_examples")
    blocks = [b for b in doc_examples.blocks_of(CHECKOUT / "README.md") if b.kind == "python"]
    text: str = blocks[0].text
    assert "play_out" in text, "the README's first Python example is the bot"
    return text


def main() -> int:
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "FLIPCORE_MODULE_DIR")}
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    with tempfile.TemporaryDirectory(prefix="flipcore-venv.") as scratch:
        dist, venv = Path(scratch) / "dist", Path(scratch) / "venv"
        subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--outdir", str(dist), str(CHECKOUT)],
                       check=True, env=env, cwd=scratch, stdout=subprocess.DEVNULL)
        sdists, wheels = list(dist.glob("flipcore-*.tar.gz")), list(dist.glob("flipcore-*.whl"))
        assert len(sdists) == 1 and len(wheels) == 1, sorted(p.name for p in dist.iterdir())
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
        python = str(venv / "bin" / "python")
        subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-index", str(wheels[0])],
                       check=True, env=env, cwd=scratch)
        bot = Path(scratch) / "bot.py"
        bot.write_text(readme_bot())
        installed = subprocess.run([python, __file__, "--installed", str(bot)], env=env, cwd=scratch)
        if installed.returncode != 0:
            return installed.returncode
        # From the checkout, which the tests need, but against the installed package.
        return subprocess.run([python, "-m", "pytest", "-q", PYTEST_SAMPLE],
                              env=env, cwd=CHECKOUT).returncode


if __name__ == "__main__":
    if sys.argv[1:2] == ["--installed"]:
        check_installed(Path(sys.argv[2]))
        sys.exit(0)
    sys.exit(main())
