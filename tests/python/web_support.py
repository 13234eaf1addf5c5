"""Helpers for the web board tests: a real server process on a free port."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

ADDRESS = re.compile(r"http://127\.0\.0\.1:(\d+)/")
# How long a server may take to print its address.
START_SECONDS = 30.0


class ServerProcess:
    """`python -m flipcore serve` on 127.0.0.1, its AI data under `data_dir`."""

    def __init__(self, data_dir: Path, port: int = 0, *extra: str) -> None:
        self.data_dir = data_dir
        self.args = [
            sys.executable,
            "-m",
            "flipcore",
            "serve",
            "--port",
            str(port),
            "--ai-data",
            str(data_dir / "ai-data.bin"),
            "--max-depth",
            "14",
            *extra,
        ]
        self.proc = subprocess.Popen(
            self.args,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env={**os.environ, "XDG_DATA_HOME": str(data_dir / "xdg")},
        )
        line = self._first_line()
        found = None if line is None else ADDRESS.search(line)
        if not found:
            why = f"printed no address within {START_SECONDS:.0f} s" if line is None else f"printed {line!r}"
            raise RuntimeError(f"the server did not start: it {why}; its errors: {self._kill()!r}")
        self.port = int(found.group(1))
        self.url = f"http://127.0.0.1:{self.port}/"

    def _first_line(self) -> str | None:
        """The server's first line of output, or None if none came in time
        (a server hung before it listens must not hang the test)."""
        stdout = self.proc.stdout
        assert stdout is not None
        lines: list[str] = []
        reader = threading.Thread(target=lambda: lines.append(stdout.readline()), daemon=True)
        reader.start()
        reader.join(START_SECONDS)
        return lines[0] if lines else None

    def _kill(self) -> str:
        """Kills the server and returns what it wrote on stderr."""
        self.proc.kill()
        try:
            _, errors = self.proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:  # something it started still holds the pipe
            self.proc.wait()
            return "(not read: the pipe stayed open)"
        return errors

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 20.0) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def restart(self) -> ServerProcess:
        """Stops the server and starts another on the same port and file."""
        self.stop()
        deadline = time.monotonic() + 10
        while True:
            try:
                return ServerProcess(self.data_dir, self.port)
            except RuntimeError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
