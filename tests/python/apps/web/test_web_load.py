"""The web server under load, as a real process on 127.0.0.1: a page that
never reads while another plays, caps on connections, pages of deep hints
against one page's engine move, and a worker killed in the middle of a hint.
Every loop is bounded and stops by itself; what is checked is who waited for
whom, never how long anything took (bench/bench_web.py prints figures)."""

from __future__ import annotations

import json
import os
import re
import signal
import socket
import time
import urllib.request

import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect as ws_connect

from big_tables import write_table
from web_support import Reader, ServerProcess, SilentPage, search_event

# Load on a real server: slow, and left out of the sanitized run, whose pace it
# does not measure.
pytestmark = [pytest.mark.timeout(180), pytest.mark.slow]

SETTLED = "f5d6c3d3c4f4f6f3e6e7"  # a middle game position, not the start


def open_page(server: ServerProcess, **options) -> Reader:
    return Reader(connect(server, **options))


def connect(server: ServerProcess, **options):
    """A websocket to the server, closed by its user (not a with block)."""
    return ws_connect(server.ws_url, origin=server.origin, legacy=True, **options)


def test_a_page_that_never_reads_is_dropped_while_another_plays(tmp_path):
    server = ServerProcess(tmp_path, 0, "--drop-after", "1")
    silent = SilentPage(server.port)
    try:
        player = open_page(server)
        player.send({"kind": "settings", "human": "X", "depth": 4})
        player.send({"kind": "move", "square": "f5"})
        # States waiting for a page are merged into one, so the silent page
        # also sends frames that each earn an error message of their own.
        sent = 0
        with pytest.raises(OSError):  # cut off by the server
            for sent in range(20_000):
                silent.send('{"kind": "state"}' if sent % 4 else '{"kind": "nothing"}')
        assert sent > 0
        # The other page's game went on, and goes on.
        _, _, state = player.wait(lambda m: m["kind"] == "state" and m["plies"] == 2 and not m["thinking"])
        player.send({"kind": "move", "square": state["legal"][0]})
        player.wait(lambda m: m["kind"] == "state" and m["plies"] >= 4 and not m["thinking"])
        with urllib.request.urlopen(server.url) as page:
            assert page.status == 200
        dropped = server.wait_for_output("dropped the page")
        assert len(dropped) == 1 and "does not read its messages" in dropped[0]
    finally:
        silent.close()
        server.stop()
    assert not [line for line in server.errors if "Traceback" in line or "socket.send" in line]


def test_200_connections_meet_the_caps_with_a_clear_refusal(tmp_path):
    server = ServerProcess(tmp_path, 0, "--max-connections", "150", "--max-per-address", "120")
    pages, refusals = [], []
    try:
        for n in range(200):
            # Two loopback addresses, so that both caps are met.
            source = ("127.0.0.2", 0) if n % 2 else ("127.0.0.1", 0)
            sock = socket.create_connection(("127.0.0.1", server.port), source_address=source)
            ws = connect(server, sock=sock)
            try:
                first = json.loads(ws.recv(timeout=30))
                assert first["kind"] == "state"
                pages.append(ws)
            except ConnectionClosed as e:
                refusals.append(e.rcvd)
                ws.close()
        assert len(pages) == 150 and len(refusals) == 50
        assert {r.code for r in refusals} == {1013}
        assert {r.reason for r in refusals} == {"the server has its 150 pages open: try again later"}
        with urllib.request.urlopen(server.url) as page:
            assert page.status == 200
        pages.pop().close()  # one leaves: one more may come
        with ws_connect(server.ws_url, origin=server.origin) as ws:
            assert json.loads(ws.recv(timeout=30))["kind"] == "state"
        lines = server.wait_for_output("refused a page")
        assert len(lines) == 50
    finally:
        for ws in pages:
            ws.close()
        server.stop()


def test_one_address_is_capped_before_the_server_is(tmp_path):
    server = ServerProcess(tmp_path, 0, "--max-per-address", "3")
    pages = [connect(server) for _ in range(3)]
    try:
        for ws in pages:
            ws.recv(timeout=30)
        sock = socket.create_connection(("127.0.0.1", server.port), source_address=("127.0.0.1", 0))
        with ws_connect(server.ws_url, origin=server.origin, sock=sock) as extra:
            with pytest.raises(ConnectionClosed) as refused:
                extra.recv(timeout=30)
        assert refused.value.rcvd.code == 1013
        assert refused.value.rcvd.reason == "3 pages are open from your address: close one first"
        other = socket.create_connection(("127.0.0.1", server.port), source_address=("127.0.0.3", 0))
        with ws_connect(server.ws_url, origin=server.origin, sock=other) as elsewhere:
            assert json.loads(elsewhere.recv(timeout=30))["kind"] == "state"
    finally:
        for ws in pages:
            ws.close()
        server.stop()


