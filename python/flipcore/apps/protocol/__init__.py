"""Othello software's text protocols: the engine as an NBoard or GTP server,
clients that drive any NBoard or GTP engine, and matches between engines.

- `gtp_server`, `nboard_server`: `serve(engine, stdin, stdout, limits)`;
- `GtpClient`, `NboardClient`: start an engine from its command line, set up
  games, ask for moves within time limits (each move checked against the
  rules), read analysis lines, shut it down or kill it;
- `run_match`, `parse_player`, `make_player`: matches between players.
"""

from flipcore.apps.protocol.gtp_client import GtpClient, GtpError
from flipcore.apps.protocol.clocks import Limits
from flipcore.apps.protocol.match_games import MatchGame, MatchResult, run_match
from flipcore.apps.protocol.moves import IllegalMove
from flipcore.apps.protocol.nboard_client import Analysis, NboardClient
from flipcore.apps.protocol.players import make_player, parse_player
from flipcore.apps.protocol.engine_process import EngineDied, EngineError, EngineTimeout

__all__ = [
    "Analysis",
    "EngineDied",
    "EngineError",
    "EngineTimeout",
    "MatchGame",
    "GtpClient",
    "GtpError",
    "IllegalMove",
    "Limits",
    "MatchResult",
    "NboardClient",
    "make_player",
    "parse_player",
    "run_match",
]
