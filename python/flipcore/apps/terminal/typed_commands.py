"""The commands typed at the terminal game's prompt, as one table.

Each command is a function of the game and the words after its name; the
table gives its usage and a one-line summary, from which `help` is made.
A square such as `d3` is a move and is handled by the game itself.
"""

from __future__ import annotations

import argparse
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING

from flipcore.game.board import Board
from flipcore.draw.text import format_moves
from flipcore.draw.words import side_name
from flipcore.game.notation import parse_board_string
from flipcore.apps.options import depth_arg, positive_int_arg, seconds_arg
from flipcore.game.rules import is_game_over
from flipcore.apps.terminal import render
from flipcore.apps.terminal.game_state import Level
from flipcore.apps.terminal.thinking import ThinkingLine

if TYPE_CHECKING:
    from flipcore.apps.terminal.game_loop import TerminalGame

Handler = Callable[["TerminalGame", list[str]], None]


@dataclass(frozen=True)
class TypedCommand:
    usage: str
    summary: str
    run: Handler


def _help(game: TerminalGame, args: list[str]) -> None:
    game.say(help_text(brief=False))


def _quit(game: TerminalGame, args: list[str]) -> None:
    game.leave("left")


def _undo(game: TerminalGame, args: list[str]) -> None:
    taken = game.session.undo()
    if not taken:
        game.say("Nothing to undo.")
        return
    game.say(f"Took back: {format_moves(taken)}")
    game.redraw()


def _redo(game: TerminalGame, args: list[str]) -> None:
    again = game.session.redo()
    if not again:
        game.say("Nothing to redo.")
        return
    game.say(f"Played again: {format_moves(again)}")
    game.redraw()


def _new(game: TerminalGame, args: list[str]) -> None:
    game.session.restart(Board())
    game.say(f"New game: you play {side_name(game.session.human_side)}.")
    game.redraw()


def _go(game: TerminalGame, args: list[str]) -> None:
    session = game.session
    if is_game_over(session.position):
        game.say("The game is over: type new, undo, record or quit.")
        return
    session.engine_side = session.position.to_move
    game.say(f"The engine takes {side_name(session.engine_side)}; you play {side_name(session.human_side)}.")
    game.redraw()


def _level(game: TerminalGame, args: list[str]) -> None:
    depth = _one_argument(game, args, "level N (a depth from 1 to 64)", depth_arg)
    if depth is not None:
        game.session.level = Level(depth)
        game.say(f"Engine level: {game.session.level.describe()}.")


def _time(game: TerminalGame, args: list[str]) -> None:
    seconds = _one_argument(game, args, "time S (seconds a move)", seconds_arg)
    if seconds is not None:
        game.session.level = Level(game.session.level.depth, seconds)
        game.say(f"Engine level: {game.session.level.describe()}.")


def _hint(game: TerminalGame, args: list[str]) -> None:
    count = _one_argument(game, args, "hint [N] (the N best moves)", positive_int_arg, default=1)
    if count is None:
        return
    position = game.session.position
    if is_game_over(position):
        game.say("The game is over: there is nothing to hint.")
        return
    result = game.search(position, ThinkingLine(game.out, game.live, "hint"))
    values = game.move_values(position, result.depth) if count > 1 else []
    game.say(*render.hint(result, values))
    if values:
        game.say(*render.ranked_moves(values, count, result.depth))


def _board(game: TerminalGame, args: list[str]) -> None:
    game.say(render.board_view(game.session))


def _record(game: TerminalGame, args: list[str]) -> None:
    game.say(render.record(game.session))


def _setboard(game: TerminalGame, args: list[str]) -> None:
    text = "".join(args)
    try:
        position = parse_board_string(text, game.session.position.to_move if len(text) == 64 else None)
    except ValueError as e:
        game.say(f"setboard: {e}")
        return
    game.session.restart(Board(position))
    game.say(f"Board set: {side_name(position.to_move)} to move.")
    game.redraw()


COMMANDS: dict[str, TypedCommand] = {
    "help": TypedCommand("help", "this list", _help),
    "undo": TypedCommand("undo", "take back your last move and the engine's reply", _undo),
    "redo": TypedCommand("redo", "play again what undo took back", _redo),
    "new": TypedCommand("new", "start a new game from the usual start", _new),
    "go": TypedCommand("go", "the engine takes the side to move and plays now", _go),
    "level": TypedCommand("level N", "the engine searches N plies deep", _level),
    "time": TypedCommand("time S", "the engine thinks S seconds a move", _time),
    "hint": TypedCommand("hint [N]", "the best moves (with N, the N best with their values)", _hint),
    "board": TypedCommand("board", "draw the board", _board),
    "record": TypedCommand("record", "print the game's record", _record),
    "setboard": TypedCommand("setboard BOARD", "set up a board: 64 squares a1..h8 (+ X or O to move)", _setboard),
    "quit": TypedCommand("quit", "leave the game (end of input too)", _quit),
}
ALIASES = {"?": "help", "q": "quit", "exit": "quit"}
COMMANDS.update({alias: COMMANDS[name] for alias, name in ALIASES.items()})


def help_text(*, brief: bool) -> str:
    """The commands: their names only when `brief`, else one per line."""
    names = [name for name in COMMANDS if name not in ALIASES]
    if brief:
        return "Type a square such as d3, or a command: " + ", ".join(names) + "."
    width = max(len(COMMANDS[name].usage) for name in names)
    lines = ["A square such as d3 plays there. Commands:"]
    lines += [f"  {COMMANDS[name].usage:<{width}}  {COMMANDS[name].summary}" for name in names]
    return "\n".join(lines)


def _one_argument[T](
    game: TerminalGame, args: list[str], usage: str, parse: Callable[[str], T], default: T | None = None
) -> T | None:
    """The command's one argument parsed, or `default` when there is none
    and one is allowed; None (with a message) when it is missing or bad."""
    if not args and default is not None:
        return default
    if len(args) != 1:
        game.say(f"usage: {usage}")
        return None
    try:
        return parse(args[0])
    except argparse.ArgumentTypeError as e:
        game.say(f"usage: {usage}: {e}")
        return None
