"""A Dask cluster of separate command-line processes on this machine.

`dask scheduler` and `dask worker` started the way a user starts them, on
127.0.0.1 without dashboards, their files in a scratch directory. Unlike a
LocalCluster, which lives inside the caller, these are processes a run
reaches only by the scheduler's address: what the tests and benchmarks of
`batch --scheduler` need to see.
"""

from __future__ import annotations

import json
import subprocess
import time
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

from flipcore.apps.batch.executors import ClusterUnavailable

# Listen on loopback only, and open no dashboard (its port could be taken).
_LOCAL_ONLY = ["--host", "127.0.0.1", "--no-dashboard", "--dashboard-address", "127.0.0.1:0"]


@contextmanager
def local_dask_processes(workers: int, scratch: Path, *, timeout: float = 60.0) -> Iterator[str]:
    """The address of a scheduler with `workers` worker processes of one
    thread each, yielded once every worker has joined; all of them are
    stopped on leaving. ClusterUnavailable if they do not come up within
    `timeout` seconds."""
    scheduler_file = scratch / "scheduler.json"
    started: list[subprocess.Popen[bytes]] = []
    try:
        scheduler = ["dask", "scheduler", "--port", "0", *_LOCAL_ONLY, "--scheduler-file", str(scheduler_file)]
        started.append(_start(scheduler, scratch))
        address = _scheduler_address(scheduler_file, started[0], timeout)
        worker = ["dask", "worker", address, "--nworkers", str(workers), "--nthreads", "1", *_LOCAL_ONLY]
        started.append(_start([*worker, "--local-directory", str(scratch)], scratch))
        _wait_for_workers(address, workers, timeout)
        yield address
    finally:
        _stop(started)


def _start(command: list[str], scratch: Path) -> subprocess.Popen[bytes]:
    return subprocess.Popen(command, cwd=scratch, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _scheduler_address(scheduler_file: Path, scheduler: subprocess.Popen[bytes], timeout: float) -> str:
    """The address the scheduler writes into its file once it listens (the
    file may be seen before it is whole: read it until it parses)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            address: str = json.loads(scheduler_file.read_text(encoding="utf-8"))["address"]
            return address
        except (OSError, ValueError, KeyError):
            pass
        if scheduler.poll() is not None:
            raise ClusterUnavailable(f"the dask scheduler exited with status {scheduler.returncode}")
        if time.monotonic() > deadline:
            raise ClusterUnavailable(f"the dask scheduler wrote no address within {timeout:g} s")
        time.sleep(0.1)


def _wait_for_workers(address: str, workers: int, timeout: float) -> None:
    from distributed import Client

    with Client(address, timeout=timeout) as client:  # type: ignore[no-untyped-call]
        try:
            client.wait_for_workers(workers, timeout=timeout)
        except TimeoutError:
            raise ClusterUnavailable(f"{workers} dask workers did not join {address} within {timeout:g} s") from None


def _stop(processes: list[subprocess.Popen[bytes]]) -> None:
    """Workers first, then the scheduler; killed if they do not end on SIGTERM."""
    for process in reversed(processes):
        process.terminate()
    for process in reversed(processes):
        try:
            process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
