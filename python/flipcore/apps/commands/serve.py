"""`serve`: the web board on a local address (see `flipcore.apps.web`)."""

from __future__ import annotations

import argparse
import sys

from flipcore.apps.options import (
    add_save_every_option,
    add_ai_data_options,
    ai_data_path,
    depth_arg,
    positive_int_arg,
    seconds_arg,
)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--host",
        default="127.0.0.1",
        help="address to listen on (default 127.0.0.1, this machine only)",
    )
    parser.add_argument(
        "--port",
        type=int,
        default=8000,
        help="port to listen on; 0 picks a free one (default 8000)",
    )
    parser.add_argument("--open", action="store_true", help="open the board in the default browser")
    parser.add_argument(
        "--max-depth",
        type=depth_arg,
        default=12,
        metavar="N",
        help="deepest search a page may ask for (default 12)",
    )
    parser.add_argument(
        "--max-seconds",
        type=seconds_arg,
        default=30.0,
        metavar="S",
        help="longest time any search may take, depth searches and hints included "
        "(default 30)",
    )
    add_save_every_option(parser)
    parser.add_argument(
        "--allow-host",
        action="append",
        default=[],
        metavar="NAME",
        help="another host name the page may be reached by (repeatable)",
    )
    parser.add_argument(
        "--max-connections",
        type=positive_int_arg,
        default=64,
        metavar="N",
        help="most pages open at once, in all (default 64)",
    )
    parser.add_argument(
        "--max-per-address",
        type=positive_int_arg,
        default=16,
        metavar="N",
        help="most pages open at once from one address (default 16)",
    )
    parser.add_argument(
        "--drop-after",
        type=seconds_arg,
        default=10.0,
        metavar="S",
        help="drop a page whose next message has waited this long to be read (default 10 s)",
    )
    add_ai_data_options(parser)


def run(args: argparse.Namespace) -> int:
    from flipcore.apps.web.messages import PageLimits
    from flipcore.apps.web.server import ServeOptions, serve

    if not 0 <= args.port <= 65535:
        args.parser.error(f"argument --port: {args.port} is not a port (0..65535)")
    options = ServeOptions(
        host=args.host,
        port=args.port,
        ai_data=ai_data_path(args),
        save=not args.no_save,
        open_browser=args.open,
        limits=PageLimits(max_depth=args.max_depth, max_seconds=args.max_seconds),
        save_interval=args.save_every,
        allow_hosts=tuple(args.allow_host),
        max_connections=args.max_connections,
        max_per_address=args.max_per_address,
        write_seconds=args.drop_after,
        budget=args.ai_data_budget,
    )
    try:
        return serve(options)
    except OSError as e:
        print(f"flipcore serve: {e}", file=sys.stderr)
        return 1
