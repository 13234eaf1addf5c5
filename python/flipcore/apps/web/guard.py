"""Requests must name this server: the Host and Origin checks.

A page on another site can make a browser talk to a local server in two ways:
by pointing its own host name at 127.0.0.1 (DNS rebinding: the request then
carries the other site's name in `Host`) or by opening a websocket to the
local address from its own page (the request then carries the other site in
`Origin`). So every request must carry a `Host` that is one of the server's
own names with its port, and an `Origin`, when there is one, of the same
kind. Anything else gets 403 before it reaches the application.
"""

from __future__ import annotations

import ipaddress
import socket
from collections.abc import Iterable

from starlette.types import ASGIApp, Receive, Scope, Send

LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def is_wildcard(host: str) -> bool:
    return host in ("", "0.0.0.0", "::", "[::]")


def allowed_hosts(host: str, port: int, extra: Iterable[str] = ()) -> frozenset[str]:
    """The `Host` values (lower case, with the port) that name this server."""
    names = set(extra)
    if is_loopback(host) or is_wildcard(host):
        names.update(LOOPBACK_NAMES)
    if is_wildcard(host):
        names.update({socket.gethostname(), socket.getfqdn()})
    elif not is_loopback(host):
        names.add(f"[{host}]" if ":" in host else host)
    return frozenset(f"{name.lower()}:{port}" for name in names if name)


class HostGuard:
    """ASGI middleware refusing requests whose Host or Origin is not ours."""

    def __init__(self, app: ASGIApp, hosts: frozenset[str]) -> None:
        self.app = app
        self.hosts = hosts
        self.origins = frozenset(f"http://{h}" for h in hosts)

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] not in ("http", "websocket") or self._allowed(scope):
            await self.app(scope, receive, send)
            return
        if scope["type"] == "websocket":
            await send({"type": "websocket.close", "code": 1008, "reason": "forbidden"})
            return
        body = b"forbidden: this server answers only to its own address\n"
        await send(
            {
                "type": "http.response.start",
                "status": 403,
                "headers": [
                    (b"content-type", b"text/plain"),
                    (b"content-length", str(len(body)).encode()),
                ],
            }
        )
        await send({"type": "http.response.body", "body": body})

    def _allowed(self, scope: Scope) -> bool:
        hosts = [v for k, v in scope["headers"] if k == b"host"]
        origins = [v for k, v in scope["headers"] if k == b"origin"]
        if len(hosts) != 1 or len(origins) > 1:
            return False
        if hosts[0].decode("latin-1").lower() not in self.hosts:
            return False
        return not origins or origins[0].decode("latin-1").lower() in self.origins
