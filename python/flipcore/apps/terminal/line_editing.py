"""Line editing at the prompt, where the terminal has it: importing readline
gives `input()` its keys (arrows, Ctrl-A, Ctrl-E, ...) and a history; Tab
completes the command names. Only for a terminal: readline on a pipe would
write escape sequences into the output."""

from __future__ import annotations

from collections.abc import Iterable


def enable(commands: Iterable[str]) -> None:
    """Turns on line editing and completion of `commands` for `input()`."""
    import readline

    names = sorted(set(commands))

    def complete(text: str, state: int) -> str | None:
        matches = [name for name in names if name.startswith(text.lower())]
        return matches[state] if state < len(matches) else None

    readline.set_completer(complete)
    readline.parse_and_bind("tab: complete")
