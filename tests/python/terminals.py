"""Reading what a pseudo-terminal showed, for tests of lines drawn in place."""

from __future__ import annotations

import os


def read_screen(leader: int) -> bytes:
    """All the terminal showed, once its other end is closed (the system
    ends the read with EIO then); closes `leader`."""
    data = b""
    try:
        while chunk := os.read(leader, 4096):
            data += chunk
    except OSError:
        pass
    finally:
        os.close(leader)
    return data
