"""Batch analysis and book building on local worker processes."""

from __future__ import annotations

import io
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from batchgames import (
    DyingGame,
    assert_losses_agree_with_best,
    fresh_ai_data,
    merge_rule,
    projected,
    random_game,
    reference_analysis,
)
from flipcore import format_record, legal_moves, play, settle, start_position
from flipcore.apps.batch.book import BOOK_MIN_DEPTH, game_positions, reachable_positions
from flipcore.apps.batch.executors import Events, LocalExecutor
from flipcore.formats.collection import GameRecord
from flipcore.formats.inputs import UnreadableInput, read_inputs
from flipcore.apps.batch.jobs import Budget, Job
from flipcore.apps.batch.output import read_rows
from flipcore.apps.batch.plan import split
from flipcore.apps.batch.run import Coordinator, Work
from flipcore.apps.batch.rundir import RunDir
from flipcore.apps.batch.summary import GAME_SCHEMA, PLAYER_SCHEMA, summarise
from flipcore.formats.wthor import write_wthor, wthor_game
from flipcore.apps.cli import main
from flipcore.game.rules import is_game_over

import aidata

DEPTH = 3


@pytest.fixture
def collection(tmp_path):
    """Six short games over a record file (with a malformed line), a WTHOR file and a GGF file."""
    from flipcore.formats.ggf import GgfGame, write_games

    games = [random_game(seed, max_moves=14 + 2 * seed) for seed in range(6)]
    records = tmp_path / "games.txt"
    records.write_text(
        "# three games\n"
        + format_record(games[0])
        + "\n\n"
        + "f5d6zz\n"
        + format_record(games[1])
        + "\n"
        + format_record(games[2])
        + "\n"
    )
    wtb = tmp_path / "more.wtb"
    write_wthor(wtb, [wthor_game(games[3], black=5, white=6), wthor_game(games[4], black=6, white=5)])
    ggf = tmp_path / "last.ggf"
    write_games(ggf, [GgfGame.from_moves(games[5], tags=[("PB", "ann"), ("PW", "bob")])])
    return [records, wtb, ggf], games


@pytest.fixture
def target(tmp_path):
    path = tmp_path / "data" / "ai-data.bin"
    path.parent.mkdir()
    fresh_ai_data(path)
    return path


# ---------------------------------------------------------------- inputs


@pytest.mark.parametrize(
    "line, reason",
    [
        ("f5d6c3x9", "move 4 'x9' is not a square"),
        ("f5d6c3d", "move 4 'd' is not a square"),
        ("f5f5", "move 2 'f5' is not legal for side 2"),
        ("a1", "move 1 'a1' is not legal for side 1"),
    ],
)
def test_malformed_record_lines_are_reported_by_line_and_skipped(tmp_path, line, reason):
    path = tmp_path / "r.txt"
    path.write_text(f"f5d6\n\n# comment\n{line}\nf5f6\n")
    collection = read_inputs([path])
    assert [(g.number, format_record(g.moves)) for g in collection.games] == [(1, "f5d6"), (5, "f5f6")]
    (problem,) = collection.problems
    assert (problem.source, problem.number, problem.reason) == (str(path), 4, reason)
    assert str(problem) == f"{path}: line 4: {reason}"


def test_inputs_in_order_with_every_problem_counted(tmp_path, collection):
    paths, games = collection
    read = read_inputs(paths)
    assert [g.moves for g in read.games] == games
    assert [(p.source, p.number) for p in read.problems] == [(str(paths[0]), 4)]
    assert read.summary() == "6 games read, 1 skipped as malformed"
    with pytest.raises(UnreadableInput, match="nowhere.txt: cannot read it: No such file"):
        read_inputs([*paths, tmp_path / "nowhere.txt"])


