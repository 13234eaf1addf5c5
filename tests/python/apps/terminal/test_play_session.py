"""Undo and redo of the terminal game across a pass, on the session itself."""

from flipcore import Board, Position
from flipcore.apps.terminal.game_state import GameSession, Level

# X to move; after X's a8, O has no move and passes, X plays h7, then O h8.
BEFORE_A_PASS = "XXXXXXXXXXXXOOXOXXXXXXO-OXXOXXOOOXOXXXOOOXXXXOOOOXXOOOO--XXXXXX-X"
A8, H7, H8 = (0, 7), (7, 6), (7, 7)


def test_undo_and_redo_carry_the_pass_with_the_moves_around_it():
    start = Position.from_string(BEFORE_A_PASS)
    session = GameSession(Level(1), engine_side=2, board=Board(start))
    session.play(A8, by_engine=False)
    assert session.must_pass() and session.engine_to_move()
    session.play(None, by_engine=True)
    after_pass = session.position
    session.play(H7, by_engine=False)
    session.play(H8, by_engine=True)
    assert session.last_move().move == H8 and session.last_move().by_engine

    assert session.undo() == [H7, H8]
    assert session.position == after_pass
    # The pass is not a turn of the human's: undo goes back past it to a8.
    assert session.undo() == [A8]
    assert session.position == start and session.board.move_stack == []
    assert session.undo() == []  # nothing of the human's is left

    assert session.redo() == [A8]  # and the pass with it, to the human's turn
    assert session.position == after_pass and session.board.move_stack == [A8, None]
    assert session.redo() == [H7, H8]
    assert session.redo() == []
    assert session.board.move_stack == [A8, None, H7, H8]


def test_a_new_move_ends_what_redo_could_restore():
    session = GameSession(Level(1), engine_side=2)
    session.play((3, 2), by_engine=False)
    session.play((2, 2), by_engine=True)
    assert session.undo() == [(3, 2), (2, 2)]
    session.play((2, 3), by_engine=False)
    assert session.redo() == []
    assert session.board.move_stack == [(2, 3)]
