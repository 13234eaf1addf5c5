"""Pictures of positions as SVG text: for notebooks, files and the web board.

`board()` draws the 8x8 board with the coordinates a..h across and 1..8 down
(a1 at the top left, as in printed diagrams), the discs, the legal moves of
the side to move, the last move and the discs it turned over, and, for a hint,
a value on each square. Every square is a group carrying `data-square`
("d3"), `data-cell` (0 empty, 1 or 2) and, where they apply, `data-legal`,
`data-value` (a heuristic value, the exact float), `data-exact` (a proven
margin) and `data-best`, so that a page can take clicks
from it and a test can read the board back from the picture.

`graph()` draws the values of a game ply by ply (side 1's view), one point per
ply, each carrying `data-ply`; the web page makes the points clickable.

The text is generated from numbers and square names only, never from outside
input, so it can be inserted into a page as it is.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from xml.sax.saxutils import escape

from flipcore.game.notation import COLUMNS, square_name
from flipcore.game.position import Move, Position, disc_counts
from flipcore.game.rules import legal_moves
from flipcore.draw.graph_scale import graph_scale, plotted
from flipcore.draw.words import describe_evaluation, short_evaluation
from flipcore.game.value_scale import Evaluation

CELL = 50
MARGIN = 26
SIDE = 8 * CELL + 2 * MARGIN

_BOARD_GREEN = "#2f7d46"
_FRAME = "#1f3b2a"
_DISC = {1: "#151515", 2: "#f4f4f0"}
_DISC_EDGE = {1: "#000000", 2: "#8a8a86"}
_LAST_MOVE = "#e8412c"
_FLIP_MARK = "#e8a33c"
_BEST = "#ffd54a"
_STAR_POINTS = ((2, 2), (6, 2), (2, 6), (6, 6))


def board(
    position: Position,
    *,
    last_move: Move | None = None,
    flipped: Iterable[Move] = (),
    marks: Iterable[Move] | None = None,
    values: Mapping[Move, Evaluation] | None = None,
    best: Iterable[Move] = (),
    size: int = 400,
    view: int = 1,
) -> str:
    """The SVG picture of `position`, `size` pixels wide and high.

    - `last_move` gets a red dot, and each square of `flipped` (the discs that
      move turned over) a small ring;
    - `marks` are dotted as playable; by default the legal moves of the side
      to move, `()` for none;
    - `values` maps squares to values (side 1's view), written on them from
      `view`'s side (1 or 2; `data-value` stays side 1's), and squares in
      `best` are outlined as the best moves.
    """
    if size <= 0:
        raise ValueError(f"the size must be positive, not {size}")
    marked = set(legal_moves(position) if marks is None else marks)
    turned = set(flipped)
    shown = dict(values or {})
    best_set = set(best)
    for square in (*marked, *turned, *shown, *best_set, *([last_move] if last_move else [])):
        square_name(square)  # raises ValueError for anything that is not a square
    parts = [
        (
            '<svg xmlns="http://www.w3.org/2000/svg" class="flipcore-board" '
            f'width="{size}" height="{size}" '
            f'viewBox="0 0 {SIDE} {SIDE}" role="img" aria-label="{escape(_summary(position))}" '
            f'data-to-move="{position.to_move}">'
        ),
        f'<rect width="{SIDE}" height="{SIDE}" rx="8" fill="{_FRAME}"/>',
        (
            f'<rect x="{MARGIN}" y="{MARGIN}" width="{8 * CELL}" height="{8 * CELL}" '
            f'fill="{_BOARD_GREEN}"/>'
        ),
        *_coordinates(),
    ]
    for row in range(8):
        for col in range(8):
            square = (col, row)
            parts.append(
                _square(
                    position,
                    square,
                    legal=square in marked,
                    last=square == last_move,
                    was_flipped=square in turned,
                    value=shown.get(square),
                    is_best=square in best_set,
                    view=view,
                )
            )
    parts.extend(_star_points())
    parts.append("</svg>")
    return "".join(parts)


def _summary(position: Position) -> str:
    ones, twos = disc_counts(position)
    mover = "X" if position.to_move == 1 else "O"
    return f"Reversi board: X {ones}, O {twos}, {mover} to move"


def _coordinates() -> list[str]:
    style = 'font-family="sans-serif" font-size="15" fill="#d8e6dc" text-anchor="middle"'
    parts = []
    for i in range(8):
        centre = MARGIN + i * CELL + CELL / 2
        parts.append(f'<text x="{centre}" y="{MARGIN - 8}" {style}>{COLUMNS[i]}</text>')
        parts.append(f'<text x="{MARGIN / 2}" y="{centre + 5}" {style}>{i + 1}</text>')
    return parts


def _star_points() -> list[str]:
    return [
        f'<circle cx="{MARGIN + c * CELL}" cy="{MARGIN + r * CELL}" r="3.5" fill="{_FRAME}" '
        'pointer-events="none"/>'
        for c, r in _STAR_POINTS
    ]


def _square(
    position: Position,
    square: Move,
    *,
    legal: bool,
    last: bool,
    was_flipped: bool,
    value: Evaluation | None,
    is_best: bool,
    view: int = 1,
) -> str:
    col, row = square
    x, y = MARGIN + col * CELL, MARGIN + row * CELL
    cx, cy = x + CELL / 2, y + CELL / 2
    cell = position.at(square)
    name = square_name(square)
    attributes = [f'class="square" data-square="{name}" data-cell="{cell}"']
    if legal:
        attributes.append('data-legal="1"')
    if value is not None:
        attributes.append(_value_attributes(value))
    if is_best:
        attributes.append('data-best="1"')
    if last:
        attributes.append('data-last="1"')
    if was_flipped:
        attributes.append('data-flipped="1"')
    parts = [
        f"<g {' '.join(attributes)}>",
        f"<title>{_square_title(name, cell, legal, value)}</title>",
        (
            f'<rect x="{x}" y="{y}" width="{CELL}" height="{CELL}" fill="{_BOARD_GREEN}" '
            'stroke="#173d24" stroke-width="1.5"/>'
        ),
    ]
    if cell:
        parts.append(
            f'<circle cx="{cx}" cy="{cy}" r="{CELL * 0.4}" fill="{_DISC[cell]}" '
            f'stroke="{_DISC_EDGE[cell]}" stroke-width="1.5"/>'
        )
    elif legal and value is None:
        parts.append(
            f'<circle class="legal" cx="{cx}" cy="{cy}" r="{CELL * 0.12}" '
            f'fill="{_DISC[position.to_move]}" fill-opacity="0.45"/>'
        )
    if was_flipped and cell:
        parts.append(
            f'<circle cx="{cx}" cy="{cy}" r="{CELL * 0.16}" fill="none" stroke="{_FLIP_MARK}" '
            'stroke-width="2.5"/>'
        )
    if last:
        parts.append(f'<circle cx="{cx}" cy="{cy}" r="{CELL * 0.11}" fill="{_LAST_MOVE}"/>')
    if is_best:
        parts.append(
            f'<rect x="{x + 2.5}" y="{y + 2.5}" width="{CELL - 5}" height="{CELL - 5}" fill="none" '
            f'stroke="{_BEST}" stroke-width="3"/>'
        )
    if value is not None:
        ink = "#1a1a1a" if cell == 2 else "#ffffff"
        weight = "bold" if is_best else "normal"
        parts.append(
            f'<text x="{cx}" y="{cy + 5}" font-family="sans-serif" font-size="14" '
            f'font-weight="{weight}" fill="{ink}" text-anchor="middle" pointer-events="none">'
            f"{escape(short_evaluation(value, view))}</text>"
        )
    parts.append("</g>")
    return "".join(parts)


def _value_attributes(value: Evaluation) -> str:
    """`data-exact` (the proven margin) or `data-value` (the heuristic float)."""
    if value.exact is not None:
        return f'data-exact="{value.exact}"'
    return f'data-value="{value.heuristic!r}"'


def _square_title(name: str, cell: int, legal: bool, value: Evaluation | None) -> str:
    what = {0: "empty", 1: "X", 2: "O"}[cell]
    text = f"{name}: {what}"
    if legal:
        text += ", playable"
    if value is not None:
        text += f", value {describe_evaluation(value)}"
    return escape(text)


# ------------------------------------------------------------ evaluation graph

GRAPH_WIDTH = 640
GRAPH_HEIGHT = 200
_PAD_LEFT, _PAD_RIGHT, _PAD_Y = 46, 12, 16


def graph(
    values: Sequence[Evaluation | None], *, current: int | None = None, width: int = GRAPH_WIDTH
) -> str:
    """The evaluation graph of a game: `values[i]` is the value (side 1's view)
    of the position after i plies, None while it is not known yet.

    Every ply gets a point (`data-ply`); unknown ones sit hollow on the axis.
    Proven results (a won or lost game) are drawn at the edge of the plot.
    `current` marks the ply shown on the board.
    """
    if width <= 0:
        raise ValueError(f"the width must be positive, not {width}")
    scale = graph_scale(values)
    plies = max(1, len(values) - 1)
    inner_w = GRAPH_WIDTH - _PAD_LEFT - _PAD_RIGHT
    inner_h = GRAPH_HEIGHT - 2 * _PAD_Y
    mid = _PAD_Y + inner_h / 2

    def x_of(ply: int) -> float:
        return round(_PAD_LEFT + inner_w * ply / plies, 2)

    def y_of(value: Evaluation) -> float:
        return round(mid - plotted(value, scale) / scale * (inner_h / 2), 2)

    height = round(GRAPH_HEIGHT * width / GRAPH_WIDTH)
    parts = [
        (
            '<svg xmlns="http://www.w3.org/2000/svg" class="flipcore-graph" '
            f'width="{width}" height="{height}" viewBox="0 0 {GRAPH_WIDTH} {GRAPH_HEIGHT}" '
            'role="img" aria-label="evaluation graph, side 1 view">'
        ),
        f'<rect width="{GRAPH_WIDTH}" height="{GRAPH_HEIGHT}" fill="#fbfbf8"/>',
        f'<rect x="{_PAD_LEFT}" y="{_PAD_Y}" width="{inner_w}" height="{inner_h / 2}" '
        'fill="#e9ece9"/>',
        f'<line x1="{_PAD_LEFT}" y1="{mid}" x2="{GRAPH_WIDTH - _PAD_RIGHT}" y2="{mid}" '
        'stroke="#777"/>',
        *_graph_labels(scale, mid, inner_h),
    ]
    known = [(ply, v) for ply, v in enumerate(values) if v is not None]
    if len(known) > 1:
        path = " ".join(f"{x_of(p)},{y_of(v)}" for p, v in known)
        parts.append(f'<polyline points="{path}" fill="none" stroke="#2f6db5" stroke-width="2"/>')
    if current is not None and 0 <= current < len(values):
        parts.append(
            f'<line class="current" x1="{x_of(current)}" y1="{_PAD_Y}" x2="{x_of(current)}" '
            f'y2="{GRAPH_HEIGHT - _PAD_Y}" stroke="#e8412c" stroke-width="1.5" '
            'stroke-dasharray="4 3"/>'
        )
    for ply, value in enumerate(values):
        parts.append(_graph_point(ply, value, x_of(ply), mid if value is None else y_of(value)))
    parts.append("</svg>")
    return "".join(parts)


def _graph_labels(scale: float, mid: float, inner_h: float) -> list[str]:
    """Which side is up, inside the plot (so no width cuts them off), large
    enough to read when the graph is drawn at a phone's width."""
    style = (
        'class="axis" font-family="sans-serif" font-size="17" fill="#333" '
        'stroke="#fbfbf8" stroke-width="4" paint-order="stroke" pointer-events="none"'
    )
    left, top, bottom = _PAD_LEFT + 6, _PAD_Y + 18, _PAD_Y + inner_h - 6
    return [
        f'<text x="{left}" y="{top}" {style}>X ahead (up to +{scale:.0f})</text>',
        f'<text x="{_PAD_LEFT - 6}" y="{mid + 6}" {style} text-anchor="end">0</text>',
        f'<text x="{left}" y="{bottom}" {style}>O ahead (up to +{scale:.0f})</text>',
    ]


def _graph_point(ply: int, value: Evaluation | None, x: float, y: float) -> str:
    if value is None:
        return (
            f'<circle class="point pending" data-ply="{ply}" cx="{x}" cy="{y}" r="4" fill="#fff" '
            f'stroke="#999" stroke-width="1.5"><title>ply {ply}: not evaluated yet</title></circle>'
        )
    fill = "#b5382f" if value.is_exact else "#2f6db5"
    return (
        f'<circle class="point" data-ply="{ply}" {_value_attributes(value)} cx="{x}" cy="{y}" r="4.5" '
        f'fill="{fill}"><title>ply {ply}: {escape(describe_evaluation(value))}</title></circle>'
    )
