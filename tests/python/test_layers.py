"""The package's layers: every import runs downwards, and only the gateway
imports the compiled modules."""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[2] / "python" / "flipcore"
NATIVE = {"_flipcore", "_flipcore_aidata", "_flipcore_endgame", "_flipcore_rules"}

# The only imports against the layers: a Position, a Result and an Evaluation
# print (and a Position shows itself in a notebook) through the pictures layer,
# imported when called (as python-chess's Board does for its SVG), so that
# `print(position)` works without the caller knowing where boards are drawn.
PRESENTATION_HOOKS = {
    ("flipcore.game.position", "flipcore.draw.text"),
    ("flipcore.game.position", "flipcore.draw.svg"),
    ("flipcore.game.result", "flipcore.draw.words"),
    ("flipcore.game.value_scale", "flipcore.draw.words"),
}

# Each top-level part of the package and its rank: a module may import its
# own part and parts of lower rank, never higher ones.
RANKS = {
    "native": 0,
    "game": 1,
    "formats": 2,
    "draw": 2,
    "aidata": 2,
    "engine": 3,
    "apps": 4,
    "version": 0,
    "__init__": 5,
    "__main__": 5,
}


def part_of(module: str) -> str:
    """"flipcore.game.rules" -> "game"; "flipcore" -> "__init__"."""
    names = module.split(".")
    return names[1] if len(names) > 1 else "__init__"


def imports_of(path: Path) -> list[tuple[int, str]]:
    """Every module `path` imports, anywhere in the file, as absolute names."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found += [(node.lineno, alias.name) for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                pytest.fail(f"{path}:{node.lineno}: relative import; the package imports by absolute name")
            assert node.module is not None
            # `from flipcore.draw import svg` imports the module flipcore.draw.svg
            submodules = [f"{node.module}.{alias.name}" for alias in node.names if is_module(f"{node.module}.{alias.name}")]
            found += [(node.lineno, name) for name in submodules] or [(node.lineno, node.module)]
    return found


def is_module(name: str) -> bool:
    path = PACKAGE.parent / name.replace(".", "/")
    return path.with_suffix(".py").exists() or (path / "__init__.py").exists()


def modules() -> list[tuple[str, Path]]:
    found = []
    for path in sorted(PACKAGE.rglob("*.py")):
        relative = path.relative_to(PACKAGE.parent).with_suffix("")
        name = ".".join(relative.parts)
        found.append((name.removesuffix(".__init__"), path))
    return found


def test_every_part_has_a_rank():
    parts = {part_of(name) for name, _ in modules()}
    assert parts <= set(RANKS), f"parts without a rank: {parts - set(RANKS)}"


def test_imports_run_only_downwards():
    upwards = []
    for name, path in modules():
        mine = part_of(name)
        for line, imported in imports_of(path):
            if not imported.startswith("flipcore"):
                continue
            theirs = part_of(imported)
            if (name, imported) in PRESENTATION_HOOKS:
                continue
            if theirs != mine and RANKS[theirs] >= RANKS[mine]:
                upwards.append(f"{path.relative_to(PACKAGE)}:{line} ({mine}) imports {imported} ({theirs})")
    assert not upwards, "imports that do not run downwards:\n" + "\n".join(upwards)


def test_only_the_gateway_imports_compiled_modules():
    elsewhere = []
    for name, path in modules():
        for line, imported in imports_of(path):
            if imported.split(".")[0] in NATIVE and name != "flipcore.native":
                elsewhere.append(f"{path.relative_to(PACKAGE)}:{line} imports {imported}")
    assert not elsewhere, "\n".join(elsewhere)


def test_no_module_name_repeats_within_the_package():
    """Two modules of one basename (two `session.py`) make a reader guess;
    packages' __init__ and the commands named after the command line's
    subcommands are the exceptions."""
    seen: dict[str, list[str]] = {}
    for name, path in modules():
        if path.name == "__init__.py" or path.parent.name == "commands":
            continue
        seen.setdefault(path.stem, []).append(name)
    repeated = {stem: names for stem, names in seen.items() if len(names) > 1}
    assert not repeated, repeated


def test_no_two_classes_share_a_name():
    """Four classes named `Job` made readers and imports guess which one."""
    homes: dict[str, list[str]] = {}
    for name, path in modules():
        for node in ast.parse(path.read_text(encoding="utf-8")).body:
            if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
                homes.setdefault(node.name, []).append(name)
    shared = {cls: names for cls, names in homes.items() if len(names) > 1}
    assert not shared, shared
