"""Helpers for the web board tests: a real server process on a free port,
whose output is read as it comes (so a chatty server never blocks on a full
pipe), a websocket page reading on a thread of its own, and a game with a
pass."""

from __future__ import annotations

import base64
import json
import os
import random
import re
import socket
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
        self.extra = extra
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
        self.output: list[str] = []
        self.errors: list[str] = []
        line = self._first_line()
        found = None if line is None else ADDRESS.search(line)
        if not found:
            why = f"printed no address within {START_SECONDS:.0f} s" if line is None else f"printed {line!r}"
            raise RuntimeError(f"the server did not start: it {why}; its errors: {self._kill()!r}")
        self.port = int(found.group(1))
        self.url = f"http://127.0.0.1:{self.port}/"
        self.output.append(line)
        self._collectors = [
            threading.Thread(target=_collect, args=(stream, lines), daemon=True)
            for stream, lines in ((self.proc.stdout, self.output), (self.proc.stderr, self.errors))
        ]
        for collector in self._collectors:
            collector.start()

    @property
    def ws_url(self) -> str:
        return f"ws://127.0.0.1:{self.port}/ws"

    @property
    def origin(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def wait_for_output(self, pattern: str, errors: bool = True, seconds: float = 30.0) -> list[str]:
        """The lines of stderr (or stdout) matching `pattern`, once there is one."""
        lines = self.errors if errors else self.output
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            found = [line for line in list(lines) if re.search(pattern, line)]
            if found:
                return found
            time.sleep(0.05)
        raise AssertionError(f"no line matching {pattern!r} in {lines[-20:]!r}")

    def children(self) -> list[int]:
        """The server's child processes (its worker engine)."""
        found = []
        for task in Path(f"/proc/{self.proc.pid}/task").iterdir():
            found += [int(pid) for pid in (task / "children").read_text().split()]
        return found

    def memory_kb(self) -> int:
        """The server process's resident memory in kB."""
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        raise AssertionError("no VmRSS")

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
        """Stops the server; its output is in `output` and `errors`."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        finally:
            for collector in self._collectors:
                collector.join(5)
            for stream in (self.proc.stdout, self.proc.stderr):
                if stream is not None:
                    stream.close()

    def restart(self) -> ServerProcess:
        """Stops the server and starts another on the same port and file."""
        self.stop()
        deadline = time.monotonic() + 10
        while True:
            try:
                return ServerProcess(self.data_dir, self.port, *self.extra)
            except RuntimeError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)


def _collect(stream: object, lines: list[str]) -> None:
    for line in stream:  # type: ignore[attr-defined]
        lines.append(line)


class Reader:
    """A websocket page that reads every message on a thread of its own and
    keeps each with the time it came (`time.monotonic()`)."""

    def __init__(self, ws: object) -> None:
        self.ws = ws
        self.messages: list[tuple[float, dict]] = []
        self.closed: object = None  # the ConnectionClosed that ended it
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self) -> None:
        from websockets.exceptions import ConnectionClosed

        try:
            while True:
                text = self.ws.recv()  # type: ignore[attr-defined]
                self.messages.append((time.monotonic(), json.loads(text)))
        except ConnectionClosed as e:
            self.closed = e

    def send(self, message: dict) -> None:
        self.ws.send(json.dumps(message))  # type: ignore[attr-defined]

    def wait(self, wanted, seconds: float = 60.0, after: int = 0) -> tuple[int, float, dict]:
        """The first message from index `after` on for which `wanted` holds:
        its index, arrival time and content."""
        deadline = time.monotonic() + seconds
        seen = after
        while time.monotonic() < deadline:
            while seen < len(self.messages):
                at, message = self.messages[seen]
                if wanted(message):
                    return seen, at, message
                seen += 1
            if self.closed is not None:
                raise AssertionError(f"the connection closed: {self.closed}")
            time.sleep(0.01)
        raise AssertionError("the expected message never came")


def search_event(purpose: str, event: str):
    return lambda m: m["kind"] == "search" and m["purpose"] == purpose and m["event"] == event


def game_with_a_pass() -> tuple[str, int]:
    """A random game in which a side has to pass, and the ply after that move."""
    from flipcore import format_record, is_game_over, replay, start_position
    from flipcore.game.opponents import random_move

    for seed in range(200):
        rng, moves, position = random.Random(seed), [], start_position()
        while not is_game_over(position):
            moves.append(random_move(position, rng))
            after = replay(moves).position
            if after.to_move == position.to_move and not is_game_over(after):
                return format_record(moves), len(moves)
            position = after
    raise AssertionError("no game with a pass")


class SilentPage:
    """A websocket client that never reads after the handshake: a raw
    socket, so that nothing reads on its behalf and its buffers fill up."""

    def __init__(self, port: int) -> None:
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before the window is agreed
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (
                f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                f"Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:{port}\r\n\r\n"
            ).encode()
        )
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = self.sock.recv(1)  # byte by byte: nothing past the headers is read
            if not chunk:
                raise ConnectionError("the server closed the connection during the handshake")
            answer += chunk
        if not answer.startswith(b"HTTP/1.1 101"):
            raise ConnectionError(f"the handshake was refused: {answer[:40]!r}")

    def send(self, text: str) -> None:
        """One masked text frame (payloads under 126 bytes)."""
        payload = text.encode()
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + masked)

    def close(self) -> None:
        self.sock.close()
