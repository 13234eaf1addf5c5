"""The progress shown by the ai-data command: silent for the first second,
then plain lines every few seconds when the stream is not a terminal."""

from __future__ import annotations

import io

from flipcore.aidata.progress import ByteProgress, format_bytes


class Clock:
    def __init__(self) -> None:
        self.now = 100.0

    def __call__(self) -> float:
        return self.now


def test_quiet_first_second_then_plain_lines_at_intervals():
    clock, out = Clock(), io.StringIO()
    progress = ByteProgress("repairing x.bin", out, clock)
    for at, done in [(0.2, 10), (0.9, 20)]:
        clock.now = 100 + at
        progress(done * 1_000_000, 100_000_000)
    assert out.getvalue() == "" and not progress.shown
    for at, done in [(1.1, 30), (2.0, 40), (6.0, 50), (6.5, 60), (11.2, 100)]:
        clock.now = 100 + at
        progress(done * 1_000_000, 100_000_000)
    assert out.getvalue().splitlines() == [
        "repairing x.bin: 30% (30.0 MB of 100.0 MB)",
        "repairing x.bin: 60% (60.0 MB of 100.0 MB)",
        "repairing x.bin: 100% (100.0 MB of 100.0 MB)",
    ]


def test_format_bytes():
    cases = {0: "0 bytes", 999: "999 bytes", 1000: "1.0 kB", 1_234_567: "1.2 MB", 5 * 10**12: "5000.0 GB"}
    assert {n: format_bytes(n) for n in cases} == cases
