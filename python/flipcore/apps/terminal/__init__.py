"""The terminal game of `python -m flipcore play`.

- `session`: the game's state (board, the engine's side, the level, undo/redo);
- `commands`: the table of commands typed at the prompt;
- `render`: the texts printed (board with the last move marked, answers,
  the result);
- `thinking`: following a running search with a line that updates;
- `game`: the loop that ties them to a worker engine and the input.
"""