@pytest.mark.parametrize(
    "name, data, kind",
    [
        ("games.txt", "wtb", "wthor"),  # WTHOR bytes under another name
        ("games.dat", "ggf", "ggf"),
        ("games.wtb", "random", "problem"),
        ("games.ggf", "records", "problem"),
        ("games.txt", "random", "problem"),
        ("games", "records", "records"),
    ],
)
def test_file_kinds_are_judged_by_content(tmp_path, name, data, kind):
    from flipcore.formats.ggf import GgfGame, format_game

    moves = random_game(8, max_moves=20)
    path = tmp_path / name
    if data == "wtb":
        write_wthor(path, [wthor_game(moves, black=3)])
    elif data == "ggf":
        path.write_text(format_game(GgfGame.from_moves(moves, tags=[("PB", "ann")])) + "\n")
    elif data == "records":
        path.write_text(format_record(moves) + "\n")
    else:
        path.write_bytes(bytes((i * 151 + 7) % 256 for i in range(1000)))
    read = read_inputs([path])
    if kind == "problem":
        (problem,) = read.problems
        assert read.games == [] and problem.number is None
        assert any(word in problem.reason for word in ("not a WTHOR file", "binary data", "holds no GGF game"))
    else:
        assert [g.moves for g in read.games] == [moves] and read.problems == []
        assert read.games[0].black == {"wthor": "#3", "ggf": "ann", "records": ""}[kind]


def test_ggf_games_are_read_one_by_one(tmp_path):
    from flipcore.formats.ggf import GgfGame, format_game

    good = [random_game(31, max_moves=20), random_game(32)]
    tags = [("PB", "ann"), ("PW", "bob"), ("DT", "2003.10.24_12:00:00.GMT")]
    texts = [format_game(GgfGame.from_moves(m, tags=tags)) for m in good]
    other_start = format_game(GgfGame.from_moves([], start=settle(play(start_position(), (5, 4)))))
    path = tmp_path / "games.ggf"
    path.write_text(
        texts[0]
        + "\n"
        + "(;GM[Othello]B[f5]W[f5];)\n"  # an illegal move
        + "(;GM[Othello]PB[x]B[f5]Q;)\n"  # a bad token
        + "stray words\n"
        + other_start
        + "\n"
        + texts[1]
        + "\n"
        + "(;GM[Othello]B[f5]"  # left open
    )
    read = read_inputs([path])
    assert [(g.number, g.moves, g.black, g.white, g.year) for g in read.games] == [
        (1, good[0], "ann", "bob", 2003),
        (6, good[1], "ann", "bob", 2003),
    ]
    # A finished game's result is filled in as GGF's RE; an unfinished one has none.
    assert [g.result for g in read.games] == [None, 2 * wthor_game(good[1]).black_score - 64]
    assert [p.number for p in read.problems] == [2, 3, 4, 5, 7]
    assert "f5 is not legal for white" in read.problems[0].reason
    assert "another board" in read.problems[3].reason
    assert all(str(path) in str(p) for p in read.problems)


# ---------------------------------------------------------------- planning


@pytest.mark.parametrize(
    "weights, chunks",
    [([1.0] * 10, 3), ([3.0**e for e in range(20, 0, -1)], 4), ([1.0, 1.0, 1.0, 50.0], 2), ([5.0], 4), ([0.0] * 6, 3)],
)
def test_chunks_are_consecutive_cover_everything_and_are_even(weights, chunks):
    plan = split(weights, chunks)
    assert [i for r in plan for i in r] == list(range(len(weights)))
    assert all(len(r) > 0 for r in plan) and len(plan) <= chunks
    share = sum(weights) / chunks
    assert all(sum(weights[i] for i in r) <= share + max(weights) for r in plan)


def _walk(position, plies, seen):
    if position in seen.get(plies, set()):
        return
    seen.setdefault(plies, set()).add(position)
    if plies:
        for move in legal_moves(position):
            child = settle(play(position, move))
            if not is_game_over(child):
                _walk(child, plies - 1, seen)


