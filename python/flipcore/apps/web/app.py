"""The web application: the page, its static files and the websocket.

Only fixed routes exist (`/`, `/static/app.js`, `/static/style.css`, the
icon, `/ws`); their files are read from the package once, so no part of a
request ever names a file. The websocket carries JSON messages both ways
(see `messages` for what a page may send and `page` for the answers); each
connection writes through its own bounded outbox (`connection`).

Connections are capped per client address and in all: one more is accepted
and closed at once with code 1013 ("try again later") and a reason the page
shows, and the refusal is logged in one line.

The lifespan runs the search queue and the saver: the AI data is saved every
`save_interval` seconds when a search completed since the last save, and
once more when the server stops.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
from collections import Counter
from collections.abc import AsyncIterator
from dataclasses import dataclass, field
from importlib import resources
from typing import Any

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import Route, WebSocketRoute
from starlette.websockets import WebSocket, WebSocketDisconnect

from flipcore.apps.web.connection import WRITE_SECONDS, Connection
from flipcore.apps.web.game_line import GameError
from flipcore.apps.web.guard import HostGuard
from flipcore.apps.web.messages import PageLimits, MessageError, parse_message
from flipcore.apps.web.page import Session
from flipcore.apps.web.searches import LoadNews, SearchQueue
from flipcore.engine.worker import WorkerEngine
from flipcore.engine.worker.periodic_save import SAVE_EVERY_SECONDS

log = logging.getLogger("flipcore.apps.web")

_STATIC = {
    "index.html": "text/html; charset=utf-8",
    "app.js": "text/javascript; charset=utf-8",
    "style.css": "text/css; charset=utf-8",
    "favicon.svg": "image/svg+xml",
}
_HEADERS = {
    "content-security-policy": "default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    "cache-control": "no-store",
}
# The websocket close code for "try again later".
TRY_AGAIN_LATER = 1013


@dataclass(frozen=True)
class ServerConfig:
    hosts: frozenset[str]
    limits: PageLimits = field(default_factory=PageLimits)
    save: bool = True
    save_interval: float = SAVE_EVERY_SECONDS
    max_connections: int = 64
    max_per_address: int = 16
    write_seconds: float = WRITE_SECONDS
    any_local_address: bool = False  # listening on every interface


def create_app(engine: WorkerEngine, config: ServerConfig, load_news: LoadNews | None = None) -> HostGuard:
    """The application on `engine`; `load_news`: the engine's `on_load`, whose
    progress the pages then see."""
    files = {
        name: (resources.files(__package__) / "static" / name).read_bytes() for name in _STATIC
    }
    open_by_address: Counter[str] = Counter()

    def static(name: str) -> Any:
        async def endpoint(request: Request) -> Response:
            return Response(files[name], media_type=_STATIC[name], headers=_HEADERS)

        return endpoint

    @contextlib.asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        queue = SearchQueue(engine, config.limits.max_seconds)
        app.state.queue = queue
        if load_news is not None:
            load_news.connect(asyncio.get_running_loop(), queue.load_progress)
        runner = asyncio.create_task(queue.run())
        saver = asyncio.create_task(_save_periodically(queue, config)) if config.save else None
        try:
            yield
        finally:
            for task in (runner, saver):
                if task is not None:
                    task.cancel()
                    with contextlib.suppress(asyncio.CancelledError):
                        await task
            if config.save and queue.changed:
                await _save(queue)

    async def websocket(ws: WebSocket) -> None:
        address = ws.client.host if ws.client else "unknown"
        who = f"{address}:{ws.client.port}" if ws.client else address
        refusal = _refusal(open_by_address, address, config)
        await ws.accept()
        if refusal is not None:
            log.warning("flipcore serve: refused a page from %s: %s", who, refusal)
            with contextlib.suppress(Exception):
                await ws.close(TRY_AGAIN_LATER, refusal)
            return
        open_by_address[address] += 1
        try:
            await _serve_session(ws, ws.app.state.queue, config, who)
        finally:
            open_by_address[address] -= 1
            if not open_by_address[address]:
                del open_by_address[address]

    app = Starlette(
        routes=[
            Route("/", static("index.html")),
            Route("/static/app.js", static("app.js")),
            Route("/static/style.css", static("style.css")),
            Route("/static/favicon.svg", static("favicon.svg")),
            Route("/favicon.ico", static("favicon.svg")),
            WebSocketRoute("/ws", websocket),
        ],
        lifespan=lifespan,
    )
    app.state.connections = open_by_address
    return HostGuard(app, config.hosts, any_local_address=config.any_local_address)


def _refusal(open_by_address: Counter[str], address: str, config: ServerConfig) -> str | None:
    """Why one more page from `address` is refused, or None."""
    if open_by_address.total() >= config.max_connections:
        return f"the server has its {config.max_connections} pages open: try again later"
    if open_by_address[address] >= config.max_per_address:
        return f"{config.max_per_address} pages are open from your address: close one first"
    return None


async def _serve_session(ws: WebSocket, queue: SearchQueue, config: ServerConfig, who: str) -> None:
    """Reads the page's messages; its answers go out through the connection's
    writer task, so a page that does not read never holds up this loop."""
    connection = Connection(ws, who, write_seconds=config.write_seconds)
    session = Session(queue, connection.send, config.limits, send_state=connection.send_state)
    connection.render_state = session.state
    writer = asyncio.create_task(connection.write())
    reader = asyncio.create_task(_read(ws, session, connection, config.limits))
    gone = asyncio.create_task(connection.done.wait())
    try:
        session.send_state()
        await asyncio.wait((reader, gone), return_when=asyncio.FIRST_COMPLETED)
    finally:
        session.close()
        connection.close()
        reader.cancel()
        gone.cancel()
        if connection.dropped is not None:
            writer.cancel()
        with contextlib.suppress(Exception, asyncio.CancelledError):
            await asyncio.wait_for(writer, config.write_seconds)
        if connection.dropped is not None:
            connection.abort()


async def _read(ws: WebSocket, session: Session, connection: Connection, limits: PageLimits) -> None:
    try:
        while True:
            frame = await ws.receive()
            if frame["type"] == "websocket.disconnect":
                return
            text, data = frame.get("text"), frame.get("bytes")
            session.received += 1
            try:
                session.handle(parse_message(text if text is not None else (data or b""), limits))
            except (MessageError, GameError) as e:
                connection.send({"kind": "error", "message": str(e)})
    except WebSocketDisconnect, RuntimeError:
        return  # the page went away


async def _save_periodically(queue: SearchQueue, config: ServerConfig) -> None:
    while True:
        await asyncio.sleep(config.save_interval)
        if queue.changed:
            await _save(queue, background=True)


async def _save(queue: SearchQueue, *, background: bool = False) -> None:
    """A periodic save runs in the background (a forked copy of the worker
    writes it, and the engine reports it in one line), so the engine is
    held only for the fork; the last one, at the stop, is written in place."""
    async with queue.idle() as engine:
        queue.changed = False
        try:
            await asyncio.to_thread(engine.save_in_background if background else engine.save)
        except Exception:  # a failed save keeps the old file; say so and keep serving
            queue.changed = True
            log.exception("saving the AI data failed")
