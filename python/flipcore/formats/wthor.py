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
Latin-1). When one sits beside a game file its names are used; a number it
does not hold, or no names file at all, gives the name "#N".
"""

from __future__ import annotations

import os
import struct
from collections.abc import Sequence
from dataclasses import dataclass

from flipcore.game.position import Move, disc_counts
from flipcore.game.record import replay
from flipcore.formats.collection import Collection, GameRecord, InputProblem, checked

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


def encode(games: Sequence[WthorGame], year: int = 2000, created: tuple[int, int, int] = (2000, 1, 1)) -> bytes:
    """The bytes of a WTHOR game file holding `games`."""
    cyear, month, day = created
    out = bytearray(_HEADER.pack(cyear // 100, cyear % 100, month, day, len(games), 0, year, 8, 0, 0, 0))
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
    return WthorGame(tournament, black, white, score, theoretical, tuple(moves))


def parse(data: bytes, source: str) -> tuple[list[WthorGame | InputProblem], list[InputProblem]]:
    """Every game slot of a WTHOR file in order (a WthorGame or the problem
    with it), and the problems of the file as a whole."""
    if len(data) < HEADER_BYTES:
        return [], [InputProblem(source, None, f"{len(data)} bytes is too short for a WTHOR header of 16")]
    fields = _HEADER.unpack_from(data)
    declared, names = fields[4], fields[5]
    body = len(data) - HEADER_BYTES
    whole, partial = divmod(body, GAME_BYTES)
    file_problems: list[InputProblem] = []
    if names != 0:
        file_problems.append(InputProblem(source, None, f"a names file ({names} names), not a game file"))
        return [], file_problems
    if partial:
        file_problems.append(
            InputProblem(source, whole + 1, f"only {partial} of its {GAME_BYTES} bytes: the file is cut short")
        )
    if declared != whole + (1 if partial else 0):
        file_problems.append(
            InputProblem(source, None, f"the header declares {declared} games, the file holds {whole}")
        )
    slots: list[WthorGame | InputProblem] = []
    for number in range(1, whole + 1):
        start = HEADER_BYTES + (number - 1) * GAME_BYTES
        decoded = _decode_game(data[start : start + GAME_BYTES])
        slots.append(InputProblem(source, number, decoded) if isinstance(decoded, str) else decoded)
    return slots, file_problems


NAME_BYTES = 20


def encode_names(names: Sequence[str]) -> bytes:
    """The bytes of a WTHOR.JOU names file."""
    out = bytearray(_HEADER.pack(20, 0, 1, 1, 0, len(names), 0, 0, 0, 0, 0))
    for name in names:
        raw = name.encode("latin-1", errors="replace")[: NAME_BYTES - 1]
        out += raw + bytes(NAME_BYTES - len(raw))
    return bytes(out)


def parse_names(data: bytes) -> list[str]:
    """The names of a WTHOR.JOU file, by number; what cannot be read is left out."""
    if len(data) < HEADER_BYTES:
        return []
    count = _HEADER.unpack_from(data)[5]
    names = []
    for i in range(count):
        raw = data[HEADER_BYTES + i * NAME_BYTES : HEADER_BYTES + (i + 1) * NAME_BYTES]
        if len(raw) < NAME_BYTES:
            break
        names.append(raw.split(b"\0", 1)[0].decode("latin-1").strip())
    return names


def names_beside(path: str | os.PathLike[str]) -> list[str]:
    """The names of the WTHOR.JOU file (any case) in the game file's directory."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        entries = os.listdir(folder)
    except OSError:
        return []
    for entry in sorted(entries):
        if entry.lower() == "wthor.jou":
            try:
                with open(os.path.join(folder, entry), "rb") as f:
                    return parse_names(f.read())
            except OSError:
                return []
    return []


def read_wthor(path: str | os.PathLike[str]) -> Collection:
    """The games of a .wtb file; malformed games are problems, not errors."""
    source = os.fspath(path)
    with open(path, "rb") as f:
        data = f.read()
    names = names_beside(path)

    def name(number: int) -> str:
        return names[number] if number < len(names) and names[number] else f"#{number}"

    slots, problems = parse(data, source)
    out = Collection(problems=list(problems))
    for number, slot in enumerate(slots, start=1):
        if isinstance(slot, InputProblem):
            out.problems.append(slot)
            continue
        result = checked(GameRecord(source, number, slot.moves, name(slot.black), name(slot.white)))
        if isinstance(result, GameRecord):
            out.games.append(result)
        else:
            out.problems.append(result)
    # A file problem first, then the games in file order (a cut-short last game among them).
    out.problems.sort(key=lambda p: -1 if p.number is None else p.number)
    return out