@pytest.mark.parametrize("plies", [0, 1, 2, 4])
def test_book_positions_are_every_position_within_the_plies_once(plies):
    positions = reachable_positions(plies)
    seen: dict = {}
    _walk(settle(start_position()), plies, seen)
    assert len(positions) == len(set(positions))
    assert set(positions) == set().union(*seen.values())


def test_book_positions_of_games_stop_at_the_plies():
    moves = random_game(9)
    game = GameRecord("g", 1, moves)
    positions = game_positions([game, game], 6)
    assert positions == list(game.replay().positions[:7])


# ---------------------------------------------------------------- analysis


def _analyse(inputs, out, target, *extra):
    return main(
        [
            "batch",
            "analyse",
            *map(str, inputs),
            "--depth",
            str(DEPTH),
            "--out",
            str(out),
            "--ai-data",
            str(target),
            *extra,
        ]
    )


@pytest.mark.parametrize("workers", ["1", "3"])
def test_analysis_equals_one_process_doing_it_whatever_the_workers(tmp_path, collection, target, workers, capsys):
    paths, games = collection
    out = tmp_path / "out.jsonl"
    assert _analyse(paths, out, target, "--workers", workers, "--no-save") == 0
    rows = read_rows(out)
    assert projected(rows) == reference_analysis(games, DEPTH, target)
    assert_losses_agree_with_best(rows)
    assert {(r["game"], r["black"], r["white"]) for r in rows if r["game"] in (4, 6)} == {
        (4, "#5", "#6"),
        (6, "ann", "bob"),
    }
    assert "skipped: " in capsys.readouterr().err
    assert not (tmp_path / "out.batch").exists()


def test_formats_hold_the_same_rows(tmp_path, collection, target):
    paths, _ = collection
    outputs = [tmp_path / f"out.{s}" for s in ("jsonl", "csv", "parquet")]
    for out in outputs:
        assert _analyse(paths, out, target, "--workers", "2", "--no-save") == 0
    first, *others = [read_rows(o) for o in outputs]
    assert all(rows == first for rows in others)
    umask = os.umask(0o022)
    os.umask(umask)
    assert {o.stat().st_mode & 0o777 for o in outputs} == {0o666 & ~umask}
    summary = json.loads((tmp_path / "out.summary.json").read_text())
    assert summary["inputs"]["skipped"] == 1 and summary["complete"] and summary["missing"] == []
    assert sum(p["moves"] for p in summary["players"]) == len(first)
    for suffix in ("csv", "parquet"):
        players = read_rows(tmp_path / f"out.players.{suffix}", PLAYER_SCHEMA)
        games = read_rows(tmp_path / f"out.games.{suffix}", GAME_SCHEMA)
        assert players == summary["players"] and games == summary["games"]


def _status(argv) -> int:
    """main's exit status, whether it returns it or argparse exits with it."""
    try:
        return main(argv)
    except SystemExit as stop:
        return int(stop.code or 0)


@pytest.mark.parametrize(
    "out, depth, message",
    [
        ("out.xlsx", "3", "suffix must be one of"),
        ("out.csv", "65", "from 1 to 64, not 65"),
        ("taken", "3", "is a directory; give a file name in it, such as"),
        ("plain.txt/out.csv", "3", "plain.txt is a file, not a directory"),
        ("plain.txt/deeper/out.csv", "3", "plain.txt is a file, not a directory"),
    ],
)
def test_bad_settings_are_refused_in_one_line_before_any_search(tmp_path, collection, target, out, depth, message, capsys):
    (tmp_path / "taken.csv").mkdir()
    (tmp_path / "plain.txt").write_text("not a directory\n")
    before = sorted(tmp_path.rglob("*"))
    out = "taken.csv" if out == "taken" else out
    argv = ["batch", "analyse", *map(str, collection[0]), "--depth", depth, "--out", str(tmp_path / out)]
    assert _status([*argv, "--ai-data", str(target), "--workers", "1"]) == 2
    err = capsys.readouterr().err
    assert message in err and "Traceback" not in err and "reading" not in err
    assert sorted(tmp_path.rglob("*")) == before


