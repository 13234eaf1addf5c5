"""The AI data budget: a save over it keeps the entries the rule picks (the
deepest, exact values before bounds), a file within it is left as saved, the
size words, and the budget on the command line and in batch work."""

from __future__ import annotations

import subprocess
import sys

import pytest
from flipcore import Engine, start_position
from flipcore.aidata.budget import DEFAULT_BUDGET_BYTES, MIN_BUDGET_BYTES, parse_budget
from flipcore.aidata.layout import COUNT_OFFSET, HEADER_BYTES

import aidata
from aidata import Record, keys_from_seed, record

# Entries the engine's depth-1 search never makes, so the cut falls where the
# test puts it: depth 8 mixed, 6 exact only, 5 bounds only, 4 mixed, 3 exact.
LAYERS = [(8, "ELU"), (6, "E"), (5, "LU"), (4, "EL"), (3, "E")]


def crafted_records() -> list[Record]:
    out = []
    key = 1
    for depth, flags in LAYERS:
        for i in range(9):
            out.append(record(key, float(i), flags[i % len(flags)], depth, [(i % 8, 0)] * (i % 4)))
            key += 1
    return out


def size(r: Record) -> int:
    return len(r.encode())


def picked(records: list[Record], max_bytes: int) -> list[Record]:
    """The rule, applied here: whole depths from the deepest down; of the
    first depth that does not fit whole, its exact values first, then (only
    if all of those fit) its bounds, each kind first-fit in file order;
    nothing shallower. The kept entries stay in file order."""
    room = max_bytes - HEADER_BYTES
    kept: set[int] = set()
    for depth in sorted({r.depth for r in records}, reverse=True):
        layer = [r for r in records if r.depth == depth]
        if sum(map(size, layer)) <= room:
            kept.update(r.key for r in layer)
            room -= sum(map(size, layer))
            continue
        for kind in ([r for r in layer if r.flag == ord("E")], [r for r in layer if r.flag != ord("E")]):
            every_one_fit = True
            for r in kind:
                if size(r) <= room:
                    kept.add(r.key)
                    room -= size(r)
                else:
                    every_one_fit = False
            if not every_one_fit:
                break
        break
    return [r for r in records if r.key in kept]


def save_after_a_search(tmp_path, name, budget):
    """The crafted file opened by an Engine with `budget`, a depth-1 search,
    and the save at the close; the file and the notices."""
    data = keys_from_seed(5)
    data.records = crafted_records()
    path = tmp_path / name
    path.write_bytes(data.encode())
    notes: list[str] = []
    with Engine(path, 1, budget=budget, notify=notes.append) as engine:
        engine.best_moves(start_position())
    return path, notes


def bytes_of_depths_from(records: list[Record], depth: int) -> int:
    return HEADER_BYTES + sum(size(r) for r in records if r.depth >= depth)


# The budget: where the cut falls, given the untrimmed save's records.
CUTS = {
    "only-depth-8": lambda rs: bytes_of_depths_from(rs, 8),
    "all-crafted": lambda rs: bytes_of_depths_from(rs, 3),
    "inside-exact-only-depth-6": lambda rs: bytes_of_depths_from(rs, 8) + 70,
    "inside-bounds-only-depth-5": lambda rs: bytes_of_depths_from(rs, 6) + 60,
    "one-byte-short-of-depth-5": lambda rs: bytes_of_depths_from(rs, 5) - 1,
    "header-only": lambda rs: HEADER_BYTES,
}


@pytest.mark.parametrize("cut", CUTS)
def test_a_save_over_the_budget_keeps_what_the_rule_picks(tmp_path, cut):
    whole, _ = save_after_a_search(tmp_path, "whole.bin", None)
    untrimmed = aidata.read(whole)
    budget = CUTS[cut](untrimmed.records)
    trimmed, notes = save_after_a_search(tmp_path, "trimmed.bin", budget)
    out = aidata.read(trimmed)
    assert out.records == picked(untrimmed.records, budget)
    assert out.header()[:COUNT_OFFSET] == untrimmed.header()[:COUNT_OFFSET]
    assert trimmed.stat().st_size <= budget
    dropped = len(untrimmed.records) - len(out.records)
    assert any(f"({len(out.records):,} entries)" in n and f"dropped {dropped:,} shallower entries" in n for n in notes)


@pytest.mark.parametrize("slack", [0, 1, None])
def test_a_file_within_its_budget_is_left_as_saved(tmp_path, slack):
    whole, _ = save_after_a_search(tmp_path, "whole.bin", None)
    budget = None if slack is None else whole.stat().st_size + slack
    within, notes = save_after_a_search(tmp_path, "within.bin", budget)
    assert within.read_bytes() == whole.read_bytes()
    assert not any("dropped" in n for n in notes)


def test_the_engine_default_budget_is_the_laptop_one(tmp_path):
    with Engine(tmp_path / "a.bin", 1) as engine:
        assert engine.budget == DEFAULT_BUDGET_BYTES
    with Engine(tmp_path / "b.bin", 1, budget=0) as engine:
        assert engine.budget is None


@pytest.mark.parametrize(
    "text, expected",
    [
        ("256M", 256_000_000),
        ("1G", 10**9),
        ("1.5g", 1_500_000_000),
        ("800kB", 800_000),
        ("512MiB", 512 * 2**20),
        (" 40000 ", 40_000),
        ("0", None),
        ("none", None),
        ("Unlimited", None),
    ],
)
def test_sizes_read_as_people_write_them(text, expected):
    assert parse_budget(text) == expected


@pytest.mark.parametrize("text", ["", "-1M", "12X", "1e9", "M", f"{MIN_BUDGET_BYTES - 1}", "1.2.3G"])
def test_what_is_not_a_budget_is_refused(text):
    with pytest.raises(ValueError):
        parse_budget(text)


def flipcore(*args: str, cwd=None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "flipcore", *args], capture_output=True, text=True, timeout=300, cwd=cwd
    )


def test_the_command_line_budget_reaches_the_save(tmp_path):
    path = tmp_path / "ai.bin"
    run = flipcore("selfplay", "--depth", "4", "--games", "1", "--ai-data", str(path), "--ai-data-budget", "20k")
    assert run.returncode == 0, run.stderr
    assert 0 < path.stat().st_size <= 20_000
    assert "to stay within the AI data budget of 20.0 kB" in run.stderr
    refused = flipcore("selfplay", "--ai-data", str(path), "--ai-data-budget", "lots")
    assert refused.returncode == 2 and "'lots' is not a size" in refused.stderr


@pytest.mark.slow
def test_the_book_keeps_deep_entries_within_the_budget(tmp_path):
    path = tmp_path / "book.bin"
    common = ("batch", "book", "--plies", "2", "--depth", "5", "--workers", "2", "--ai-data", str(path))
    run = flipcore(*common, "--ai-data-budget", "30k", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    depths = [r.depth for r in aidata.read(path).records]
    assert depths and min(depths) >= 4
    assert path.stat().st_size <= 30_000
    assert "AI data: " in run.stderr
    # A floor above the book's depth keeps the book's own entries.
    for floor, kept_from in [("5", 5), ("7", 5)]:
        again = flipcore(*common, "--min-depth", floor, cwd=tmp_path)
        assert again.returncode == 0, again.stderr
        depths = {r.depth for r in aidata.read(path).records}
        assert depths and min(depths) == kept_from