def test_an_engine_move_waits_for_the_running_hint_only(tmp_path):
    """Twenty pages ask for deep hints, then one page for a depth-4 engine
    move: the move runs next, not after the twenty."""
    server = ServerProcess(tmp_path, 0, "--max-seconds", "1", "--max-per-address", "30")
    hinters = [open_page(server) for _ in range(20)]
    try:
        for n, page in enumerate(hinters):
            page.send({"kind": "settings", "human": "both", "depth": 14})
            # Each its own position, so no hint is answered from the table.
            page.send({"kind": "load", "text": SETTLED, "ply": 10 - n % 6})
            page.send({"kind": "hint"})
        for page in hinters:
            page.wait(search_event("hint", "queued"))
        player = open_page(server)
        player.send({"kind": "settings", "human": "both", "depth": 4})
        player.send({"kind": "go"})
        _, queued_at, _ = player.wait(search_event("move", "queued"))
        _, started_at, _ = player.wait(search_event("move", "started"))
        player.wait(search_event("move", "done"))
        starts = [player_start for page in hinters for player_start in _starts(page, "hint")]
        # At most the hint that was starting as the move came in went first.
        assert len([t for t in starts if queued_at < t < started_at]) <= 1
        # And every hint is answered in the end, each stopped at the time bound.
        for page in hinters:
            _, _, done = page.wait(search_event("hint", "done"), seconds=120)
            assert done["timed_out"]
            _, _, state = page.wait(lambda m: m["kind"] == "state" and m["hint"])
            assert state["hint"]
    finally:
        server.stop()


def _starts(page: Reader, purpose: str) -> list[float]:
    return [at for at, m in list(page.messages) if search_event(purpose, "started")(m)]


def test_a_worker_killed_mid_hint_is_restarted_and_the_hint_answered(tmp_path):
    server = ServerProcess(tmp_path, 0, "--max-seconds", "2")
    try:
        page = open_page(server)
        page.send({"kind": "settings", "human": "both", "depth": 14})
        page.send({"kind": "load", "text": SETTLED})
        page.send({"kind": "hint"})
        page.wait(search_event("hint", "started"))
        (worker,) = server.children()
        os.kill(worker, signal.SIGKILL)
        _, _, notice = page.wait(lambda m: m["kind"] == "engine" and m["text"])
        assert "restarting" in notice["text"]
        index, _, _ = page.wait(search_event("hint", "done"))
        page.wait(lambda m: m["kind"] == "engine" and m["text"] is None)
        _, _, state = page.wait(lambda m: m["kind"] == "state" and m["hint"], after=index)
        assert state["hint"] and state["notice"] is None
        assert server.children() != [worker]
        with urllib.request.urlopen(server.url) as answer:
            assert answer.status == 200
    finally:
        server.stop()


LOADING = re.compile(r"loading AI data \(300\.0 MB\)…(?: (\d+) %)?$")


def _load_figures(page: Reader, prefix: str) -> list[int]:
    """The load notices starting with `prefix` the page got, as their
    percentages (-1 for the notice sent before any figure is in: a quick load
    may end before the first figure)."""
    figures = []
    for _, message in list(page.messages):
        text = (message.get("text") if message["kind"] == "engine" else None) or ""
        found = LOADING.search(text)
        if found and text.startswith(prefix):
            figures.append(-1 if found.group(1) is None else int(found.group(1)))
    return figures


def _first_child(server: ServerProcess, other_than: int | None = None) -> int:
    """The server's worker, as soon as it exists (a new one: not `other_than`)."""
    for _ in range(3000):
        children = [pid for pid in server.children() if pid != other_than]
        if children:
            return children[0]
        time.sleep(0.01)
    raise AssertionError("the server started no worker")


def test_pages_are_served_and_shown_the_load_while_the_worker_loads(tmp_path):
    write_table(tmp_path / "ai-data.bin", 300)
    server = ServerProcess(tmp_path, 0, "--max-seconds", "2")
    try:
        # The first load runs behind the server. Holding the worker still as
        # soon as it exists keeps it loading however fast loads are.
        worker = _first_child(server)
        os.kill(worker, signal.SIGSTOP)
        try:
            page = open_page(server)
            with urllib.request.urlopen(server.url) as answer:
                assert answer.status == 200
            page.wait(lambda m: m["kind"] == "engine" and bool(_load_figures(page, "loading")))
        finally:
            os.kill(worker, signal.SIGCONT)
        page.wait(lambda m: m["kind"] == "engine" and m["text"] is None)  # loaded
        first = _load_figures(page, "loading")
        assert first == sorted(first), first
        page.send({"kind": "settings", "human": "both", "depth": 3})
        page.send({"kind": "hint"})
        page.wait(search_event("hint", "done"))
        # A restart loads the file again; the page follows it to the end.
        (worker,) = server.children()
        os.kill(worker, signal.SIGKILL)
        page.send({"kind": "load", "text": SETTLED})
        page.send({"kind": "hint"})
        restarted = _first_child(server, other_than=worker)
        os.kill(restarted, signal.SIGSTOP)
        try:
            told, _, _ = page.wait(lambda m: m["kind"] == "engine" and bool(_load_figures(page, "engine restarting: ")))
        finally:
            os.kill(restarted, signal.SIGCONT)
        page.wait(lambda m: m["kind"] == "engine" and m["text"] is None, after=told)
        again = _load_figures(page, "engine restarting: ")
        assert again == sorted(again), again
        page.wait(search_event("hint", "done"))
        assert server.children() != [worker]
    finally:
        server.stop()