@pytest.mark.parametrize(
    "command, inputs, message",
    [
        ("analyse", {"missing.txt": None}, "missing.txt: cannot read it: No such file or directory"),
        ("analyse", {"good.txt": "f5d6\n", "missing.wtb": None}, "missing.wtb: cannot read it: No such file"),
        ("analyse", {"bad.txt": "f5f5\nf5d6zz\n"}, "error: no game could be read"),
        ("analyse", {"empty.txt": "# nothing yet\n"}, "error: no game could be read"),
        ("analyse", {"folder": "dir"}, "folder: is a directory, not a game file"),
        ("book", {"missing.ggf": None}, "missing.ggf: cannot read it"),
    ],
)
def test_inputs_without_a_game_stop_before_any_run(tmp_path, target, command, inputs, message, capsys):
    paths = []
    for name, text in inputs.items():
        paths.append(tmp_path / name)
        if text == "dir":
            paths[-1].mkdir()
        elif text is not None:
            paths[-1].write_text(text)
    before = target.read_bytes()
    out = tmp_path / "out.csv"
    if command == "analyse":
        options = ["analyse", *map(str, paths), "--depth", "2", "--out", str(out)]
    else:
        options = ["book", "--plies", "2", "--depth", "2", "--from", *map(str, paths)]
    assert main(["batch", *options, "--workers", "1", "--ai-data", str(target)]) == 2
    err = capsys.readouterr().err
    assert message in err.strip().splitlines()[-1] and "Traceback" not in err
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["data", *(p.name for p in paths if p.exists())])
    # The book takes the AI data file's lock, whose file stays beside it.
    assert {p.name for p in target.parent.iterdir()} <= {target.name, target.name + ".lock"}
    assert target.read_bytes() == before


@pytest.mark.parametrize(
    "command",
    [
        ["analyse", "{games}", "--depth", "2", "--out", "{out}"],
        ["book", "--plies", "1", "--depth", "2"],
    ],
)
def test_an_empty_ai_data_path_is_refused(tmp_path, collection, command, monkeypatch, capsys):
    records = collection[0][0]
    out = tmp_path / "out.csv"
    monkeypatch.chdir(tmp_path)
    before = sorted(tmp_path.iterdir())
    command = [c.format(games=records, out=out) for c in command]
    assert main(["batch", *command, "--workers", "1", "--ai-data", ""]) == 2
    assert "--ai-data '' names no file" in capsys.readouterr().err
    assert sorted(tmp_path.iterdir()) == before


def test_a_time_budget_deepens_within_the_empty_squares(tmp_path, target):
    records = tmp_path / "end.txt"
    moves = random_game(7)
    records.write_text(format_record(moves[:6]) + "\n" + format_record(moves) + "\n")
    out = tmp_path / "timed.jsonl"
    command = ["batch", "analyse", str(records), "--seconds", "0.002", "--out", str(out), "--ai-data", str(target)]
    assert main([*command, "--workers", "1", "--no-save"]) == 0
    rows = read_rows(out)
    assert rows and all(1 <= r["depth"] <= max(1, r["empties"]) for r in rows)
    assert [r["ply"] for r in rows] == [*range(1, 7), *range(1, len(moves) + 1)]


