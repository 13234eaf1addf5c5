"""`gtp`: the engine as a GTP (version 2) server on stdin/stdout."""

from __future__ import annotations

import argparse

from flipcore.engine.limits import DEFAULT_DEPTH
from flipcore.apps.protocol import gtp_server
from flipcore.apps.protocol.served_engine import add_session_arguments, run_session



def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_session_arguments(parser, DEFAULT_DEPTH)


def run(args: argparse.Namespace) -> int:
    return run_session(args, gtp_server.serve, DEFAULT_DEPTH)
