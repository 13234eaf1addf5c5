"""Every example of the README and the documentation runs as shown.

doc_examples.py says how a block's language decides whether and how it runs.
Each page's Python blocks run in one fresh interpreter, its shell blocks one by
one, all in a scratch directory with a scratch AI data file.
"""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

from doc_examples import (
    CHECKOUT,
    REDUCED,
    Block,
    blocks_of,
    console_steps,
    output_matches,
    pages,
    run_python_blocks,
    run_shell,
    sandbox,
    shell_commands,
    unmarked_shell,
)

ALL_BLOCKS = [block for page in pages() for block in blocks_of(page)]
PYTHON_PAGES = sorted({b.page for b in ALL_BLOCKS if b.kind == "python"})
SHELL_BLOCKS = [b for b in ALL_BLOCKS if b.kind in ("sh", "sh reduced", "console")]


def test_every_shell_block_says_whether_it_runs() -> None:
    unmarked = [f"{b.where} ({b.kind or 'no language'})" for b in ALL_BLOCKS if unmarked_shell(b)]
    assert not unmarked, "mark these blocks sh, sh reduced, sh illustrative or console: " + ", ".join(unmarked)


def test_every_reduced_command_is_shown_somewhere() -> None:
    shown = {line.split(" #", 1)[0].strip() for b in ALL_BLOCKS if b.kind == "sh reduced"
             for line in b.text.splitlines()}
    assert set(REDUCED) <= shown, f"reduced forms of commands no page shows: {sorted(set(REDUCED) - shown)}"


def test_the_readmes_links_reach_files() -> None:
    # The site's own links are checked by its build (warnings are errors); the
    # README is read on its own, where a link into docs/ must name a real file.
    targets = re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", (CHECKOUT / "README.md").read_text())
    local = [t for t in targets if "://" not in t]
    assert local, "the README links into the documentation"
    assert [t for t in local if not (CHECKOUT / t).exists()] == []


@pytest.mark.slow
def test_the_api_reference_documents_every_name_of_the_package(tmp_path: Path) -> None:
    import flipcore

    site = tmp_path / "site"
    subprocess.run([sys.executable, "-m", "sphinx", "-E", "-q", "-b", "html", str(CHECKOUT / "docs"), str(site)],
                   check=True, capture_output=True, timeout=110)
    inventory = subprocess.run([sys.executable, "-m", "sphinx.ext.intersphinx", str(site / "objects.inv")],
                               check=True, capture_output=True, text=True).stdout
    documented = {name.rsplit(".", 1)[1] for name in re.findall(r"^\s+(flipcore\.[\w.]+)\s", inventory, re.M)}
    assert [name for name in flipcore.__all__ if name not in documented] == []


# Full searches and an endgame solve: minutes under the sanitizers.
@pytest.mark.slow
@pytest.mark.parametrize("page", PYTHON_PAGES)
def test_python_examples_run_as_shown(page: str, tmp_path: Path) -> None:
    blocks = [b for b in ALL_BLOCKS if b.page == page and b.kind == "python"]
    done = run_python_blocks(blocks, tmp_path, sandbox(tmp_path))
    assert done.returncode == 0, done.stdout + done.stderr
    # The README says in prose what its bot prints (with a fresh AI data file, as here).
    said = re.search(r"The last line says, for instance, `([^`]*)…`", (CHECKOUT / page).read_text())
    if said:
        assert " ".join(said.group(1).split()) in " ".join(done.stdout.split()), done.stdout


@pytest.mark.slow
@pytest.mark.parametrize("block", SHELL_BLOCKS, ids=lambda b: b.where)
def test_shell_examples_run_as_shown(block: Block, tmp_path: Path) -> None:
    env = sandbox(tmp_path)
    work = tmp_path / "work"
    work.mkdir()
    if block.kind == "console":
        for command, want in console_steps(block):
            done = run_shell(command, work, env)
            assert done.returncode == 0, f"{block.where}: {command}\n{done.stderr}"
            assert output_matches(want, done.stdout), f"{block.where}: {command}\nshown:\n{want}\nprinted:\n{done.stdout}"
        return
    for command in shell_commands(block):
        done = run_shell(command, work, env)
        assert done.returncode == 0, f"{block.where}: {command}\n{done.stdout}{done.stderr}"


# The checker itself: a fault in it would let every example pass unseen.
@pytest.mark.parametrize(
    ("text", "kinds"),
    [
        ("```python\nx = 1\n```\n", ["python"]),
        ("````md\n```sh\nnested\n```\n````\n", ["md"]),
        ("```sh   illustrative\nsudo x\n```\n```\n```\n", ["sh illustrative", ""]),
        ("```{toctree}\nguide\n```\ntext\n~~~console\n$ true\n~~~\n", ["{toctree}", "console"]),
    ],
)
def test_blocks_are_found_with_their_kind(text: str, kinds: list[str], tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    import doc_examples

    monkeypatch.setattr(doc_examples, "CHECKOUT", tmp_path)
    page = tmp_path / "page.md"
    page.write_text(text)
    assert [b.kind for b in blocks_of(page)] == kinds


@pytest.mark.parametrize(
    ("script", "want", "matches"),
    [
        ("echo 'X wins by 4'", "X wins by 4\n", True),
        ("echo 'X wins by 4'", "X wins by 5\n", False),
        ("echo 'took 0.013 s'", "took ... s\n", True),
        ("printf 'a\\nb\\n'", "a\n", False),
    ],
)
def test_console_output_is_compared(script: str, want: str, matches: bool, tmp_path: Path) -> None:
    done = run_shell(script, tmp_path, sandbox(tmp_path))
    assert output_matches(want, done.stdout) is matches


def test_a_failing_python_example_fails(tmp_path: Path) -> None:
    wrong = Block("page.md", 1, "python", ">>> 1 + 1\n3\n")
    raising = Block("page.md", 5, "python", "raise SystemExit(3)\n")
    for block in (wrong, raising):
        assert run_python_blocks([block], tmp_path, sandbox(tmp_path)).returncode != 0
