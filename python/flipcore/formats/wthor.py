"""WTHOR game files (.wtb), the database format of the French Othello federation.

Layout, all integers little-endian:

- a 16-byte header: the creation date (century, year within it, month, day:
  one byte each), the number of games (uint32), the number of names (uint16,
  0 in a game file), the year of the games (uint16), the board size (byte,
  0 or 8 for 8x8), the kind of game (byte, 0 normal), the depth of the
  theoretical score (byte) and one reserved byte;
- 68 bytes per game: the tournament number, the black player's number and
  the white player's number (uint16 each, indexes into the .trn and .jou
  files), black's disc count at the end (byte), the theoretical score (byte)
  and 60 move bytes. A move byte is 10 * row + column with both 1-based
  (a1 = 11, h8 = 88); 0 ends the game early. Passes are not recorded.

The players' names live in a separate file, `WTHOR.JOU` (the same 16-byte
header, its name count at offset 8, then 20 bytes a name, NUL-padded,
Latin-1), the tournaments' in `WTHOR.TRN` (likewise, 26 bytes a name). When
they sit beside a game file their names are used; a player number the file
does not hold, or no names file at all, gives the name "#N".

A file is judged by its bytes, not its name: a game file's size is the
header plus whole games, its board size 0 or 8 and its name count 0; a
names file's size is the header plus its names. The header's game count is
checked against what the file holds, and a finished game's stored score
against the score its moves reach: a disagreement is reported for the file
or the game (the moves are what is analysed).
"""

from __future__ import annotations

import os
import struct
from collections.abc import Callable, Sequence
from dataclasses import dataclass

from flipcore.game.position import Move, disc_counts
from flipcore.game.record import RecordError, replay
from flipcore.formats.collection import Collection, GameRecord, InputProblem, replayed_margin

HEADER_BYTES = 16
GAME_BYTES = 68
MOVE_BYTES = 60
_HEADER = struct.Struct("<BBBBIHHBBBB")
_GAME_HEAD = struct.Struct("<HHHBB")


@dataclass(frozen=True)
class WthorGame:
    """One game as a WTHOR file stores it."""

    tournament: int
    black: int
    white: int
    black_score: int
    theoretical_score: int
    moves: tuple[Move, ...]


def encode_move(move: Move) -> int:
    col, row = move
    return 10 * (row + 1) + (col + 1)


def decode_move(byte: int) -> Move | None:
    """The square of a move byte, None for a byte that names no square."""
    row, col = divmod(byte, 10)
    if 1 <= row <= 8 and 1 <= col <= 8:
        return col - 1, row - 1
    return None


def final_black_score(moves: Sequence[Move]) -> int:
    """Black's disc count at the end, the empty squares going to the winner,
    as WTHOR counts it."""
    position = replay(moves).position
    black, white = disc_counts(position)
    empty = 64 - black - white
    if black > white:
        black += empty
    elif black == white:
        black += empty // 2
    return black


def wthor_game(moves: Sequence[Move], tournament: int = 0, black: int = 0, white: int = 0) -> WthorGame:
    """A WthorGame of `moves` with its score filled in (theoretical = actual)."""
    score = final_black_score(moves)
    return WthorGame(tournament, black, white, score, score, tuple(moves))


