"""The web application: the page, its two static files and the websocket.

Only fixed routes exist (`/`, `/static/app.js`, `/static/style.css`, `/ws`);
their files are read from the package once, so no part of a request ever
names a file. The websocket carries JSON messages both ways (see
`messages` for what a page may send and `session` for the answers).

The lifespan runs the search queue and the saver: the AI data is saved every
`save_interval` seconds when a search completed since the last save, and
once more when the server stops.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
from collections.abc import AsyncIterator
from dataclasses import dataclass, field
from importlib import resources
from typing import Any

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import Route, WebSocketRoute
from starlette.websockets import WebSocket, WebSocketDisconnect

from flipcore.engine.worker import WorkerEngine
from flipcore.apps.web.game_line import GameError
from flipcore.apps.web.guard import HostGuard
from flipcore.apps.web.messages import Limits, MessageError, parse_message
from flipcore.apps.web.searches import SearchQueue
from flipcore.apps.web.page import Session

log = logging.getLogger("flipcore.apps.web")

_STATIC = {
    "index.html": "text/html; charset=utf-8",
    "app.js": "text/javascript; charset=utf-8",
    "style.css": "text/css; charset=utf-8",
}
_HEADERS = {
    "content-security-policy": "default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    "cache-control": "no-store",
}


@dataclass(frozen=True)
class ServerConfig:
    hosts: frozenset[str]
    limits: Limits = field(default_factory=Limits)
    save: bool = True
    save_interval: float = 60.0


def create_app(engine: WorkerEngine, config: ServerConfig) -> HostGuard:
    files = {
        name: (resources.files(__package__) / "static" / name).read_bytes() for name in _STATIC
    }

    def static(name: str) -> Any:
        async def endpoint(request: Request) -> Response:
            return Response(files[name], media_type=_STATIC[name], headers=_HEADERS)

        return endpoint

    @contextlib.asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        queue = SearchQueue(engine)
        app.state.queue = queue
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
        await ws.accept()
        await _serve_session(ws, ws.app.state.queue, config.limits)

    app = Starlette(
        routes=[
            Route("/", static("index.html")),
            Route("/static/app.js", static("app.js")),
            Route("/static/style.css", static("style.css")),
            WebSocketRoute("/ws", websocket),
        ],
        lifespan=lifespan,
    )
    return HostGuard(app, config.hosts)


async def _serve_session(ws: WebSocket, queue: SearchQueue, limits: Limits) -> None:
    """Reads the page's messages and writes the session's answers, in order,
    from one writer task (the queue reports from its own task)."""
    outbox: asyncio.Queue[dict[str, Any] | None] = asyncio.Queue()
    session = Session(queue, outbox.put_nowait, limits)
    writer = asyncio.create_task(_write(ws, outbox))
    try:
        session.send_state()
        while True:
            frame = await ws.receive()
            if frame["type"] == "websocket.disconnect":
                break
            text, data = frame.get("text"), frame.get("bytes")
            session.received += 1
            try:
                session.handle(parse_message(text if text is not None else (data or b""), limits))
            except (MessageError, GameError) as e:
                outbox.put_nowait({"kind": "error", "message": str(e)})
    except WebSocketDisconnect:
        pass
    finally:
        session.close()
        outbox.put_nowait(None)
        with contextlib.suppress(Exception):
            await writer


async def _write(ws: WebSocket, outbox: asyncio.Queue[dict[str, Any] | None]) -> None:
    while (message := await outbox.get()) is not None:
        try:
            await ws.send_text(json.dumps(message))
        except WebSocketDisconnect, RuntimeError:
            return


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
