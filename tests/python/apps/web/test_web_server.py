"""The web server through Starlette's test client, on a real worker engine:
the Host and Origin checks, the hostile-message table, sessions, searches
with progress and cancel, and saving the AI data; and the serve command as a
real process stopped by a signal."""

import asyncio
import contextlib
import json
import signal
import socket
import time
import urllib.error
import urllib.request
import warnings

import pytest

with warnings.catch_warnings():  # the test client's note about its HTTP library
    warnings.filterwarnings("ignore", "Using `httpx` with `starlette.testclient`")
    from starlette.testclient import TestClient
from starlette.websockets import WebSocketDisconnect
from websockets.exceptions import ConnectionClosed, InvalidStatus
from websockets.sync.client import connect as ws_connect

from flipcore import (
    Engine,
    is_game_over,
    legal_moves,
    replay_record,
    square_name,
)
from flipcore.draw.words import describe_advantage
from flipcore.game.opponents import greedy_move
from flipcore.game.value_scale import Evaluation
from flipcore.apps.web.app import ServerConfig, create_app
from flipcore.apps.web.game_line import load_line
from flipcore.apps.web.guard import allowed_hosts, is_loopback
from flipcore.apps.web.messages import MAX_FRAME_BYTES, PageLimits
from flipcore.apps.web.server import bind
from flipcore.engine.worker import WorkerEngine
from web_support import ServerProcess, game_with_a_pass

pytestmark = pytest.mark.timeout(60)

PORT = 8123
HOST = f"127.0.0.1:{PORT}"
ORIGIN = f"http://{HOST}"
LIMITS = PageLimits(max_depth=14, max_seconds=5.0)


@pytest.fixture(scope="module")
def engine():
    with WorkerEngine(None, depth=2, autosave=False) as worker:
        yield worker


def client_for(engine, **config):
    config.setdefault("save", False)
    app = create_app(
        engine, ServerConfig(hosts=allowed_hosts("127.0.0.1", PORT), limits=LIMITS, **config)
    )
    return TestClient(app, base_url=f"http://{HOST}")


@pytest.fixture
def client(engine):
    with client_for(engine) as test_client:
        yield test_client


class Page:
    """One page's websocket. States carry the number of messages the server
    had read (`seq`), so a state can be matched to the message it follows."""

    def __init__(self, ws):
        self.ws = ws
        self.sent = 0

    def send(self, message):
        self.sent += 1
        if isinstance(message, bytes):
            self.ws.send_bytes(message)
        else:
            self.ws.send_text(message if isinstance(message, str) else json.dumps(message))

    def until(self, wanted, limit=5000):
        """The first message for which `wanted(message)` holds."""
        for _ in range(limit):
            message = self.ws.receive_json()
            if wanted(message):
                return message
        raise AssertionError("the expected message never came")

    def state(self, settled=True):
        """The state after everything sent so far; with `settled`, once no
        engine move or hint of this page is running."""
        state = self.until(lambda m: m["kind"] == "state" and m["seq"] >= self.sent)
        while settled and state["thinking"]:
            state = self.until(lambda m: m["kind"] == "state")
        return state

    def do(self, message):
        """Sends `message` and returns the settled state after it."""
        self.send(message)
        return self.state()

    def error(self):
        return self.until(lambda m: m["kind"] == "error")["message"]


@contextlib.contextmanager
def connect(client):
    with client.websocket_connect("/ws", headers={"host": HOST, "origin": ORIGIN}) as ws:
        yield Page(ws)


# ------------------------------------------------------------ Host and Origin


@pytest.mark.parametrize(
    ("headers", "status"),
    [
        ({}, 200),
        ({"host": f"localhost:{PORT}"}, 200),
        ({"host": f"[::1]:{PORT}"}, 200),
        ({"origin": ORIGIN}, 200),
        ({"host": f"evil.example:{PORT}"}, 403),  # a rebound name
        ({"host": "127.0.0.1:9"}, 403),
        ({"host": "127.0.0.1"}, 403),
        ({"origin": "http://evil.example"}, 403),
        ({"origin": f"https://{HOST}"}, 403),
        ({"origin": "null"}, 403),
    ],
)
def test_host_and_origin_checks(client, headers, status):
    response = client.get("/", headers=headers)
    assert response.status_code == status
    if status == 200:
        assert "<svg" not in response.text and 'src="/static/app.js"' in response.text
        assert "default-src 'none'" in response.headers["content-security-policy"]


