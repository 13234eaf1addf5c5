import _flipcore

def test_import():
    assert _flipcore.minimax_moves([[0]*8]*8, 1, 0, 0.0, 0.0)["val"] == 0.0
