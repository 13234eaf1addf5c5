"""A text-protocol engine run as a child process: lines in, lines out, with
time limits on every read and a kill when the engine does not stop.

Output is read on a thread into a queue, so a read can wait with a timeout
however the engine behaves; the last lines of its stderr are kept for the
error message when it dies. Each pump thread closes the stream it reads
when that stream ends; `kill` and `close` wait for both pumps, so an engine
that is gone leaves no open pipe behind.
"""

from __future__ import annotations

import collections
import contextlib
import queue
import shlex
import subprocess
import threading
import time
from collections.abc import Sequence

QUIT_WAIT = 5.0
# How long kill/close wait for the pumps to read the last of a dead engine's
# output. Only a grandchild still holding the pipes open makes them wait.
PUMP_WAIT = 2.0


class EngineError(Exception):
    """The engine broke the protocol, died or did not answer in time."""


class EngineDied(EngineError):
    pass


class EngineTimeout(EngineError):
    pass


class EngineProcess:
    """A child process speaking a line protocol on stdin/stdout."""

    def __init__(self, argv: Sequence[str] | str, name: str | None = None) -> None:
        self.argv = shlex.split(argv) if isinstance(argv, str) else list(argv)
        if not self.argv:
            raise ValueError("an engine needs a command line")
        self.name = name or self.argv[0]
        self.sent: collections.deque[str] = collections.deque(maxlen=20)
        self._lines: queue.Queue[str | None] = queue.Queue()
        self._stderr: collections.deque[str] = collections.deque(maxlen=20)
        try:
            self._process = subprocess.Popen(
                self.argv,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
                bufsize=1,
            )
        except OSError as e:
            raise EngineDied(f"{self.name} cannot be started: {e}") from None
        self._pumps = [
            threading.Thread(target=self._pump_stdout, name=f"{self.name} stdout", daemon=True),
            threading.Thread(target=self._pump_stderr, name=f"{self.name} stderr", daemon=True),
        ]
        for pump in self._pumps:
            pump.start()

    @property
    def pid(self) -> int:
        return self._process.pid

    def send(self, line: str) -> None:
        assert self._process.stdin is not None
        self.sent.append(line)
        try:
            self._process.stdin.write(line + "\n")
            self._process.stdin.flush()
        except (BrokenPipeError, OSError, ValueError):
            raise EngineDied(self._death_note(f"could not send {line!r}")) from None

    def read_line(self, timeout: float | None) -> str:
        """The next line of output; EngineTimeout or EngineDied otherwise."""
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise EngineTimeout(f"{self.name} did not answer within {timeout:.1f} s") from None
        if line is None:
            self._lines.put(None)  # later reads fail the same way
            raise EngineDied(self._death_note("ended its output"))
        return line

    def alive(self) -> bool:
        return self._process.poll() is None

    def close(self, quit_line: str | None = None, wait: float = QUIT_WAIT) -> int | None:
        """Sends `quit_line` (if any), waits up to `wait` seconds for the
        engine to exit, then kills it. Returns the exit status."""
        if self.alive() and quit_line is not None:
            try:
                self.send(quit_line)
            except EngineDied:
                pass
        self._close_stdin()
        try:
            status: int | None = self._process.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            self.kill()
            return self._process.returncode
        self._join_pumps()
        return status

    def kill(self) -> None:
        """Kills the engine (if it still runs) and releases its pipes."""
        if self.alive():
            self._process.kill()
        try:
            self._process.wait(timeout=QUIT_WAIT)
        except subprocess.TimeoutExpired:
            pass
        self._close_stdin()
        self._join_pumps()

    def _close_stdin(self) -> None:
        stdin = self._process.stdin
        if stdin is None:
            return
        # A dead engine cannot take what is left in the buffer: the flush of
        # the close fails (BrokenPipeError), but the pipe is closed all the same.
        with contextlib.suppress(OSError, ValueError):
            stdin.close()

    def _join_pumps(self) -> None:
        for pump in self._pumps:
            if pump is not threading.current_thread():
                pump.join(PUMP_WAIT)

    def _death_note(self, what: str) -> str:
        deadline = time.monotonic() + 1.0
        while self.alive() and time.monotonic() < deadline:
            time.sleep(0.01)
        status = self._process.poll()
        if status is not None:
            self._pumps[1].join(PUMP_WAIT)  # its last words on stderr, for the message
        how = "is still running" if status is None else f"exited with status {status}"
        tail = " | ".join(self._stderr)
        return f"{self.name} {what}; it {how}" + (f"; stderr: {tail}" if tail else "")

    def _pump_stdout(self) -> None:
        stdout = self._process.stdout
        assert stdout is not None
        try:
            for line in stdout:
                self._lines.put(line.rstrip("\r\n"))
        except (OSError, ValueError):
            pass
        finally:
            stdout.close()
        self._lines.put(None)

    def _pump_stderr(self) -> None:
        stderr = self._process.stderr
        assert stderr is not None
        try:
            for line in stderr:
                self._stderr.append(line.rstrip())
        except (OSError, ValueError):
            pass
        finally:
            stderr.close()