@pytest.mark.parametrize(
    "headers", [{"origin": "http://evil.example"}, {"host": "evil.example", "origin": ORIGIN}]
)
def test_websocket_from_another_site_is_refused(client, headers):
    with pytest.raises(WebSocketDisconnect) as refused:
        with client.websocket_connect("/ws", headers=headers) as ws:
            ws.receive_json()
    assert refused.value.code == 1008


@pytest.mark.parametrize(
    ("host", "names", "refused"),
    [
        ("127.0.0.1", {"127.0.0.1:80", "localhost:80", "[::1]:80"}, {"example.com:80"}),
        ("192.0.2.7", {"192.0.2.7:80"}, {"localhost:80", "127.0.0.1:80"}),
        ("::1", {"[::1]:80", "localhost:80"}, {"::1:80"}),
    ],
)
def test_allowed_hosts(host, names, refused):
    hosts = allowed_hosts(host, 80)
    assert names <= hosts and not refused & hosts


@pytest.mark.parametrize(
    ("host", "loopback"),
    [
        ("127.0.0.1", True),
        ("127.8.0.1", True),
        ("::1", True),
        ("localhost", True),
        ("0.0.0.0", False),
        ("192.168.1.2", False),
        ("example.com", False),
    ],
)
def test_is_loopback(host, loopback):
    assert is_loopback(host) is loopback


@pytest.mark.parametrize(
    "path", ["/static/../web/app.py", "/static/app.py", "/static/", "/app.js", "/%2e%2e/etc/passwd"]
)
def test_only_the_fixed_files_are_served(client, path):
    assert client.get(path).status_code == 404


# ---------------------------------------------------------- hostile messages

HOSTILE = [
    ("not json", "not valid JSON"),
    ("{", "not valid JSON"),
    ("[1, 2]", "JSON object"),
    ('"move"', "JSON object"),
    ("null", "JSON object"),
    ("[" * 4000 + "]" * 4000, "JSON"),
    ("{}", "unknown message kind"),
    ('{"kind": "fly"}', "unknown message kind"),
    ('{"kind": 5}', "unknown message kind"),
    ('{"kind": "move"}', "missing field"),
    ('{"kind": "move", "square": "z9"}', "not a square"),
    ('{"kind": "move", "square": ["d3"]}', "square must be text"),
    ('{"kind": "move", "square": "d3", "also": "c4"}', "unexpected field"),
    ('{"kind": "move", "square": "d4"}', "not a legal move"),
    ('{"kind": "move", "square": "a1"}', "not a legal move"),
    ('{"kind": "settings", "human": "X", "depth": 0}', "depth must be 1..14"),
    ('{"kind": "settings", "human": "X", "depth": 15}', "depth must be 1..14"),
    ('{"kind": "settings", "human": "X", "depth": true}', "whole number"),
    ('{"kind": "settings", "human": "X", "depth": 3.5}', "whole number"),
    ('{"kind": "settings", "human": "X", "depth": "4"}', "whole number"),
    ('{"kind": "settings", "human": "Z", "depth": 4}', "human must be"),
    ('{"kind": "settings", "human": "X", "depth": 4, "seconds": 0}', "seconds must be"),
    ('{"kind": "settings", "human": "X", "depth": 4, "seconds": 5.5}', "seconds must be"),
    ('{"kind": "settings", "human": "X", "depth": 4, "seconds": NaN}', "not valid JSON"),
    ('{"kind": "settings", "human": "X", "depth": 4, "seconds": Infinity}', "not valid JSON"),
    ('{"kind": "settings", "human": "X", "depth": 4, "seconds": 1e400}', "seconds must be"),
    ('{"kind": "jump", "ply": -1}', "ply must be"),
    ('{"kind": "jump", "ply": 3}', "outside the game"),
    ('{"kind": "load", "text": "f5f5"}', "move 2: f5 is not a legal move for O"),
    ('{"kind": "load", "text": "f5d6", "ply": 3}', "outside the game"),
    ('{"kind": "load", "text": "' + "-" * 63 + 'Z"}', "not a square"),
    ('{"kind": "load", "text": "' + "X" * 70 + '"}', "64 squares"),
    ('{"kind": "load", "text": "' + "f5" * 600 + '"}', "at most"),
    ('{"kind": "load", "text": "../../etc/passwd"}', "not a square"),
    ('{"kind": "redo"}', "nothing to redo"),
    ('{"kind": "cancel"}', "not thinking"),
    ('{"kind": "move", "square": "' + " " * MAX_FRAME_BYTES + '"}', "at most"),
]


