"""Ctrl-C during a long file operation: the native work polls for signals
between buffers, stops, and leaves neither a partial output nor a temporary
file behind."""

from __future__ import annotations

import os
import signal

import pytest
from aidata_samples import sample, write
from flipcore import aidata


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """About 12 MB: several of the tools' 4 MB buffers."""
    path = tmp_path_factory.mktemp("big") / "big.bin"
    return write(path, sample(21, 300_000))


OPERATIONS = {
    "inspect": lambda src, out, p: aidata.inspect(src, p),
    "repair": lambda src, out, p: aidata.repair(src, out, p),
    "merge": lambda src, out, p: aidata.merge([src, src], out, p),
    "prune by depth": lambda src, out, p: aidata.prune(src, out, min_depth=3, progress=p),
    "prune by size": lambda src, out, p: aidata.prune(src, out, max_bytes=5_000_000, progress=p),
}


@pytest.mark.parametrize("operation", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_sigint_stops_the_native_work_and_leaves_nothing_behind(big, operation):
    directory = big.parent
    before = sorted(os.listdir(directory))
    content = big.read_bytes()
    calls = []

    def interrupt_once(done, total):
        calls.append(done)
        if len(calls) == 1:
            os.kill(os.getpid(), signal.SIGINT)  # as a Ctrl-C would

    with pytest.raises(KeyboardInterrupt):
        operation(big, directory / "out.bin", interrupt_once)
    assert calls[-1] < calls[0] + 3 * 4 * 2**20  # stopped within a few buffers
    assert sorted(os.listdir(directory)) == before
    assert big.read_bytes() == content