def test_summary_per_player():
    def row(game, ply, mover, loss, exact=False, line_end=False):
        info = dict.fromkeys(("year", "result", "theoretical"))
        return {
            **info,
            "game": game,
            "source": "s",
            "number": game,
            "tournament": "",
            "finished": True,
            "black": "ann",
            "white": "bob",
            "ply": ply,
            "mover": mover,
            "loss": loss,
            "exact": exact,
            "line_end": line_end,
            "played": "a1",
            "best": ["b1"],
        }

    rows = [row(1, 1, "X", 0.0), row(1, 2, "O", 80.0), row(1, 3, "X", 12.0), row(2, 1, "X", 60.0)]
    # Exact losses are discs: tallied apart, against their own threshold.
    exact = [row(2, 50, "X", 6.0, exact=True), row(2, 51, "O", 2.0, exact=True), row(2, 52, "X", None)]
    # A loss where a searched line ended with no move is some hundred thousand units: apart again.
    exact.append(row(2, 53, "O", 100_012.0, line_end=True))
    summary = summarise([*rows, *exact], blunder=50.0, blunder_discs=4.0)
    by_player = {(p["player"], p["kind"]): p for p in summary["players"]}
    assert by_player[("ann", "heuristic")] == {
        "player": "ann",
        "kind": "heuristic",
        "moves": 3,
        "total_loss": 72.0,
        "blunders": 1,
        "worst_loss": 60.0,
        "mean_loss": 24.0,
        "games": 2,
    }
    assert (by_player[("ann", "exact")]["moves"], by_player[("ann", "exact")]["blunders"]) == (1, 1)
    assert (by_player[("bob", "exact")]["moves"], by_player[("bob", "exact")]["blunders"]) == (1, 0)
    assert by_player[("bob", "heuristic")]["blunders"] == 1 and summary["unrated_moves"] == 1
    assert (by_player[("bob", "line-end")]["moves"], by_player[("bob", "heuristic")]["worst_loss"]) == (1, 80.0)
    worst = summary["worst_moves"]
    assert [(r["game"], r["ply"]) for r in worst["heuristic"]] == [(1, 2), (2, 1), (1, 3)]
    assert [(r["game"], r["ply"]) for r in worst["exact"]] == [(2, 50), (2, 51)]
    assert [(g["game"], g["side"], g["kind"], g["total_loss"]) for g in summary["games"]] == [
        (1, "X", "heuristic", 12.0),
        (1, "O", "heuristic", 80.0),
        (2, "X", "heuristic", 60.0),
        (2, "X", "exact", 6.0),
        (2, "O", "line-end", 100_012.0),
        (2, "O", "exact", 2.0),
    ]
    # Only the largest losses are kept; of equal ones, the earlier move first.
    ties = [*rows, row(3, 9, "O", 60.0), row(3, 4, "X", 60.0)]
    kept = summarise(ties, blunder=50.0, worst=3)["worst_moves"]["heuristic"]
    assert [(r["game"], r["ply"]) for r in kept] == [(1, 2), (2, 1), (3, 4)]


# ---------------------------------------------------------------- AI data


def test_book_merges_the_parts_by_the_merge_rule(tmp_path, target):
    # The target already holds entries, some of which the book searches again.
    _flipcore_search_into(target, depth=4)
    before = aidata.read(target)
    base = tmp_path / "base.bin"
    base.write_bytes(target.read_bytes())
    command = ["batch", "book", "--plies", "2", "--depth", str(DEPTH), "--workers", "3", "--keep-parts"]
    assert main([*command, "--ai-data", str(target)]) == 0
    run_dir = target.with_name(target.name + ".batch")
    manifest = json.loads((run_dir / "manifest.json").read_text())
    parts = [run_dir / "parts" / f"{i:05d}.bin" for i in range(len(manifest["chunks"]))]
    assert len(parts) > 1 and all(p.exists() for p in parts)
    after = aidata.read(target)
    assert (after.z1, after.z2, after.k1, after.k2) == (before.z1, before.z2, before.k1, before.k2)
    # What the merge rule gives, less the entries too shallow for a book (of
    # its depth at least, when that is below the book's floor).
    floor = min(BOOK_MIN_DEPTH, DEPTH)
    kept = {key: entry for key, entry in merge_rule([base, *parts]).items() if entry[2] >= floor}
    assert after.table() == kept
    assert len(after.records) == len(after.table())
    assert {r.key for r in before.records if r.depth >= floor} <= set(after.table())


