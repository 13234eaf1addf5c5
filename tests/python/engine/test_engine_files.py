"""The Engine and its AI data file: one file per engine, one writer per file,
nothing written that is not AI data or that no search changed, engines
dropped or left open saved, depths checked, and answers from a damaged table
refused with the file's name."""

import math
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from flipcore.engine import ai_data_session
from flipcore import (
    MAX_DEPTH,
    DamagedAiData,
    Engine,
    Position,
    legal_moves,
    parse_board_string,
    replay_record,
    start_position,
)
from flipcore.engine.ai_data_session import ReadOnlyAiData
from flipcore.aidata import AiDataLocked, AiDataTargetError

import aidata
from aidata_samples import file_answering

# The tests' shared helpers, which child processes import too.
HERE = Path(__file__).resolve().parents[1]
START = start_position()


def run_python(code: str) -> subprocess.CompletedProcess[str]:
    """Runs `code` in a new interpreter; tests/python is on its path."""
    prelude = f"import sys; sys.path.insert(0, {str(HERE)!r})\n"
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True, timeout=120, check=False
    )


def searched_file(path: Path, depth: int = 3, position: Position = START) -> aidata.AIData:
    with Engine(path, depth) as engine:
        engine.best_moves(position)
    return aidata.read(path)


# ------------------------------------------------- each engine, its own file


def test_sequential_engines_see_exactly_their_own_files_entries(tmp_path):
    first, second = tmp_path / "first.bin", tmp_path / "second.bin"
    a = searched_file(first, depth=4)
    b = searched_file(second, depth=1, position=replay_record("f5").position)
    assert a.k1 != b.k1 and len(b.records) < len(a.records)
    with Engine(first) as engine:
        assert engine.table_size() == len(a.records)
    with Engine(second, depth=1) as engine:
        assert engine.table_size() == len(b.records)
        engine.best_moves(replay_record("f5d6").position)
    again = aidata.read(second)
    assert again.k1 == b.k1
    assert set(b.table()) <= set(again.table())
    assert not set(a.table()) & set(again.table()), "the first file's entries leaked into the second"


def test_an_engine_clears_what_the_module_was_given_before_it(tmp_path):
    import _flipcore

    other = searched_file(tmp_path / "other.bin", depth=4)
    own = searched_file(tmp_path / "own.bin", depth=1, position=replay_record("f5").position)
    _flipcore.init(str(tmp_path / "other.bin"))  # loaded straight into the module, outside any engine
    with Engine(tmp_path / "own.bin", autosave=False) as engine:
        assert engine.table_size() == len(own.records) < len(other.records)
        engine.best_moves(replay_record("f5d6").position, depth=1)  # the count now comes from the table
        assert engine.table_size() < len(own.records) + len(other.records)


@pytest.mark.parametrize("content", [None, b""], ids=["missing", "empty"])
def test_a_missing_or_empty_file_starts_with_fresh_keys_and_no_entries(tmp_path, content):
    earlier = searched_file(tmp_path / "earlier.bin")
    path = tmp_path / "new.bin"
    if content is not None:
        path.write_bytes(content)
    with Engine(path, depth=1) as engine:
        assert engine.table_size() == 0
        engine.best_moves(START)
    fresh = aidata.read(path)
    assert fresh.k1 != earlier.k1
    assert 0 < len(fresh.records) < len(earlier.records)


def test_close_writes_only_after_a_search(tmp_path):
    path = tmp_path / "ai-data.bin"
    searched_file(path)
    before = path.stat()
    with Engine(path) as engine:
        assert engine.save() is False  # nothing searched: nothing to write
    after = path.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    with Engine(path, depth=1) as engine:
        engine.best_moves(replay_record("f5d6c3").position)
        assert engine.save() is True
        assert engine.save() is False
        written = path.stat()
        assert written.st_ino != before.st_ino  # replaced by the module's atomic save
    assert path.stat().st_mtime_ns == written.st_mtime_ns  # closing had nothing new to write


def test_table_size_after_a_save_comes_from_the_file(tmp_path):
    path = tmp_path / "ai-data.bin"
    with Engine(path, depth=3) as engine:
        engine.best_moves(START)
        counted = engine.table_size()  # by a scratch save
        engine.save()
        assert engine.table_size() == counted == len(aidata.read(path).records)


# ------------------------------------------------------ one writer per file


def test_a_second_writer_in_this_process_is_refused_naming_the_pid(tmp_path):
    path = tmp_path / "ai-data.bin"
    with Engine(path):
        with pytest.raises(AiDataLocked, match=str(os.getpid())):
            Engine(path)
        with pytest.raises(RuntimeError, match="already open"):
            Engine(path, autosave=False)  # the module's table belongs to the process
    with Engine(path):  # released
        pass