def encode(
    games: Sequence[WthorGame], year: int = 2000, created: tuple[int, int, int] = (2000, 1, 1), depth: int = 0
) -> bytes:
    """The bytes of a WTHOR game file holding `games`; `depth` is the depth
    of the theoretical scores (0: none given)."""
    cyear, month, day = created
    out = bytearray(_HEADER.pack(cyear // 100, cyear % 100, month, day, len(games), 0, year, 8, 0, depth, 0))
    for game in games:
        if len(game.moves) > MOVE_BYTES:
            raise ValueError(f"a WTHOR game holds at most {MOVE_BYTES} moves, not {len(game.moves)}")
        out += _GAME_HEAD.pack(game.tournament, game.black, game.white, game.black_score, game.theoretical_score)
        moves = bytes(encode_move(m) for m in game.moves)
        out += moves + bytes(MOVE_BYTES - len(moves))
    return bytes(out)


def write_wthor(path: str | os.PathLike[str], games: Sequence[WthorGame], year: int = 2000) -> None:
    with open(path, "wb") as f:
        f.write(encode(games, year))


def _decode_game(record: bytes) -> WthorGame | str:
    """The game of one 68-byte record, or why it is malformed."""
    tournament, black, white, score, theoretical = _GAME_HEAD.unpack_from(record)
    moves: list[Move] = []
    for i, byte in enumerate(record[_GAME_HEAD.size :]):
        if byte == 0:
            rest = record[_GAME_HEAD.size + i :]
            if any(rest):
                return f"move {i + 1} is empty but later moves follow"
            break
        move = decode_move(byte)
        if move is None:
            return f"move {i + 1} byte {byte} is not a square"
        moves.append(move)
    if score > 64:
        return f"the stored score {score} is more than 64 discs"
    return WthorGame(tournament, black, white, score, theoretical, tuple(moves))


NAME_BYTES = 20
TOURNAMENT_BYTES = 26


def file_kind(data: bytes) -> str | None:
    """What the bytes are: "games", "players" or "tournaments" (by their
    header and size), else None."""
    if len(data) < HEADER_BYTES:
        return None
    fields = _HEADER.unpack_from(data)
    games, names, board = fields[4], fields[5], fields[7]
    body = len(data) - HEADER_BYTES
    if games == 0 and names > 0:
        for kind, size in (("players", NAME_BYTES), ("tournaments", TOURNAMENT_BYTES)):
            if body == names * size:
                return kind
        return None
    if names == 0 and board in (0, 8) and fields[2] <= 12 and fields[3] <= 31:
        # A cut-short last game still leaves a game file; a file of no game
        # must be the header alone.
        return "games" if body > 0 or games == 0 else None
    return None


def describe_non_game_file(data: bytes) -> str:
    """Why the bytes are not a WTHOR game file, in words."""
    kind = file_kind(data)
    if kind == "players":
        return f"a WTHOR players file ({_HEADER.unpack_from(data)[5]} names), not a game file"
    if kind == "tournaments":
        return f"a WTHOR tournaments file ({_HEADER.unpack_from(data)[5]} names), not a game file"
    if len(data) < HEADER_BYTES:
        return f"{len(data)} bytes is too short for a WTHOR header of {HEADER_BYTES}"
    return "not a WTHOR file: its header fits no WTHOR game, players or tournaments file"


@dataclass(frozen=True)
class Parsed:
    """A game file's slots (a WthorGame or the problem with it), the
    problems and notes on the file as a whole, and the header's year and
    theoretical-score depth."""

    slots: list[WthorGame | InputProblem]
    problems: list[InputProblem]
    notes: list[InputProblem]
    year: int = 0
    theoretical_depth: int = 0


def parse(data: bytes, source: str) -> Parsed:
    """Every game slot of a WTHOR file in order, and what is wrong with the
    file as a whole: not a game file (a problem, no slot), or a header whose
    count disagrees with the file's size (a note)."""
    if file_kind(data) != "games":
        return Parsed([], [InputProblem(source, None, describe_non_game_file(data))], [])
    fields = _HEADER.unpack_from(data)
    declared, year, depth = fields[4], fields[6], fields[9]
    whole, partial = divmod(len(data) - HEADER_BYTES, GAME_BYTES)
    problems: list[InputProblem] = []
    notes: list[InputProblem] = []
    if partial:
        problems.append(
            InputProblem(source, whole + 1, f"only {partial} of its {GAME_BYTES} bytes: the file is cut short")
        )
    held = whole + (1 if partial else 0)
    if declared != held:
        gap = f"{declared - held} missing" if declared > held else f"{held - declared} more than declared"
        notes.append(
            InputProblem(
                source, None, f"the header declares {declared} games, the file's {len(data)} bytes hold {held} ({gap})"
            )
        )
    slots: list[WthorGame | InputProblem] = []
    for number in range(1, whole + 1):
        start = HEADER_BYTES + (number - 1) * GAME_BYTES
        decoded = _decode_game(data[start : start + GAME_BYTES])
        slots.append(InputProblem(source, number, decoded) if isinstance(decoded, str) else decoded)
    return Parsed(slots, problems, notes, year, depth)


def encode_names(names: Sequence[str], size: int = NAME_BYTES) -> bytes:
    """The bytes of a WTHOR.JOU names file (or, with size 26, a WTHOR.TRN)."""
    out = bytearray(_HEADER.pack(20, 0, 1, 1, 0, len(names), 0, 0, 0, 0, 0))
    for name in names:
        raw = name.encode("latin-1", errors="replace")[: size - 1]
        out += raw + bytes(size - len(raw))
    return bytes(out)


def parse_names(data: bytes, size: int = NAME_BYTES) -> list[str]:
    """The names of a WTHOR.JOU (or WTHOR.TRN, size 26) file, by number;
    what cannot be read is left out."""
    if len(data) < HEADER_BYTES:
        return []
    count = _HEADER.unpack_from(data)[5]
    names = []
    for i in range(count):
        raw = data[HEADER_BYTES + i * size : HEADER_BYTES + (i + 1) * size]
        if len(raw) < size:
            break
        names.append(raw.split(b"\0", 1)[0].decode("latin-1").strip())
    return names


def names_beside(path: str | os.PathLike[str], file_name: str = "wthor.jou", size: int = NAME_BYTES) -> list[str]:
    """The names of the names file `file_name` (any case) in the game file's directory."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        entries = os.listdir(folder)
    except OSError:
        return []
    for entry in sorted(entries):
        if entry.lower() == file_name:
            try:
                with open(os.path.join(folder, entry), "rb") as f:
                    return parse_names(f.read(), size)
            except OSError:
                return []
    return []


def _margin(black_discs: int) -> int:
    return 2 * black_discs - 64


def read_wthor(
    path: str | os.PathLike[str], data: bytes | None = None, tick: Callable[[int], None] | None = None
) -> Collection:
    """The games of a WTHOR game file (its bytes `data` when already read);
    malformed games are problems, doubtful ones notes, not errors. `tick` is
    called with 1 for each game slot checked."""
    source = os.fspath(path)
    if data is None:
        with open(path, "rb") as f:
            data = f.read()
    parsed = parse(data, source)
    players = names_beside(path) if parsed.slots else []
    tournaments = names_beside(path, "wthor.trn", TOURNAMENT_BYTES) if parsed.slots else []

    def name(names: list[str], number: int) -> str:
        return names[number] if number < len(names) and names[number] else f"#{number}"

    out = Collection(problems=list(parsed.problems), notes=list(parsed.notes))
    for number, slot in enumerate(parsed.slots, start=1):
        if tick:
            tick(1)
        if isinstance(slot, InputProblem):
            out.problems.append(slot)
            continue
        try:
            replayed = replay(slot.moves)
        except RecordError as e:
            out.problems.append(InputProblem(source, number, str(e)))
            continue
        reached = replayed_margin(replayed)
        stored = _margin(slot.black_score)
        if reached is not None and reached != stored:
            out.notes.append(
                InputProblem(
                    source,
                    number,
                    f"the stored score ({slot.black_score} black discs) is not the {(reached + 64) // 2} "
                    "the moves reach; the moves are analysed",
                )
            )
        theoretical = _margin(slot.theoretical_score) if parsed.theoretical_depth else None
        if theoretical is not None and slot.theoretical_score > 64:
            out.notes.append(
                InputProblem(source, number, f"the theoretical score {slot.theoretical_score} is more than 64 discs")
            )
            theoretical = None
        out.games.append(
            GameRecord(
                source,
                number,
                slot.moves,
                name(players, slot.black),
                name(players, slot.white),
                year=parsed.year or None,
                tournament=name(tournaments, slot.tournament),
                result=reached if reached is not None else stored,
                theoretical=theoretical,
            )
        )
    # File problems first, then the games in file order (a cut-short last game among them).
    out.problems.sort(key=lambda p: -1 if p.number is None else p.number)
    return out