@pytest.mark.parametrize("source", ["start", "games"])
def test_book_stores_every_listed_position_at_the_depth(tmp_path, target, source, capsys):
    games = [random_game(40 + seed) for seed in range(3)]
    extra = []
    if source == "games":
        records = tmp_path / "games.txt"
        records.write_text("".join(format_record(g) + "\n" for g in games))
        extra = ["--from", str(records)]
        expected = len(game_positions([GameRecord("g", i, g) for i, g in enumerate(games)], 5))
    else:
        expected = len(reachable_positions(3))
    plies = "5" if source == "games" else "3"
    assert (
        main(["batch", "book", "--plies", plies, "--depth", "4", "--workers", "2", "--ai-data", str(target), *extra])
        == 0
    )
    # Each root is searched with the whole window, so it alone is stored exact at the full depth.
    roots = [r for r in aidata.read(target).records if r.depth == 4]
    assert len(roots) == expected and {r.flag for r in roots} == {ord("E")}
    assert f"{expected} positions to search" in capsys.readouterr().err


def test_a_chunk_of_many_games_holds_the_merge_of_their_tables(tmp_path, target):
    from flipcore.apps.batch.analysis import run_job

    keys = target.read_bytes()
    games = tuple(GameRecord("g", i, random_game(60 + i, max_moves=6 + i % 5)) for i in range(21))
    whole = run_job(Job(0, Budget(depth=2), keys, games=games), str(tmp_path / "whole.bin"))
    singles = [
        run_job(Job(i, Budget(depth=2), keys, games=(g,)), str(tmp_path / f"{i}.bin")) for i, g in enumerate(games)
    ]
    assert aidata.read(whole.part_path).table() == merge_rule([target, *(o.part_path for o in singles)])
    # Each single run numbers its game 1; in the chunk the games are 1..21.
    renumbered = [(number, *row[1:]) for number, o in enumerate(singles, 1) for row in projected(o.rows)]
    assert projected(whole.rows) == renumbered


def _flipcore_search_into(path: Path, depth: int) -> None:
    import math

    import _flipcore

    _flipcore.init(os.fsencode(path))
    _flipcore.minimax_moves(start_position().board(), 1, depth, -math.inf, math.inf)
    _flipcore.save(os.fsencode(path))


@pytest.mark.parametrize("command", ["book", "analyse"])
def test_a_locked_target_is_refused_in_one_line(tmp_path, collection, target, command, capsys):
    from flipcore.aidata import AiDataLock

    if command == "book":
        argv = ["book", "--plies", "1", "--depth", "2"]
    else:
        argv = ["analyse", *map(str, collection[0]), "--depth", "2", "--out", str(tmp_path / "o.csv"), "--save"]
    with AiDataLock(target):
        assert main(["batch", *argv, "--workers", "1", "--ai-data", str(target)]) == 2
    err = capsys.readouterr().err
    assert f"in use by process {os.getpid()}" in err and str(target) in err and "usage:" not in err
    assert not (tmp_path / "o.csv").exists() and not (tmp_path / "o.batch").exists()


@pytest.mark.parametrize(
    ("save", "said"), [((), "(read-only: nothing is merged into it without --save)"), (("--save",), ", budget ")]
)
def test_the_ai_data_line_says_whether_the_run_merges_into_the_file(tmp_path, collection, target, capsys, save, said):
    argv = ["batch", "analyse", *map(str, collection[0]), "--depth", "2", "--out", str(tmp_path / "o.csv")]
    assert main([*argv, "--workers", "1", "--ai-data", str(target), *save]) == 0
    captured = capsys.readouterr()
    (line,) = [line for line in (captured.out + captured.err).splitlines() if line.startswith("AI data: ")]
    assert str(target) in line and said in line