@pytest.mark.parametrize(("frame", "reason"), HOSTILE, ids=[f"{i}" for i in range(len(HOSTILE))])
def test_hostile_messages_get_an_error_and_change_nothing(client, frame, reason):
    with connect(client) as page:
        page.send({"kind": "settings", "human": "both", "depth": 1})
        before = page.do({"kind": "move", "square": "f5"})
        assert before["record"] == "f5"
        page.send(frame)
        assert reason in page.error()
        after = page.do({"kind": "state"})
        for key in ("record", "ply", "settings", "start", "board_svg"):
            assert after[key] == before[key], key


def test_binary_frames_are_refused(client):
    with connect(client) as page:
        page.send(b'{"kind": "new"}')
        assert "not binary" in page.error()


# ----------------------------------------------------------------- sessions


def test_sessions_do_not_share_games(client):
    with connect(client) as one, connect(client) as two:
        one.send({"kind": "settings", "human": "both", "depth": 1})
        assert one.do({"kind": "move", "square": "f5"})["record"] == "f5"
        assert two.do({"kind": "state"})["record"] == ""
        two.send({"kind": "settings", "human": "both", "depth": 1})
        assert two.do({"kind": "move", "square": "d3"})["record"] == "d3"
        assert one.do({"kind": "state"})["record"] == "f5"


def test_the_engine_answers_a_move_and_the_graph_fills(client):
    with connect(client) as page:
        page.send({"kind": "settings", "human": "X", "depth": 2})
        page.send({"kind": "move", "square": "f5"})
        done = page.until(lambda m: m["kind"] == "search" and m["event"] == "done")
        state = page.until(lambda m: m["kind"] == "state" and m["plies"] == 2)
        assert state["record"] == "f5" + done["best"]
        position = replay_record(state["record"]).position
        assert state["legal"] == [square_name(m) for m in legal_moves(position)]
        assert done["pv"][0] == done["best"] and done["depth"] == 2
        while None in state["values"]:
            state = page.until(lambda m: m["kind"] == "state")
        assert len(state["values"]) == 3


def test_hint_values_are_the_engines_move_values(client, tmp_path):
    position = replay_record("f5d6c3").position
    with Engine(tmp_path / "fresh.bin", autosave=False) as local:
        expected = {square_name(v.move): v.value for v in local.move_values(position, depth=3)}
    with connect(client) as page:
        page.send({"kind": "settings", "human": "both", "depth": 3})
        page.send({"kind": "load", "text": "f5d6c3"})
        page.send({"kind": "hint"})
        page.until(lambda m: m["kind"] == "search" and m["event"] == "done")
        state = page.until(lambda m: m["kind"] == "state" and m["hint"] is not None)
    assert {h["square"]: h["value"] for h in state["hint"]} == expected
    best = max(expected.values()) if position.to_move == 1 else min(expected.values())
    assert set(state["best"]) == {sq for sq, v in expected.items() if v == best}


def test_progress_streams_and_cancel_stops_the_search(client):
    with connect(client) as page:
        page.send({"kind": "settings", "human": "both", "depth": 14})
        page.send({"kind": "go"})
        first = page.until(lambda m: m["kind"] == "progress")
        second = page.until(lambda m: m["kind"] == "progress")
        assert (first["purpose"], first["depth"] + 1) == ("move", second["depth"])
        assert second["pv"] and second["pv"][0] == second["best"]
        page.send({"kind": "cancel"})
        page.until(lambda m: m["kind"] == "search" and m["event"] == "cancelled")
        state = page.do({"kind": "state"})
        assert state["plies"] == 0 and state["thinking"] == [] and state["stopped"]


