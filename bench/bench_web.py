"""The web board under load: engine-move latency and the server's memory.

    ./dev run python3 bench/bench_web.py [--moves N] [--minutes M]

Starts `python -m flipcore serve` on 127.0.0.1 (a fresh AI data file in a
temporary directory) and plays games from many pages at once: each page plays
X by a random legal move and waits for the engine's depth-4 answer. The
latency of one move is from sending the page's move to the state that shows
the engine's reply. Printed, for 1, 10 and 50 pages: the median and 99th
percentile latency and the server's resident memory before and after; then
10 pages with a page present that sends requests and never reads; then 10
pages while the worker engine is killed once (the restart reloads the file).
With --minutes, 50 pages play for that long and the memory is printed each
minute (it should stay flat). Everything runs on the loopback interface.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import random
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from websockets.asyncio.client import connect

DEPTH = 4


class Server:
    def __init__(self, directory: Path) -> None:
        self.proc = subprocess.Popen(
            [
                sys.executable, "-m", "flipcore", "serve", "--port", "0",
                "--ai-data", str(directory / "ai-data.bin"), "--max-connections", "200",
                "--max-per-address", "200", "--drop-after", "2",
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
            env={**os.environ, "XDG_DATA_HOME": str(directory / "xdg")},
        )
        assert self.proc.stdout is not None
        found = re.search(r"http://127\.0\.0\.1:(\d+)/", self.proc.stdout.readline())
        if not found:
            raise SystemExit("the server did not start")
        self.port = int(found.group(1))
        self.url = f"ws://127.0.0.1:{self.port}/ws"
        self.origin = f"http://127.0.0.1:{self.port}"

    def memory_mb(self) -> float:
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
        return float("nan")

    def worker(self) -> int:
        pids = []
        for task in Path(f"/proc/{self.proc.pid}/task").iterdir():
            pids += [int(p) for p in (task / "children").read_text().split()]
        return pids[0]

    def stop(self) -> None:
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)


async def play(server: Server, moves: int, seed: int, latencies: list[float], until: float | None = None) -> None:
    """One page: `moves` moves of X (or until the monotonic time `until`),
    each answered by the engine; a finished game starts again."""
    rng = random.Random(seed)
    # No keepalive pings: on a loaded machine a late pong would end a page mid-run.
    async with connect(server.url, origin=server.origin, max_size=None, ping_interval=None) as ws:  # type: ignore[arg-type]
        await ws.send(json.dumps({"kind": "settings", "human": "X", "depth": DEPTH}))
        state = await _state(ws, lambda s: s["settings"]["depth"] == DEPTH)
        done = 0
        while (done < moves) if until is None else (time.monotonic() < until):
            if state["game_over"] or not state["legal"] or state["to_move"] != 1:
                await ws.send(json.dumps({"kind": "new"}))
                state = await _state(ws, lambda s: s["plies"] == 0 and not s["thinking"])
                continue
            plies = state["plies"]
            sent = time.monotonic()
            await ws.send(json.dumps({"kind": "move", "square": rng.choice(state["legal"])}))
            state = await _state(
                ws,
                lambda s, plies=plies: s["plies"] > plies
                and not s["thinking"]
                and (s["to_move"] == 1 or s["game_over"]),
            )
            latencies.append(time.monotonic() - sent)
            done += 1


async def _state(ws, wanted) -> dict:  # type: ignore[no-untyped-def]
    while True:
        message = json.loads(await ws.recv())
        if message["kind"] == "state" and wanted(message):
            return message


def silent_page(port: int) -> socket.socket:
    """A page that asks and never reads (it is dropped by the server)."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    key = "dGhlIHNhbXBsZSBub25jZQ=="
    sock.sendall(
        (
            f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:{port}\r\n\r\n"
        ).encode()
    )
    return sock


async def flood(sock: socket.socket, stop: asyncio.Event) -> int:
    sent = 0
    frames = [b'{"kind": "state"}', b'{"kind": "nothing"}']
    while not stop.is_set() and sent < 200_000:
        payload = frames[sent % 2]
        mask = os.urandom(4)
        try:
            sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        except OSError:
            return sent  # dropped by the server
        sent += 1
        if sent % 100 == 0:
            await asyncio.sleep(0)
    return sent


def figures(latencies: list[float]) -> str:
    ordered = sorted(latencies)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return f"{len(ordered):5d} moves  median {statistics.median(ordered) * 1000:7.1f} ms  p99 {p99 * 1000:7.1f} ms"


async def round_of(server: Server, pages: int, moves: int, seed: int) -> list[float]:
    latencies: list[float] = []
    await asyncio.gather(*(play(server, moves, seed + n, latencies) for n in range(pages)))
    return latencies


async def main(args: argparse.Namespace) -> None:
    with tempfile.TemporaryDirectory() as directory:
        server = Server(Path(directory))
        try:
            print(f"web board, engine moves at depth {DEPTH}, {args.moves} moves per page, on 127.0.0.1")
            for pages in (1, 10, 50):
                before = server.memory_mb()
                latencies = await round_of(server, pages, args.moves, pages * 1000)
                print(f"  {pages:2d} pages: {figures(latencies)}  memory {before:.0f} -> {server.memory_mb():.0f} MB")

            sock = silent_page(server.port)
            stop = asyncio.Event()
            flooding = asyncio.create_task(flood(sock, stop))
            before = server.memory_mb()
            latencies = await round_of(server, 10, args.moves, 7000)
            stop.set()
            sent = await flooding
            sock.close()
            print(
                f"  10 pages and a page that never reads ({sent} requests): {figures(latencies)}"
                f"  memory {before:.0f} -> {server.memory_mb():.0f} MB"
            )

            async def kill_soon() -> None:
                while not latencies:  # once the pages are playing
                    await asyncio.sleep(0.01)
                os.kill(server.worker(), signal.SIGKILL)

            latencies = []
            killer = asyncio.create_task(kill_soon())
            await asyncio.gather(*(play(server, args.moves, 9000 + n, latencies) for n in range(10)))
            await killer
            print(f"  10 pages, the worker killed once:  {figures(latencies)}  (the slowest {max(latencies):.2f} s)")

            if args.minutes:
                print(f"  50 pages for {args.minutes:g} minutes: memory each minute")
                start = time.monotonic()
                until = start + args.minutes * 60
                latencies = []
                players = asyncio.gather(*(play(server, 0, 20000 + n, latencies, until) for n in range(50)))
                while time.monotonic() < until:
                    await asyncio.sleep(min(60.0, max(0.0, until - time.monotonic())))
                    print(
                        f"    {(time.monotonic() - start) / 60:4.1f} min  {server.memory_mb():6.0f} MB"
                        f"  {figures(latencies)}",
                        flush=True,
                    )
                await players
        finally:
            server.stop()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--moves", type=int, default=8, help="moves per page in each round (default 8)")
    parser.add_argument("--minutes", type=float, default=0.0, help="also play 50 pages this long, printing memory")
    asyncio.run(main(parser.parse_args()))