def test_another_run_in_the_way_needs_restart(tmp_path, collection, target, capsys):
    out = tmp_path / "out.jsonl"
    run_dir = tmp_path / "out.batch"
    assert _analyse(collection[0], out, target, "--workers", "2", "--keep-parts") == 0
    assert run_dir.is_dir()
    other = ["batch", "analyse", *map(str, collection[0]), "--depth", "2", "--out", str(out), "--ai-data", str(target)]
    assert main(other) == 2
    assert "--restart" in capsys.readouterr().err
    assert (
        main(
            [
                "batch",
                "analyse",
                *map(str, collection[0]),
                "--depth",
                "2",
                "--out",
                str(out),
                "--ai-data",
                str(target),
                "--restart",
            ]
        )
        == 0
    )
    assert {r["depth"] for r in read_rows(out)} == {2}


# ---------------------------------------------------------------- workers dying


@pytest.mark.parametrize("dies", ["once", "always"])
def test_a_dying_worker_is_retried_once_then_reported(tmp_path, target, dies):
    keys = target.read_bytes()
    moves = random_game(2, max_moves=8)
    marker = str(tmp_path / "died-once") if dies == "once" else ""
    jobs = [
        Job(0, Budget(depth=2), keys, games=(GameRecord("ok", 1, moves),), save_table=False),
        Job(1, Budget(depth=2), keys, games=(DyingGame("bomb", 1, moves, marker=marker),), save_table=False),
        Job(2, Budget(depth=2), keys, games=(GameRecord("ok", 2, moves),), save_table=False),
    ]
    done, failed = {}, {}
    LocalExecutor(2).run(
        jobs,
        lambda i: str(tmp_path / f"{i}.bin"),
        Events(lambda n: None, lambda o: done.setdefault(o.index, o), lambda i, why: failed.setdefault(i, why)),
    )
    if dies == "once":
        assert sorted(done) == [0, 1, 2] and failed == {}
        assert projected(done[1].rows) == projected(done[0].rows)
    else:
        assert sorted(done) == [0, 2]
        assert list(failed) == [1] and "exit status 3" in failed[1]


# ---------------------------------------------------------------- interruption and resume


def _command(inputs, out, target, workers="2"):
    return [
        sys.executable,
        "-m",
        "flipcore",
        "batch",
        "analyse",
        *map(str, inputs),
        "--depth",
        "5",
        "--out",
        str(out),
        "--ai-data",
        str(target),
        "--workers",
        workers,
        "--save",
    ]


def _wait_for_chunks(manifest: Path, process, least: int) -> dict:
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        assert process.poll() is None, "the run ended before it could be stopped"
        try:
            data = json.loads(manifest.read_text())
        except OSError, ValueError:
            data = {"done": [], "chunks": []}
        if len(data["done"]) >= least:
            return data
        time.sleep(0.05)
    raise AssertionError("no chunk finished in time")


LONG_GAMES = 32


@pytest.fixture
def long_collection(tmp_path):
    # Enough work that a run is still going when its first chunk is done.
    games = [random_game(100 + seed, max_moves=40) for seed in range(LONG_GAMES)]
    path = tmp_path / "long.txt"
    path.write_text("".join(format_record(g) + "\n" for g in games))
    return path


@pytest.mark.parametrize("stop", [signal.SIGKILL, signal.SIGINT])
def test_a_stopped_run_resumes_to_the_uninterrupted_result(tmp_path, long_collection, target, stop):
    twin = tmp_path / "twin.bin"
    twin.write_bytes(target.read_bytes())
    out = tmp_path / "stopped.jsonl"
    manifest = tmp_path / "stopped.batch" / "manifest.json"
    process = subprocess.Popen(_command([long_collection], out, target), stderr=subprocess.PIPE, text=True)
    try:
        state = _wait_for_chunks(manifest, process, 1)
        process.send_signal(stop)
        _, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    if stop == signal.SIGINT:
        assert process.returncode == 130 and "interrupted" in err
    else:
        assert process.returncode == -signal.SIGKILL
    left = json.loads(manifest.read_text())
    assert len(left["done"]) < len(left["chunks"]), "the run finished before it was stopped"
    assert not out.exists()
    parts = [manifest.parent / "parts" / f"{i:05d}.bin" for i in left["done"]]
    if stop == signal.SIGINT:  # what finished is in the AI data file already
        assert aidata.read(target).table() == merge_rule([twin, *parts])
    else:
        assert target.read_bytes() == twin.read_bytes()

    resumed = subprocess.run(
        _command([long_collection], out, target, workers="3"), capture_output=True, text=True, timeout=300, check=False
    )
    assert resumed.returncode == 0, resumed.stderr
    assert f"resuming: {len(left['done'])} of {len(state['chunks'])} chunks already done" in resumed.stderr
    assert f"inputs unchanged since the last attempt: {LONG_GAMES} games read" in resumed.stderr

    whole = tmp_path / "whole.jsonl"
    straight = subprocess.run(
        _command([long_collection], whole, twin), capture_output=True, text=True, timeout=300, check=False
    )
    assert straight.returncode == 0, straight.stderr
    assert read_rows(out) == read_rows(whole)
    assert aidata.read(target).table() == aidata.read(twin).table()


