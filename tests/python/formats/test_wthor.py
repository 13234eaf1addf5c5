"""WTHOR game files: written from known games and read back; malformed files."""

from __future__ import annotations

import struct

import pytest
from batchgames import game_with_pass, random_game
from flipcore import format_record, parse_square, replay
from flipcore.formats import wthor
from flipcore.formats.wthor import WthorGame, read_wthor, write_wthor, wthor_game


@pytest.mark.parametrize("square, byte", [("a1", 11), ("h1", 18), ("a8", 81), ("h8", 88), ("f5", 56), ("d3", 34)])
def test_square_codes(square, byte):
    assert wthor.encode_move(parse_square(square)) == byte
    assert wthor.decode_move(byte) == parse_square(square)


@pytest.mark.parametrize("byte", [0, 9, 10, 19, 20, 89, 90, 99, 255])
def test_bytes_naming_no_square(byte):
    assert wthor.decode_move(byte) is None


def test_games_read_back_with_their_moves_players_and_scores(tmp_path):
    known = [random_game(1), random_game(2, max_moves=23), game_with_pass(), ()]
    games = [wthor_game(m, tournament=7, black=100 + i, white=200 + i) for i, m in enumerate(known)]
    path = tmp_path / "WTH_2001.wtb"
    write_wthor(path, games, year=2001)

    data = path.read_bytes()
    assert len(data) == 16 + 68 * len(known)
    count, names, year = struct.unpack_from("<IHH", data, 4)
    assert (count, names, year) == (len(known), 0, 2001)

    collection = read_wthor(path)
    assert collection.problems == []
    assert [g.moves for g in collection.games] == known
    assert [(g.number, g.black, g.white) for g in collection.games] == [
        (i + 1, f"#{100 + i}", f"#{200 + i}") for i in range(len(known))
    ]
    slots = wthor.parse(data, str(path)).slots
    assert [s.black_score for s in slots] == [g.black_score for g in games]
    assert [(g.year, g.tournament, g.theoretical) for g in collection.games] == [(2001, "#7", None)] * len(known)
    finished = [g.result for g in collection.games[:3]]
    assert finished == [2 * wthor.final_black_score(m) - 64 for m in known[:3]]


def test_black_score_gives_the_empty_squares_to_the_winner():
    moves = random_game(5, max_moves=60)
    final = replay(moves).position
    black, white = final.cells.count(1), final.cells.count(2)
    empty = 64 - black - white
    expected = black + empty if black > white else black if black < white else black + empty // 2
    assert wthor.final_black_score(moves) == expected


def _file(games: list[bytes], declared: int | None = None, names: int = 0) -> bytes:
    n = len(games) if declared is None else declared
    return struct.pack("<BBBBIHHBBBB", 20, 1, 1, 1, n, names, 2001, 8, 0, 0, 0) + b"".join(games)


def _game(move_bytes: bytes) -> bytes:
    return struct.pack("<HHHBB", 1, 2, 3, 32, 32) + move_bytes + bytes(60 - len(move_bytes))


GOOD = bytes(wthor.encode_move(m) for m in random_game(3, max_moves=20))


@pytest.mark.parametrize(
    "data, read, problems, notes",
    [
        (b"\x14\x01\x01", 0, [(None, "too short for a WTHOR header")], []),
        (_file([_game(GOOD), _game(GOOD)[:30]]), 1, [(2, "only 30 of its 68 bytes")], []),
        (_file([_game(GOOD)], declared=268), 1, [], [(None, "declares 268 games, the file's 84 bytes hold 1 (267 missing)")]),
        (_file([_game(GOOD)] * 3, declared=1), 3, [], [(None, "hold 3 (2 more than declared)")]),
        (_file([_game(bytes([56, 99]))]), 0, [(1, "move 2 byte 99 is not a square")], []),
        (_file([_game(GOOD), _game(bytes([56, 0, 64]))]), 1, [(2, "move 2 is empty but later moves follow")], []),
        (_file([_game(bytes([11]))]), 0, [(1, "move 1 'a1' is not legal")], []),
        (_file([_game(GOOD), _game(GOOD + bytes([GOOD[0]]))]), 1, [(2, "is not legal")], []),
        (_file([], names=12) + bytes(240), 0, [(None, "a WTHOR players file (12 names)")], []),
        (_file([], names=2) + bytes(52), 0, [(None, "a WTHOR tournaments file (2 names)")], []),
        (bytes(range(7, 207)), 0, [(None, "not a WTHOR file")], []),
    ],
    ids=[
        "short-header",
        "cut-short",
        "header-claims-more",
        "header-claims-fewer",
        "bad-byte",
        "gap",
        "illegal-first",
        "illegal-later",
        "players-file",
        "tournaments-file",
        "random-bytes",
    ],
)
def test_malformed_files_report_file_and_game(tmp_path, data, read, problems, notes):
    path = tmp_path / "bad.wtb"
    path.write_bytes(data)
    collection = read_wthor(path)
    assert len(collection.games) == read
    assert all(g.moves == tuple(wthor.decode_move(b) for b in GOOD) for g in collection.games)
    for found, wanted in ((collection.problems, problems), (collection.notes, notes)):
        assert [(p.number, p.source) for p in found] == [(n, str(path)) for n, _ in wanted]
        for problem, (_, text) in zip(found, wanted):
            assert text in problem.reason
            assert str(path) in str(problem)