def test_two_processes_on_one_file(tmp_path):
    path = tmp_path / "ai-data.bin"
    holder = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(f"""
                import sys
                from flipcore import Engine, start_position
                with Engine({str(path)!r}, depth=2) as engine:
                    engine.best_moves(start_position())
                    print("ready", flush=True)
                    sys.stdin.readline()
            """),
        ],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert holder.stdout is not None and holder.stdout.readline() == "ready\n"
        with pytest.raises(AiDataLocked, match=str(holder.pid)) as refused:
            Engine(path)
        assert "\n" not in str(refused.value)
        # A reader takes no lock: it opens beside the writer and writes nothing.
        with Engine(path, depth=1, autosave=False) as reader:
            reader.best_moves(START)
            with pytest.raises(ReadOnlyAiData):
                reader.save()
        assert not path.exists()
    finally:
        holder.communicate("\n", timeout=60)
    assert holder.returncode == 0
    saved = aidata.read(path)
    with Engine(path) as engine:  # the holder is gone
        assert engine.table_size() == len(saved.records) > 0


# ------------------------------------------- engines dropped or left open


@pytest.mark.parametrize(
    "drop",
    [
        "del engine",
        "cycle = [engine]; cycle.append(cycle); del engine, cycle",  # freed only by the collector
    ],
    ids=["dropped", "dropped-in-a-cycle"],
)
def test_a_dropped_engine_is_saved_and_the_next_one_opens(tmp_path, drop):
    # As when a notebook cell that opens an engine is run again.
    path = tmp_path / "ai-data.bin"
    run = run_python(f"""
        import aidata
        from flipcore import Engine, start_position
        engine = Engine({str(path)!r}, depth=3)
        engine.best_moves(start_position())
        {drop}
        engine = Engine({str(path)!r}, depth=3)
        print(engine.table_size(), len(aidata.read({str(path)!r}).records))
    """)
    assert run.returncode == 0, run.stderr
    in_table, in_file = map(int, run.stdout.split())
    assert in_table == in_file > 0


def test_an_engine_open_at_exit_is_saved_and_unlocked(tmp_path):
    path = tmp_path / "ai-data.bin"
    run = run_python(f"""
        from flipcore import Engine, start_position
        engine = Engine({str(path)!r}, depth=3)
        print(len(engine.best_moves(start_position()).moves))
    """)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "4\n"
    assert len(aidata.read(path).records) > 0
    with Engine(path):  # no lock left behind
        pass


def test_an_engine_left_open_without_autosave_writes_nothing(tmp_path):
    path = tmp_path / "ai-data.bin"
    run = run_python(f"""
        from flipcore import Engine, start_position
        engine = Engine({str(path)!r}, depth=2, autosave=False)
        engine.best_moves(start_position())
    """)
    assert run.returncode == 0, run.stderr
    assert not path.exists()


# ------------------------------------------------------------------ depths


@pytest.mark.parametrize("depth", [-1, MAX_DEPTH + 1, 99, 2**31, 2**64, 1.5, 2.0, True, "3"])
def test_depths_outside_0_to_64_are_refused_everywhere(tmp_path, depth):
    with pytest.raises(ValueError, match="from 0 to 64"):
        Engine(tmp_path / "ai-data.bin", depth=depth)
    with Engine(tmp_path / "ai-data.bin", depth=1, autosave=False) as engine:
        with pytest.raises(ValueError, match="from 0 to 64"):
            engine.best_moves(START, depth=depth)
        with pytest.raises(ValueError, match="from 0 to 64"):
            engine.move_values(START, depth=depth)


def test_the_deepest_depth_is_accepted(tmp_path):
    # Three empty squares: depth 64 searches to the end at once.
    position = parse_board_string("XXXXXXXX" * 4 + "OOOOOOOO" * 3 + "OOOOO---", 1)
    assert legal_moves(position)
    with Engine(tmp_path / "ai-data.bin", depth=MAX_DEPTH, autosave=False, exact_empties=0) as engine:
        result = engine.best_moves(position)
    assert result.depth == MAX_DEPTH and result.moves


@pytest.mark.parametrize("seconds", [0, -1.0, math.inf, math.nan, True, "1"])
def test_bad_time_budgets_are_refused(tmp_path, seconds):
    with Engine(tmp_path / "ai-data.bin", autosave=False) as engine, pytest.raises(ValueError, match="time budget"):
        engine.best_moves(START, seconds=seconds)


@pytest.mark.parametrize("position", [None, START.board(), "d3", (START.cells, 1)])
def test_a_search_needs_a_position(tmp_path, position):
    with Engine(tmp_path / "ai-data.bin", autosave=False) as engine:
        with pytest.raises(TypeError, match="expected a Position"):
            engine.best_moves(position)
        with pytest.raises(TypeError, match="expected a Position"):
            engine.move_values(position)


# ------------------------------------------------- answers of a damaged table

NO_MOVE_FOR_O = parse_board_string("XXO" + "-" * 61, 2)  # O cannot move; X could


