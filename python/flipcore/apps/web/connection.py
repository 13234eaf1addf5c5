"""One page's connection: its bounded outbox and its writer.

The session reports from several places (its own handling, the queue's
task), and a page that stops reading must not make the server hold an
ever longer line of answers. So the outbox is bounded: a page whose outbox
is full, or whose one message could not be written for `write_seconds`,
is dropped (one log line), and nothing else waits for it.

A state is not rendered when it is asked for but when the writer is about
to send it, and a state still waiting in the outbox is replaced by the newer
one: a page that floods the server with requests for its state costs one
rendering per message actually written, however many it asked for.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
from collections import deque
from collections.abc import Callable
from typing import Any

from starlette.websockets import WebSocket, WebSocketDisconnect

log = logging.getLogger("flipcore.apps.web")

# A page has at most this many messages waiting for it before it is dropped.
OUTBOX_MESSAGES = 256
# A message that cannot be written for this long means the page stopped reading.
WRITE_SECONDS = 10.0

STATE = object()
"""The outbox's place holder for the page's state, rendered when written."""


class Connection:
    def __init__(
        self,
        ws: WebSocket,
        who: str,
        render_state: Callable[[], dict[str, Any]] | None = None,
        *,
        capacity: int = OUTBOX_MESSAGES,
        write_seconds: float = WRITE_SECONDS,
    ) -> None:
        self.ws = ws
        self.who = who
        self.render_state = render_state
        self.capacity = capacity
        self.write_seconds = write_seconds
        self.dropped: str | None = None  # why the page was dropped
        self._outbox: deque[object] = deque()
        self._ready = asyncio.Event()
        self._closed = False
        self.done = asyncio.Event()  # set once the page is dropped or gone

    def send(self, message: dict[str, Any]) -> None:
        self._put(message)

    def send_state(self) -> None:
        with contextlib.suppress(ValueError):
            self._outbox.remove(STATE)
        self._put(STATE)

    def close(self) -> None:
        """No more messages: the writer ends once it has written those waiting."""
        self._closed = True
        self._ready.set()

    def abort(self) -> None:
        """Cuts the connection at once, dropping what its socket still holds:
        closing it politely would wait for a page that does not read. Needs
        the server's transport (uvicorn's); elsewhere the close is polite."""
        server_send = self.ws.scope.get("flipcore.server_send")
        transport = getattr(getattr(server_send, "__self__", None), "transport", None)
        if transport is not None:
            transport.abort()

    def drop(self, reason: str) -> None:
        if self.dropped is None and not self._closed:
            self.dropped = reason
            log.warning("flipcore serve: dropped the page at %s: %s", self.who, reason)
        self._outbox.clear()
        self.close()
        self.done.set()

    def _put(self, item: object) -> None:
        if self._closed:
            return
        if len(self._outbox) >= self.capacity:
            self.drop(f"it does not read its messages ({len(self._outbox)} waiting)")
            return
        self._outbox.append(item)
        self._ready.set()

    async def write(self) -> None:
        """Writes the outbox until closed; drops the page when a write stalls."""
        try:
            while True:
                if not self._outbox:
                    if self._closed:
                        return
                    self._ready.clear()
                    await self._ready.wait()
                    continue
                item = self._outbox.popleft()
                if item is STATE:
                    if self.render_state is None:
                        continue
                    item = self.render_state()
                try:
                    await asyncio.wait_for(
                        self.ws.send_text(json.dumps(item)), timeout=self.write_seconds
                    )
                except TimeoutError:
                    self.drop(f"one message waited {self.write_seconds:g} s to be read")
                    return
        except WebSocketDisconnect, RuntimeError, OSError:
            return  # the page went away: an ordinary end, nothing to log
        finally:
            self.done.set()