def test_searches_wait_their_turn_and_a_waiting_one_can_be_cancelled(client):
    with connect(client) as one, connect(client) as two:
        one.send({"kind": "settings", "human": "both", "depth": 14})
        one.send({"kind": "load", "text": "f5f6e6f4e3c5"})  # a position no other test searches
        one.send({"kind": "go"})
        one.until(lambda m: m["kind"] == "progress")
        two.send({"kind": "settings", "human": "both", "depth": 2})
        two.send({"kind": "hint"})
        two.until(lambda m: m["kind"] == "search" and m["event"] == "queued")
        two.send({"kind": "cancel"})
        cancelled = two.until(lambda m: m["kind"] == "search")
        assert (cancelled["event"], cancelled["purpose"]) == ("cancelled", "hint")
        still = one.until(lambda m: m["kind"] in ("progress", "search"))
        assert still["kind"] == "progress"  # the first page's search runs on
        one.send({"kind": "cancel"})
        one.until(lambda m: m["kind"] == "search" and m["event"] == "cancelled")


def test_a_page_that_leaves_leaves_no_work_behind(client):
    queue = client.app.app.state.queue
    with connect(client) as page:
        page.send({"kind": "settings", "human": "both", "depth": 14})
        page.send({"kind": "load", "text": "f5d6c3d3c4f4"})
        page.send({"kind": "go"})
        page.until(lambda m: m["kind"] == "progress")
    deadline = time.monotonic() + 60
    while queue.pending() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert queue.pending() == 0


def test_undo_redo_and_jump_keep_the_line(client):
    with connect(client) as page:
        page.send({"kind": "settings", "human": "both", "depth": 1})
        page.send({"kind": "load", "text": "f5d6c3d3c4"})
        assert page.do({"kind": "undo"})["ply"] == 4
        assert page.do({"kind": "jump", "ply": 1})["ply"] == 1
        redone = page.do({"kind": "redo"})
        assert (redone["ply"], redone["record"]) == (2, "f5d6c3d3c4")
        replaced = page.do({"kind": "move", "square": "c5"})
        assert (replaced["ply"], replaced["record"], replaced["can_redo"]) == (3, "f5d6c5", False)


def test_undo_against_the_engine_returns_to_the_humans_turn(client):
    with connect(client) as page:
        page.send({"kind": "settings", "human": "X", "depth": 1})
        page.send({"kind": "move", "square": "f5"})
        page.until(lambda m: m["kind"] == "state" and m["plies"] == 2 and not m["thinking"])
        undone = page.do({"kind": "undo"})
        assert (undone["ply"], undone["to_move"], undone["can_redo"]) == (0, 1, True)
        redone = page.do({"kind": "redo"})
        assert (redone["ply"], redone["to_move"]) == (2, 1)


def test_a_board_string_with_its_side_to_move_loads(client):
    board = "-" * 19 + "X" + "-" * 7 + "XX" + "-" * 6 + "XO" + "-" * 27
    with connect(client) as page:
        page.send({"kind": "settings", "human": "both", "depth": 1})
        state = page.do({"kind": "load", "text": board + "O", "record": "c3"})
    assert state["start"] == board + "O"
    assert state["record"] == "c3" and state["score"] == [3, 3]


def test_passes_and_the_end_are_announced(client):
    record, ply = game_with_a_pass()
    with connect(client) as page:
        page.send({"kind": "settings", "human": "both", "depth": 1})
        state = page.do({"kind": "load", "text": record, "ply": ply})
        mover = replay_record(record[: 2 * ply]).positions[-2].to_move
        assert state["passed"] == "XO"[2 - mover] and state["to_move"] == mover
        end = page.do({"kind": "load", "text": record + "".join(finish(record))})
        x, o = end["score"]
        assert end["game_over"] and end["to_move"] is None and end["legal"] == []
        winner, least = ("X (black)", o) if x > o else ("O (white)", x)
        # Empty squares count for the winner (and are shared in a draw).
        expected = "a draw 32-32" if x == o else f"{winner} wins {64 - least}-{least}"
        assert end["result"].startswith(expected)
        page.send({"kind": "hint"})
        assert "game is over" in page.error()


def finish(record):
    """The rest of a game from `record`, greedily."""
    position, moves = replay_record(record).position, []
    while not is_game_over(position):
        moves.append(square_name(greedy_move(position)))
        position = replay_record(record + "".join(moves)).position
    return moves