@pytest.mark.parametrize(
    "position, moves, value, message",
    [
        (START, [(99, -7)], 1.5, r"answers \(99, -7\), which is not a square"),
        (START, [(3, 2), (8, 0)], 1.5, r"answers \(8, 0\), which is not a square"),
        (START, [(0, 0)], 1.5, "answers a1, which is not a legal move"),
        (START, [(3, 2), (3, 3)], 1.5, "answers d4, which is not a legal move"),
        (START, [], 1.5, "answers no move although there are legal moves"),
        (START, [(3, 2)], math.nan, "answers the value nan"),
        (NO_MOVE_FOR_O, [(3, 0)], 1.5, "answers d1, which is not a legal move"),
    ],
    ids=["off-board", "off-board-second", "illegal", "illegal-second", "no-move", "nan", "move-without-moves"],
)
def test_an_answer_against_the_rules_names_the_damaged_file(tmp_path, position, moves, value, message):
    path = tmp_path / "ai-data.bin"
    content = file_answering(path, position, moves, value)
    with Engine(path, depth=2) as engine:
        with pytest.raises(DamagedAiData, match=message) as damaged:
            engine.best_moves(position)
        with pytest.raises(DamagedAiData):
            engine.save()  # never written over
    assert str(path) in str(damaged.value) and "\n" not in str(damaged.value)
    assert damaged.value.path == path
    assert path.read_bytes() == content


def test_move_values_check_the_childrens_answers(tmp_path):
    # The entry is for the position after d3, which move_values searches as a child.
    path = tmp_path / "ai-data.bin"
    content = file_answering(path, replay_record("d3").position, [(7, 7)])
    with Engine(path, depth=2) as engine, pytest.raises(DamagedAiData, match="h8, which is not a legal move"):
        engine.move_values(START)
    assert path.read_bytes() == content


def test_a_sound_stored_answer_is_used(tmp_path):
    path = tmp_path / "ai-data.bin"
    file_answering(path, START, [(5, 4)], value=7.25)
    with Engine(path, depth=2, autosave=False) as engine:
        result = engine.best_moves(START)
    assert (result.moves, result.value) == ([(5, 4)], 7.25)


# --------------------------------------------------------------- refusals


def test_a_file_that_is_not_ai_data_is_refused_and_kept(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_text("# my notes\nnot AI data\n")
    with pytest.raises(AiDataTargetError) as refused:
        Engine(path)
    assert str(path) in str(refused.value)
    assert path.read_text() == "# my notes\nnot AI data\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["notes.txt"]
    with Engine(tmp_path / "ai-data.bin"):  # the refusal held nothing
        pass


def test_a_damaged_file_is_refused_pointing_at_repair(tmp_path):
    path = tmp_path / "ai-data.bin"
    content = searched_file(path).encode()[:-1]
    path.write_bytes(content)
    with pytest.raises(AiDataTargetError, match="ai-data repair"):
        Engine(path, autosave=False)
    assert path.read_bytes() == content


# ---------------------------------------------------------------- notices


def test_big_loads_and_saves_are_announced_and_timed(tmp_path, monkeypatch):
    monkeypatch.setattr(ai_data_session, "NOTICE_BYTES", 1)  # every file counts as big
    path = tmp_path / "ai-data.bin"
    size = len(searched_file(path, depth=2).encode())
    notices: list[str] = []
    with Engine(path, depth=3, notify=notices.append) as engine:
        assert notices[0] == f"checking {ai_data_session.format_bytes(size)} of AI data in {path}…"
        assert notices[1] == f"loading {ai_data_session.format_bytes(size)} of AI data…"
        assert notices[2].startswith(f"loaded {ai_data_session.format_bytes(size)} of AI data in ")
        engine.best_moves(START)
    saved = path.stat().st_size
    assert notices[3] == f"saving {ai_data_session.format_bytes(size)} of AI data…"  # the size expected
    assert notices[4].startswith(f"saved {ai_data_session.format_bytes(saved)} of AI data in ")
    assert notices[4].endswith(" s") and len(notices) == 5


@pytest.mark.parametrize(
    "size, text",
    [(0, "0 bytes"), (999, "999 bytes"), (1000, "1.0 kB"), (1_180_000_000, "1.2 GB"), (25 * 10**12, "25000.0 GB")],
)
def test_sizes_read_as_people_read_them(size, text):
    assert ai_data_session.format_bytes(size) == text


def test_an_engine_without_a_file_starts_fresh_and_never_writes(tmp_path):
    searched_file(tmp_path / "earlier.bin")
    with Engine(None, depth=2) as engine:
        assert engine.ai_data_report is None and engine.table_size() == 0
        assert engine.best_moves(START).moves == [(3, 2), (2, 3), (5, 4), (4, 5)]
        with pytest.raises(ReadOnlyAiData):
            engine.save()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["earlier.bin"]
