"""The examples of the README and the documentation pages, as the tests run them.

A page's fenced blocks say by their language what they are (docs/design.md has
the convention for writers):

- `python`: run, the page's blocks in order in one namespace; a block whose
  first line starts with `>>>` is a doctest, and its output must be as shown;
- `console`: lines `$ COMMAND`, each followed by what it prints; the command
  runs and its output must be as shown (`...` stands for any text, as in doctests);
- `sh`: every line runs, and the block must succeed;
- `sh reduced`: runs, its long commands replaced by their shorter forms from
  `REDUCED` (the others as shown);
- `sh illustrative`: shown and never run (it needs root, the network, a GUI, a
  cluster, or hours);
- any other language (`text`, `json`, ...) and MyST directives: not code.

The examples run in a scratch directory whose `XDG_DATA_HOME` and `HOME` are
inside it, with `python` and `flipcore` on the PATH as the installed package
has them, so the default AI data file is a scratch one too.

Run as a script (`python doc_examples.py BLOCKS.json`), this file runs one
page's Python blocks in a fresh interpreter: an engine holds the process's one
table, which the examples must not share with the tests.
"""

from __future__ import annotations

import dataclasses
import doctest
import json
import os
import re
import subprocess
import sys
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[2]
RUN = frozenset({"python", "console", "sh", "sh reduced"})
NOT_RUN = frozenset({"sh illustrative"})
# Languages that name shell commands: a block in one of them must say which kind it is.
SHELL_WORDS = frozenset({"sh", "bash", "shell", "zsh", "console", "shell-session"})
DOCTEST_FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE

# Shown commands that run too long for the tests, and the shorter form that runs.
REDUCED = {
    "flipcore selfplay --games 10 --opponent greedy --depth 6 --seed 1":
        "flipcore selfplay --games 1 --opponent greedy --depth 1 --seed 1",
    "flipcore batch book --plies 6 --depth 10":
        "flipcore batch book --plies 2 --depth 2 --workers 1",
    "flipcore batch analyse games.txt --depth 8 --out analysis.csv":
        "flipcore batch analyse games.txt --depth 2 --workers 1 --out analysis.csv",
}


@dataclasses.dataclass(frozen=True)
class Block:
    page: str  # relative to the checkout
    line: int  # of the opening fence, counting from 1
    kind: str  # the fence's info string, spaces normalised
    text: str

    @property
    def where(self) -> str:
        return f"{self.page}:{self.line}"


_FENCE = re.compile(r"^(`{3,}|~{3,})(.*)$")


def blocks_of(page: Path) -> list[Block]:
    """The fenced blocks of a Markdown page, in order (nested fences included
    only as text of the block around them)."""
    found: list[Block] = []
    lines = page.read_text(encoding="utf-8").splitlines()
    name = page.relative_to(CHECKOUT).as_posix()
    i = 0
    while i < len(lines):
        opening = _FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        fence, info = opening.group(1), " ".join(opening.group(2).split())
        body: list[str] = []
        j = i + 1
        while j < len(lines) and not (lines[j].startswith(fence[0] * len(fence)) and not lines[j].strip(fence[0]).strip()):
            body.append(lines[j])
            j += 1
        found.append(Block(name, i + 1, info, "\n".join(body) + "\n"))
        i = j + 1
    return found


def pages() -> list[Path]:
    """The README and every page of the documentation site."""
    docs = CHECKOUT / "docs"
    site = sorted(p for p in docs.rglob("*.md") if "strength" not in p.relative_to(docs).parts)
    return [CHECKOUT / "README.md", *site]


def is_directive(block: Block) -> bool:
    return block.kind.startswith("{")


def unmarked_shell(block: Block) -> bool:
    """A block of shell commands that says neither how it runs nor that it does
    not, or a block with no language at all."""
    if is_directive(block) or block.kind in RUN or block.kind in NOT_RUN:
        return False
    return block.kind == "" or block.kind.split()[0] in SHELL_WORDS


def sandbox(root: Path) -> dict[str, str]:
    """A scratch home under `root` with `python` and `flipcore` commands that
    run this interpreter and the package under test; the environment to use."""
    bin_dir, data, home = root / "bin", root / "data", root / "home"
    for d in (bin_dir, data, home):
        d.mkdir(parents=True, exist_ok=True)
    for name, args in (("python", ""), ("python3", ""), ("flipcore", " -m flipcore")):
        shim = bin_dir / name
        shim.write_text(f'#!/bin/sh\nexec "{sys.executable}"{args} "$@"\n')
        shim.chmod(0o755)
    env = dict(os.environ)
    env.update(PATH=f"{bin_dir}{os.pathsep}{env.get('PATH', '')}", XDG_DATA_HOME=str(data),
               HOME=str(home), COLUMNS="80")
    return env


def shell_commands(block: Block) -> list[str]:
    """The commands of an `sh` block as they run: its lines, without comments,
    in their shorter forms where the block says so."""
    commands = []
    for line in block.text.splitlines():
        command = line.split(" #", 1)[0].strip()
        if not command or command.startswith("#"):
            continue
        commands.append(REDUCED.get(command, command) if block.kind == "sh reduced" else command)
    return commands


def console_steps(block: Block) -> list[tuple[str, str]]:
    """The `$ COMMAND` lines of a console block with the output shown after each."""
    steps: list[tuple[str, list[str]]] = []
    for line in block.text.splitlines():
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
        elif line.strip():
            raise ValueError(f"{block.where}: output before any command")
    return [(command, "\n".join(out).rstrip() + "\n") for command, out in steps]


def output_matches(want: str, got: str) -> bool:
    return doctest.OutputChecker().check_output(want, got, DOCTEST_FLAGS)


def run_shell(command: str, cwd: Path, env: dict[str, str], timeout: float = 90) -> subprocess.CompletedProcess[str]:
    return subprocess.run(["bash", "-e", "-o", "pipefail", "-c", command], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout)


def run_python_blocks(blocks: list[Block], cwd: Path, env: dict[str, str]) -> subprocess.CompletedProcess[str]:
    """Runs a page's Python blocks in a fresh interpreter in `cwd`."""
    listing = cwd / "blocks.json"
    listing.write_text(json.dumps([dataclasses.asdict(b) for b in blocks]))
    return subprocess.run([sys.executable, __file__, str(listing)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=110)


def _run_in_this_process(listing: Path) -> int:
    blocks = [Block(**b) for b in json.loads(listing.read_text())]
    listing.unlink()
    namespace: dict[str, object] = {"__name__": "__main__"}
    for block in blocks:
        if block.text.lstrip().startswith(">>>"):
            test = doctest.DocTestParser().get_doctest(block.text, namespace, block.where, block.page, block.line)
            runner = doctest.DocTestRunner(optionflags=DOCTEST_FLAGS)
            runner.run(test, clear_globs=False)
            namespace.update(test.globs)  # a DocTest works on a copy of the names it is given
            if runner.failures:
                print(f"{block.where}: the doctest's output differs (above)", file=sys.stderr)
                return 1
        else:
            exec(compile(block.text, block.where, "exec"), namespace)
    return 0


if __name__ == "__main__":
    sys.exit(_run_in_this_process(Path(sys.argv[1])))
