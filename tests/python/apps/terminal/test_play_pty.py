"""`python -m flipcore play` on a pseudo-terminal: the thinking line redrawn
in place, Ctrl-C while the engine thinks or at the prompt, and line editing."""

import re
import sys

import pexpect
import pytest

import aidata

pytestmark = pytest.mark.pty

# A redraw of the thinking line: back to the line's start, clear it, draw it.
REDRAW = r"\r\x1b\[Kthinking: ([^\r\n]*?)  (\d+\.\d) s"


def spawn(ai_data, *args: str) -> pexpect.spawn:
    return pexpect.spawn(
        sys.executable,
        ["-m", "flipcore", "play", "--ai-data", str(ai_data), *args],
        encoding="utf-8",
        timeout=20,
        dimensions=(40, 120),
    )


@pytest.fixture
def ai_data(tmp_path):
    return tmp_path / "ai-data.bin"


def ended(game: pexpect.spawn) -> int:
    game.expect(pexpect.EOF)
    game.close()
    return game.exitstatus


def test_the_thinking_line_updates_in_place_and_ctrl_c_saves_and_prints_the_record(ai_data):
    # The engine, X, searches 40 plies deep: far longer than the test waits.
    game = spawn(ai_data, "--side", "O", "--depth", "40")
    redraws = []
    while len(redraws) < 12:
        game.expect(REDRAW)
        redraws.append((game.before, game.match.group(1), float(game.match.group(2))))
    # Redrawn in place: nothing printed between two redraws, not even a newline.
    assert all(before == "" for before, _, _ in redraws[1:])
    elapsed = [seconds for _, _, seconds in redraws]
    assert elapsed == sorted(elapsed) and elapsed[-1] > elapsed[0]
    # The completed depths show up in the line as they arrive.
    depths = [int(m.group(1)) for _, text, _ in redraws if (m := re.match(r"depth (\d+)  value \S+  best [a-h][1-8]", text))]
    assert depths and depths == sorted(depths)
    game.sendintr()
    game.expect(r"Game interrupted after 0 moves: \(none\)\r\n")
    game.expect(rf"AI data saved to {re.escape(str(ai_data))}\.\r\n")
    game.expect("interrupted")
    assert ended(game) == 130
    assert "Engine (X) plays" not in game.before
    assert len(aidata.read(ai_data).records) > 0


def test_a_timed_move_clears_its_line_then_ctrl_c_at_the_prompt(ai_data):
    game = spawn(ai_data, "--side", "O", "--seconds", "0.5")
    game.expect(REDRAW)
    # The answer replaces the thinking line, with the line the engine expects.
    game.expect(r"\r\x1b\[KEngine \(X\) plays ([a-h][1-8]), value .*, depth \d+, \d+\.\d+ s\r\n  line: \1")
    opening = game.match.group(1)
    game.expect("> ")
    game.sendintr()
    game.expect(rf"Game interrupted after 1 move: {opening}\r\n")
    game.expect(r"AI data saved to .*\.\r\n")
    assert ended(game) == 130
    assert len(aidata.read(ai_data).records) > 0


def test_ctrl_c_with_no_save_prints_the_record_and_writes_nothing(ai_data):
    game = spawn(ai_data, "--depth", "1", "--no-save")
    game.expect("> ")
    game.sendline("d3")
    game.expect(r"Engine \(O\) plays ([a-h][1-8])")
    reply = game.match.group(1)
    game.expect("> ")
    game.sendintr()
    game.expect(rf"Game interrupted after 2 moves: d3{reply}\r\n")
    game.expect(r"AI data not saved \(--no-save\)\.")
    assert ended(game) == 130
    assert not ai_data.exists()


def test_the_prompt_has_line_editing(ai_data):
    game = spawn(ai_data, "--depth", "1", "--no-save")
    game.expect("> ")
    # Typed "xd3", then Ctrl-A (start of line) and Ctrl-D (delete the x): "d3".
    game.send("xd3\x01\x04\r")
    game.expect(r"You \(X\) play d3\.")
    game.expect("> ")
    game.send("und\t\r")  # Tab completes the command
    game.expect(r"Took back: d3 [a-h][1-8]")
    game.expect("> ")
    game.sendline("quit")
    game.expect(r"Game left after 0 moves")
    assert ended(game) == 0