def test_after_stop_new_settings_do_not_start_the_engine(client):
    with connect(client) as page:
        page.send({"kind": "settings", "human": "O", "depth": 14})  # the engine plays X
        thinking = page.until(lambda m: m["kind"] == "state" and m["thinking"] == ["move"])
        # The engine's side gets no move dots while it thinks: a click would be refused.
        assert "data-legal" not in thinking["board_svg"] and thinking["legal"]
        page.send({"kind": "cancel"})
        page.until(lambda m: m["kind"] == "search" and m["event"] == "cancelled")
        for settings in ({"depth": 3}, {"depth": 3, "view": "X"}, {"depth": 4, "seconds": 1.0}):
            state = page.do({"kind": "settings", "human": "O", **settings})
            assert (state["stopped"], state["thinking"], state["plies"]) == (True, [], 0)
            assert state["settings"] == {"human": "O", "view": "mover", "seconds": None, **settings}
            assert "data-legal" in state["board_svg"]  # stopped: the user may move for it
        page.send({"kind": "go"})
        moved = page.until(lambda m: m["kind"] == "state" and m["plies"] == 1)
        assert moved["clock"]["running"] == "O" and moved["clock"]["X"] >= 0


def test_values_are_said_from_the_side_to_move_or_from_x(client):
    with connect(client) as page:
        page.send({"kind": "settings", "human": "both", "depth": 2})
        page.send({"kind": "load", "text": "f5d6c3"})  # O to move
        page.send({"kind": "hint"})
        page.until(lambda m: m["kind"] == "search" and m["event"] == "done")
        state = page.until(lambda m: m["kind"] == "state" and m["hint"] and m["value"])
        assert state["view"] == "O"
        for entry in state["hint"]:
            assert entry["text"] == describe_advantage(Evaluation(entry["value"]), 2)
        assert state["value"]["text"].startswith("O ")
        assert -1 <= state["value"]["bar"] <= 1
        as_x = page.do({"kind": "settings", "human": "both", "depth": 2, "view": "X"})
        assert as_x["view"] == "X" and as_x["value"]["text"].startswith("X ")
        assert [e["text"] for e in as_x["hint"]] == [
            describe_advantage(Evaluation(e["value"]), 1) for e in as_x["hint"]
        ]


def test_the_move_list_follows_the_cursor(client):
    record, ply = game_with_a_pass()
    record += "".join(finish(record))
    with connect(client) as page:
        page.send({"kind": "settings", "human": "both", "depth": 1})
        state = page.do({"kind": "load", "text": record, "ply": ply - 1})
    moves = state["moves"]
    game = replay_record(record)
    assert [m["square"] for m in moves] == [square_name(m) for m in game.moves]
    assert [m["side"] for m in moves] == ["XO"[p.to_move - 1] for p in game.positions[:-1]]
    assert [m["ahead"] for m in moves] == [n > ply - 1 for n in range(1, len(moves) + 1)]
    # After the pass the same side moves twice running.
    assert moves[ply - 1]["side"] == moves[ply]["side"]


def test_the_icon_is_served(client):
    for path in ("/favicon.ico", "/static/favicon.svg"):
        answer = client.get(path)
        assert answer.status_code == 200 and answer.headers["content-type"] == "image/svg+xml"
        assert answer.text.startswith("<svg")


@pytest.mark.parametrize(
    ("host", "origin", "status"),
    [
        ("192.0.2.7:8000", None, 200),  # the address this connection reached
        ("192.0.2.7:8000", "http://192.0.2.7:8000", 200),
        (f"{socket.gethostname()}:8000", None, 200),
        ("192.0.2.8:8000", None, 403),  # another address
        ("192.0.2.7:8001", None, 403),
        ("rebound.example:8000", None, 403),
        ("192.0.2.7:8000", "http://rebound.example", 403),
    ],
)
def test_a_server_on_every_interface_answers_to_its_own_addresses(engine, host, origin, status):
    config = ServerConfig(hosts=allowed_hosts("0.0.0.0", 8000), save=False, any_local_address=True)
    # The test client's requests reach "the server" at the base address.
    with TestClient(create_app(engine, config), base_url="http://192.0.2.7:8000") as local:
        headers = {"host": host} | ({"origin": origin} if origin else {})
        assert local.get("/", headers=headers).status_code == status


# --------------------------------------------------------------------- saving