@pytest.mark.parametrize("delta", [-1, 1, 20])
def test_a_stored_score_the_moves_do_not_reach_is_noted_and_the_moves_decide(tmp_path, delta):
    moves = random_game(4)
    good = wthor_game(moves)
    games = [good, WthorGame(0, 0, 0, good.black_score + delta, good.theoretical_score, moves)]
    path = tmp_path / "scores.wtb"
    write_wthor(path, games)
    collection = read_wthor(path)
    assert [g.result for g in collection.games] == [2 * good.black_score - 64] * 2
    (note,) = collection.notes
    assert note.number == 2
    assert f"stored score ({good.black_score + delta} black discs) is not the {good.black_score}" in note.reason


@pytest.mark.parametrize("depth, stored, theoretical, noted", [(0, 40, None, False), (24, 40, 16, False), (24, 65, None, True)])
def test_theoretical_scores_are_margins_when_the_header_gives_their_depth(tmp_path, depth, stored, theoretical, noted):
    path = tmp_path / "t.wtb"
    path.write_bytes(wthor.encode([WthorGame(0, 0, 0, 33, stored, random_game(6, max_moves=30))], depth=depth))
    collection = read_wthor(path)
    assert collection.games[0].theoretical == theoretical
    assert [n.number for n in collection.notes] == ([1] if noted else [])


def test_an_unfinished_game_keeps_its_stored_result(tmp_path):
    moves = random_game(6, max_moves=30)
    path = tmp_path / "resigned.wtb"
    write_wthor(path, [WthorGame(0, 0, 0, 40, 38, moves)])
    collection = read_wthor(path)
    assert collection.notes == [] and collection.games[0].result == 16


def test_tournament_names_come_from_the_tournaments_file_beside(tmp_path):
    (tmp_path / "WTHOR.TRN").write_bytes(wthor.encode_names(["Diverses parties", "World Championship"], 26))
    write_wthor(tmp_path / "WTH_2019.wtb", [wthor_game(random_game(1), tournament=1), wthor_game((), tournament=5)])
    games = read_wthor(tmp_path / "WTH_2019.wtb").games
    assert [g.tournament for g in games] == ["World Championship", "#5"]


def test_more_than_sixty_moves_are_refused():
    with pytest.raises(ValueError, match="at most 60"):
        wthor.encode([WthorGame(0, 0, 0, 0, 0, ((0, 0),) * 61)])


def test_record_text_of_a_read_game_replays(tmp_path):
    moves = random_game(11)
    path = tmp_path / "g.wtb"
    write_wthor(path, [wthor_game(moves)])
    (game,) = read_wthor(path).games
    assert replay(game.moves).moves == moves
    assert format_record(game.moves) == format_record(moves)


@pytest.mark.parametrize("file_name", ["WTHOR.JOU", "wthor.jou"])
def test_player_names_come_from_the_names_file_beside(tmp_path, file_name):
    (tmp_path / file_name).write_bytes(wthor.encode_names(["Tastet Marc", "Imai Hiroshi", "Léa Été"]))
    write_wthor(tmp_path / "WTH_1999.wtb", [wthor_game(random_game(1), black=2, white=0), wthor_game((), black=9)])
    games = read_wthor(tmp_path / "WTH_1999.wtb").games
    assert [(g.black, g.white) for g in games] == [("Léa Été", "Tastet Marc"), ("#9", "Tastet Marc")]


def test_names_longer_than_the_field_are_cut_and_a_cut_file_keeps_what_it_holds():
    data = wthor.encode_names(["A" * 30, "Bob", "Carol"])
    assert wthor.parse_names(data) == ["A" * 19, "Bob", "Carol"]
    assert wthor.parse_names(data[:-5]) == ["A" * 19, "Bob"]
