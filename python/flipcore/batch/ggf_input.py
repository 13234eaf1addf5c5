"""GGF game files as batch inputs, through the package's GGF reader."""

from __future__ import annotations

import os

from .games import Collection, InputProblem


def read_ggf_games(path: str | os.PathLike[str]) -> Collection:
    source = os.fspath(path)
    try:
        from .. import ggf  # type: ignore[attr-defined]  # noqa: F401
    except ImportError:
        return Collection(problems=[InputProblem(source, None, "reading GGF needs flipcore.ggf, which is missing")])
    return Collection(problems=[InputProblem(source, None, "GGF input is not wired to flipcore.ggf yet")])