class _InterruptedWhileRecording(RunDir):
    """A run directory where Ctrl-C lands while the second finished chunk is
    being recorded: just before its manifest is renamed into place, or just
    after."""

    def __init__(self, path: Path, after_rename: bool) -> None:
        super().__init__(path)
        self.after_rename = after_rename
        self.interrupted = False

    def save(self, manifest: dict) -> None:
        if len(manifest["done"]) == 2 and not self.interrupted:
            self.interrupted = True
            if self.after_rename:
                super().save(manifest)
            raise KeyboardInterrupt
        super().save(manifest)


@pytest.mark.parametrize("after_rename", [False, True], ids=["before-rename", "after-rename"])
def test_an_interrupt_while_a_chunk_is_recorded_merges_what_the_manifest_lists(tmp_path, target, after_rename):
    twin = tmp_path / "twin.bin"
    twin.write_bytes(target.read_bytes())
    games = [GameRecord("g", i, random_game(200 + i, max_moves=10)) for i in range(4)]
    run_dir = _InterruptedWhileRecording(tmp_path / "run", after_rename)
    work = Work("analyse", Budget(depth=DEPTH), games=games)
    result = Coordinator(work, run_dir, target, LocalExecutor(1), stream=io.StringIO()).run()
    left = json.loads(run_dir.manifest_path.read_text())
    assert result.interrupted and run_dir.interrupted
    assert len(left["done"]) == (2 if after_rename else 1) < len(left["chunks"])
    assert result.finished == left["done"]
    parts = [run_dir.part_path(i) for i in left["done"]]
    assert aidata.read(target).table() == merge_rule([twin, *parts])


@pytest.mark.pty
def test_a_terminal_gets_a_progress_bar(tmp_path, target):
    pexpect = pytest.importorskip("pexpect")
    command = [
        "-m",
        "flipcore",
        "batch",
        "book",
        "--plies",
        "3",
        "--depth",
        "3",
        "--workers",
        "2",
        "--ai-data",
        str(target),
    ]
    child = pexpect.spawn(sys.executable, command, encoding="utf-8", timeout=60, dimensions=(24, 100))
    child.expect(r"\d+/\d+ \[[0-9:]+<[0-9:?]+, +[0-9.?]+pos/s\]")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0


@pytest.mark.parametrize(
    "best, played, expected",
    [
        # Heuristic values: the best against the played one.
        ((7.5, None), (3.0, None), (7.5, 3.0, False)),
        # Both proven: margins in discs.
        ((None, 4), (None, -2), (4.0, -2.0, True)),
        # One proven, one heuristic: no scale in common, no loss.
        ((None, 2), (5.0, None), None),
        ((-8.0, None), (None, 6), None),
    ],
)
def test_losses_compare_values_of_one_scale_only(best, played, expected):
    from flipcore.apps.batch.analysis import _comparable
    from flipcore.engine.search.judgement import Judgement
    from flipcore.game.value_scale import Evaluation

    assert _comparable(Judgement([(0, 0)], Evaluation(*best), Evaluation(*played))) == expected
