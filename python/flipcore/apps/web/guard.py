"""Requests must name this server: the Host and Origin checks.

A page on another site can make a browser talk to a local server in two ways:
by pointing its own host name at 127.0.0.1 (DNS rebinding: the request then
carries the other site's name in `Host`) or by opening a websocket to the
local address from its own page (the request then carries the other site in
`Origin`). So every request must carry a `Host` that is one of the server's
own names with its port, and an `Origin`, when there is one, of the same
kind. Anything else gets 403 before it reaches the application.

A server listening on every interface (0.0.0.0, ::) or on one address
answers to the machine's own names, and to the address a connection
actually reached, written as an address (`192.168.1.5:8000`): a page on
another site cannot make a browser send that Host for a name of its own,
so it is as safe as the loopback names.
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
    """The `Host` values (lower case, with the port) that name this server;
    a wildcard server also takes the address each connection reached (see
    `HostGuard`)."""
    names = set(extra)
    if is_loopback(host) or is_wildcard(host):
        names.update(LOOPBACK_NAMES)
    if not is_loopback(host):
        names.update(machine_names())
    if not is_wildcard(host) and not is_loopback(host):
        names.add(_bracketed(host))
    return frozenset(f"{name.lower()}:{port}" for name in names if name)


def machine_names() -> set[str]:
    """This machine's own names: its host name, its full name and the
    name it has on the local network (NAME.local)."""
    name = socket.gethostname()
    return {name, socket.getfqdn(), f"{name.split('.')[0]}.local"} - {"", "localhost"}


def _bracketed(host: str) -> str:
    return f"[{host.strip('[]')}]" if ":" in host else host


class HostGuard:
    """ASGI middleware refusing requests whose Host or Origin is not ours."""

    def __init__(self, app: ASGIApp, hosts: frozenset[str], *, any_local_address: bool = False) -> None:
        self.app = app
        self.hosts = hosts
        self.any_local_address = any_local_address  # listening on every interface

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] not in ("http", "websocket") or self._allowed(scope):
            if scope["type"] == "websocket":
                # The server's own send, before any middleware wraps it: the
                # page's connection uses it to cut off a page that stopped reading.
                scope["flipcore.server_send"] = send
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
        ours = self.hosts | self._reached(scope)
        if hosts[0].decode("latin-1").lower() not in ours:
            return False
        return not origins or origins[0].decode("latin-1").lower() in {f"http://{h}" for h in ours}

    def _reached(self, scope: Scope) -> frozenset[str]:
        """The address this connection reached, as a Host, when listening on
        every interface (an address, never a name a foreign site controls)."""
        server = scope.get("server")
        if not self.any_local_address or not server or server[1] is None:
            return frozenset()
        return frozenset({f"{_bracketed(str(server[0]))}:{server[1]}".lower()})
