"""Running the web board: bind, start the worker engine, serve until a signal.

The socket is bound before anything else starts, so a port in use is
reported at once and `--port 0` knows its port before the address is
printed (tests read it from the first line of output). The worker engine
checks the AI data file before the server starts (a file it must refuse
ends the command in one line) and loads it while the pages are served:
they show how far the load has got. uvicorn turns SIGINT
and SIGTERM into a graceful stop; the application's lifespan then saves the
AI data before the worker engine is closed.
"""

from __future__ import annotations

import asyncio
import contextlib
import signal
import socket
import sys
import threading
import webbrowser
from dataclasses import dataclass, field
from collections.abc import Iterator
from pathlib import Path
from types import FrameType

import uvicorn

from flipcore.aidata.budget import DEFAULT_BUDGET_BYTES
from flipcore.apps.options import describe_ai_data, to_stderr
from flipcore.engine.limits import DEFAULT_DEPTH
from flipcore.engine.worker import WorkerEngine
from flipcore.apps.web.app import ServerConfig, create_app
from flipcore.apps.web.searches import LoadNews
from flipcore.apps.web.connection import WRITE_SECONDS
from flipcore.apps.web.guard import allowed_hosts, is_loopback, is_wildcard
from flipcore.apps.web.messages import MAX_FRAME_BYTES, PageLimits
from flipcore.engine.worker.periodic_save import SAVE_EVERY_SECONDS

# Frames up to this size reach the validation, which answers with an error;
# larger ones are refused by the websocket layer, which closes the connection.
WS_MAX_SIZE = 16 * MAX_FRAME_BYTES


@dataclass(frozen=True)
class ServeOptions:
    host: str = "127.0.0.1"
    port: int = 8000
    ai_data: Path | None = None
    save: bool = True
    open_browser: bool = False
    limits: PageLimits = field(default_factory=PageLimits)
    save_interval: float = SAVE_EVERY_SECONDS
    allow_hosts: tuple[str, ...] = field(default_factory=tuple)
    max_connections: int = 64
    max_per_address: int = 16
    write_seconds: float = WRITE_SECONDS
    budget: int | None = DEFAULT_BUDGET_BYTES


def bind(host: str, port: int) -> socket.socket:
    """A listening socket on host:port; OSError (one line) when it cannot be had."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    # Naming the protocol matters: asyncio turns Nagle's delay off only on
    # sockets whose protocol says TCP, and with it on a page's small message
    # after a large one waits for the browser's delayed acknowledgement (40 ms).
    sock = socket.socket(family, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host.strip("[]"), port))
        sock.listen(64)
        sock.set_inheritable(True)
    except OSError:
        sock.close()
        raise
    return sock


def url_of(host: str, port: int) -> str:
    shown = "127.0.0.1" if host in ("", "0.0.0.0") else f"[{host}]" if ":" in host else host
    return f"http://{shown}:{port}/"


def serve(options: ServeOptions) -> int:
    if not is_loopback(options.host):
        print(
            f"warning: serving on {options.host}, not a loopback address: "
            "anyone who can reach this "
            "machine can play here and make the engine work",
            file=sys.stderr,
        )
    sock = bind(options.host, options.port)
    port = sock.getsockname()[1]
    config = ServerConfig(
        hosts=allowed_hosts(options.host, port, options.allow_hosts),
        limits=options.limits,
        save=options.save and options.ai_data is not None,
        save_interval=options.save_interval,
        max_connections=options.max_connections,
        max_per_address=options.max_per_address,
        any_local_address=is_wildcard(options.host),
        write_seconds=options.write_seconds,
    )
    load_news = LoadNews()
    engine = WorkerEngine(
        options.ai_data,
        depth=DEFAULT_DEPTH,
        autosave=options.save,
        budget=options.budget,
        notify=to_stderr,
        on_load=load_news,
        wait_loaded=False,
    )
    with sock, engine:
        app = create_app(engine, config, load_news)
        server = uvicorn.Server(
            uvicorn.Config(
                app,
                ws="websockets-sansio",
                ws_max_size=WS_MAX_SIZE,
                lifespan="on",
                log_level="warning",
                proxy_headers=False,
                server_header=False,
                timeout_graceful_shutdown=5,
            )
        )
        url = url_of(options.host, port)
        print(f"flipcore: the board is at {url}  ({_stopping(config)})", flush=True)
        print(f"flipcore: {describe_ai_data(engine)}", flush=True)
        if options.open_browser:
            threading.Timer(0.5, webbrowser.open, args=(url,)).start()
        with _stop_on_signals():
            asyncio.run(server.serve(sockets=[sock]))
    print("flipcore: stopped", flush=True)
    return 0


def _stopping(config: ServerConfig) -> str:
    """What Ctrl-C does, as it is: saving only where there is a file to save."""
    if config.save:
        return "Ctrl-C stops the server and saves the AI data"
    return "Ctrl-C stops the server; the AI data is not saved"


class _Stopped(Exception):
    pass


def _raise_stopped(signum: int, frame: FrameType | None) -> None:
    raise _Stopped(signum)


@contextlib.contextmanager
def _stop_on_signals() -> Iterator[None]:
    """While uvicorn serves, SIGINT and SIGTERM make it stop gracefully (its
    own handlers); afterwards it raises the signal again against the handlers
    found before it started. These end that as a normal stop, so that the
    worker engine is closed and the exit status is 0."""
    previous = {sig: signal.signal(sig, _raise_stopped) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    except _Stopped:
        pass
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
