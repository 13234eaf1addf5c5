"""`match`: games between two engines, with the score, its 95% interval and
the Elo difference it implies.

Each player is `flipcore[:depth=N|:seconds=S]`, `gtp:COMMAND...` or
`nboard:COMMAND...`. Each opening is played twice, colours swapped. With
`--records STEM` every game is written to STEM.txt (one line a game: the
players, the record and the result) and STEM.ggf.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from flipcore.engine.limits import DEFAULT_DEPTH
from flipcore.draw.text import draw_board
from flipcore.formats.ggf import format_games
from flipcore.apps.options import (
    SECONDS_HELP,
    StartupError,
    UsageError,
    add_openings_option,
    depth_arg,
    load_openings,
    positive_int_arg,
    seconds_arg,
)
from flipcore.apps.protocol.match_games import MatchGame, MatchResult, run_match
from flipcore.apps.protocol.engine_process import EngineError
from flipcore.apps.protocol.players import DEFAULT_MOVE_TIMEOUT, Player, make_player, parse_player
from flipcore.apps.protocol.stats import format_elo



def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("a", metavar="A", help="first player: flipcore[:depth=N|:seconds=S], gtp:CMD or nboard:CMD")
    parser.add_argument("b", metavar="B", help="second player, in the same form")
    parser.add_argument("--games", type=positive_int_arg, default=2, metavar="N", help="games to play (default 2)")
    add_openings_option(parser, default="balanced")
    budget = parser.add_mutually_exclusive_group()
    budget.add_argument(
        "--depth", type=depth_arg, default=None, help=f"depth of flipcore and NBoard players (default {DEFAULT_DEPTH})"
    )
    budget.add_argument(
        "--seconds", "--time", dest="time", type=seconds_arg, default=None, metavar="S",
        help=f"for every player: {SECONDS_HELP} (--time is the same option)",
    )
    parser.add_argument(
        "--move-timeout",
        type=seconds_arg,
        default=DEFAULT_MOVE_TIMEOUT,
        metavar="S",
        help=f"a move taking longer loses the game, when no --time is set (default {DEFAULT_MOVE_TIMEOUT:g})",
    )
    parser.add_argument("--records", type=Path, default=None, metavar="STEM", help="write STEM.txt and STEM.ggf")


def run(args: argparse.Namespace) -> int:
    try:
        configs = parse_player(args.a), parse_player(args.b)
    except ValueError as e:
        raise UsageError(str(e)) from None
    openings = load_openings(args.openings)
    depth = DEFAULT_DEPTH if args.depth is None else args.depth
    players: list[Player] = []
    try:
        for config in configs:
            players.append(make_player(config, depth, args.time, args.move_timeout))
        if players[0].name == players[1].name:
            players[1].name += " (2)"
        print(f"{players[0].name} against {players[1].name}: {args.games} games, {len(openings)} openings")
        tally: list[float] = []

        def report(game: MatchGame) -> None:
            tally.append(game.a_points)
            _report_game(game)
            wins, draws = tally.count(1.0), tally.count(0.5)
            print(
                f"[{len(tally)}/{args.games}] A: {wins} wins, {draws} draws, {len(tally) - wins - draws} losses",
                file=sys.stderr,
                flush=True,
            )

        result = run_match(players[0], players[1], args.games, openings, report=report)
    except EngineError as e:
        # An engine that cannot be started (or started again after a forfeit):
        # its name and what went wrong, in one line.
        raise StartupError(str(e)) from None
    finally:
        for player in players:
            player.close()
    for line in summary(result):
        print(line)
    if args.records is not None:
        write_records(args.records, result)
    return 0


def _report_game(game: MatchGame) -> None:
    outcome = "A wins" if game.a_points == 1 else "draw" if game.a_points == 0.5 else "B wins"
    print(f"game {game.number}: {game.black} (X) - {game.white} (O): {game.margin:+d} {outcome}  {game.record()}")
    if game.forfeit is not None:
        print(f"  forfeit by {'X' if game.forfeit.loser == 1 else 'O'}: {game.forfeit.reason}")
        print("  " + draw_board(game.forfeit.position).replace("\n", "\n  "))
    sys.stdout.flush()


def summary(result: MatchResult) -> list[str]:
    score = result.score
    forfeits = sum(g.forfeit is not None for g in result.games)
    lines = [
        f"A = {result.a}, B = {result.b}",
        f"A: {score.wins} wins, {score.draws} draws, {score.losses} losses in {score.games} games"
        + (f" ({forfeits} by forfeit)" if forfeits else ""),
        f"average disc differential for A: {result.average_margin:+.2f}",
        f"score of A: {score.mean:.3f} (95% interval {score.low:.3f} .. {score.high:.3f})",
        f"Elo difference A - B: {format_elo(score.elo)} "
        f"(95% interval {format_elo(score.elo_low)} .. {format_elo(score.elo_high)})",
    ]
    for name, times in result.times.items():
        if times:
            lines.append(
                f"time per move of {name}: average {sum(times) / len(times):.3f} s, longest {max(times):.3f} s"
            )
    return lines


def write_records(stem: Path, result: MatchResult) -> None:
    text_lines = []
    for game in result.games:
        note = f"  forfeit: {game.forfeit.reason}" if game.forfeit else ""
        text_lines.append(f"{game.number}\t{game.black}\t{game.white}\t{game.record()}\t{game.margin:+d}{note}")
    stem.parent.mkdir(parents=True, exist_ok=True)
    Path(f"{stem}.txt").write_text("\n".join(text_lines) + "\n", encoding="utf-8")
    Path(f"{stem}.ggf").write_text(format_games(g.ggf() for g in result.games), encoding="utf-8")