def test_ai_data_is_saved_periodically_and_on_stop(tmp_path):
    path = tmp_path / "ai-data.bin"
    notes: list[str] = []
    with WorkerEngine(path, depth=2, autosave=True, notify=notes.append) as worker:
        server = client_for(worker, save=True, save_interval=0.2)
        with server as test_client, connect(test_client) as page:
            page.send({"kind": "settings", "human": "both", "depth": 3})
            page.do({"kind": "go"})
            deadline = time.monotonic() + 60
            while not path.exists() and time.monotonic() < deadline:
                time.sleep(0.05)
            assert path.exists(), "no save while the server runs"
            first = path.stat().st_size
            page.send({"kind": "settings", "human": "both", "depth": 6})
            page.do({"kind": "go"})  # deeper: positions the table has not seen
        assert path.read_bytes()[:5] == b"FLPCR" and path.stat().st_size > first
    # The periodic saves ran in the background, one line each.
    assert any(n.startswith("saved ") and n.endswith(", in the background") for n in notes), notes


def test_serve_process_refuses_strangers_and_saves_on_sigterm(tmp_path):
    server = ServerProcess(tmp_path)
    try:
        with urllib.request.urlopen(server.url) as page:
            assert page.status == 200
        request = urllib.request.Request(server.url, headers={"Host": "rebound.example"})
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request)
        refused.value.close()
        assert refused.value.code == 403
        address = server.url.replace("http", "ws") + "ws"
        with pytest.raises(InvalidStatus) as rejected:
            ws_connect(address, origin="http://rebound.example")
        assert rejected.value.response.status_code == 403
        # A frame too big for the websocket layer closes that connection only.
        with ws_connect(address, origin=server.url.rstrip("/")) as ws:
            ws.send(json.dumps({"kind": "load", "text": "f5" * 100_000}))
            with pytest.raises(ConnectionClosed) as closed:
                while True:
                    ws.recv(timeout=10)
            assert closed.value.rcvd.code == 1009
        with ws_connect(address, origin=server.url.rstrip("/")) as ws:
            ws.send(json.dumps({"kind": "settings", "human": "both", "depth": 3}))
            ws.send(json.dumps({"kind": "go"}))
            while True:
                message = json.loads(ws.recv(timeout=30))
                if message["kind"] == "search" and message["event"] == "done":
                    break
    finally:
        status = server.stop(signal.SIGTERM)
    assert status == 0
    assert (tmp_path / "ai-data.bin").read_bytes()[:5] == b"FLPCR"
    assert not (tmp_path / "xdg").exists()


@pytest.mark.parametrize(
    ("extra", "stopping", "ai_data"),
    [
        ((), "saves the AI data", "(new file), budget 256.0 MB"),
        (("--no-save",), "the AI data is not saved", "(read-only: --no-save)"),
    ],
)
def test_the_banner_says_what_stopping_does_and_which_ai_data(tmp_path, extra, stopping, ai_data):
    server = ServerProcess(tmp_path, 0, *extra)
    try:
        (line,) = server.wait_for_output("AI data:", errors=False)
        assert str(tmp_path / "ai-data.bin") in line and line.rstrip().endswith(ai_data)
        assert stopping in server.output[0]
    finally:
        server.stop()


def test_served_connections_send_small_messages_at_once():
    """Nagle's delay off on every accepted connection (asyncio does that only
    for sockets made for TCP): otherwise a small message after a large one
    waits for the browser's delayed acknowledgement."""

    async def check() -> int:
        accepted = asyncio.get_running_loop().create_future()

        async def served(reader, writer):
            accepted.set_result(
                writer.get_extra_info("socket").getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY)
            )
            writer.close()
            await writer.wait_closed()

        sock = bind("127.0.0.1", 0)
        async with await asyncio.start_server(served, sock=sock):
            _, writer = await asyncio.open_connection(*sock.getsockname())
            nodelay = await accepted
            writer.close()
            await writer.wait_closed()
            return nodelay

    assert asyncio.run(check()) != 0


def test_a_line_forgets_old_values_but_never_its_own():
    line = load_line("f5d6c3d3")
    others = [load_line(record).position for record in ("f5f6", "f5f4", "f5d6c5", "f5d6c4")]
    line.values = {p: Evaluation(float(n)) for n, p in enumerate([*others, *line.positions])}
    line.forget_values(len(line.positions) + 1)
    assert list(line.values) == [others[-1], *line.positions]
    line.forget_values(0)
    assert list(line.values) == list(line.positions)
