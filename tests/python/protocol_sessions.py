"""Scripted sessions with the protocol servers: `python -m flipcore gtp|nboard`
run as a child process, driven line by line with a time limit on every read."""

from __future__ import annotations

import sys
from pathlib import Path

from flipcore.apps.protocol.engine_process import EngineDied, EngineProcess

READ_TIMEOUT = 30.0


class Session:
    def __init__(self, protocol: str, ai_data: Path, *options: str) -> None:
        self.process = EngineProcess(
            [sys.executable, "-m", "flipcore", protocol, "--ai-data", str(ai_data), *options], protocol
        )

    def send(self, *lines: str) -> None:
        for line in lines:
            self.process.send(line)

    def line(self, timeout: float = READ_TIMEOUT) -> str:
        return self.process.read_line(timeout)

    def until(self, prefix: str, timeout: float = READ_TIMEOUT) -> list[str]:
        """The lines up to and including the first that starts with `prefix`."""
        lines = []
        while True:
            lines.append(self.line(timeout))
            if lines[-1].startswith(prefix):
                return lines

    def gtp(self, command: str) -> str:
        """Sends a GTP command and returns its whole response, blank line left out."""
        self.send(command)
        return self.gtp_response()

    def gtp_response(self) -> str:
        lines = [self.line()]
        while lines[-1] != "":
            lines.append(self.line())
        return "\n".join(lines[:-1])

    def rest(self) -> list[str]:
        """Every line still to come, up to the end of the output."""
        lines = []
        while True:
            try:
                lines.append(self.line())
            except EngineDied:
                return lines

    def finish(self, timeout: float = READ_TIMEOUT) -> int | None:
        """Closes stdin and waits for the server to exit (killing it if it does not)."""
        return self.process.close(wait=timeout)

    def kill(self) -> None:
        self.process.kill()
