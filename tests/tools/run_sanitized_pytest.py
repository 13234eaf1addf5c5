"""Runs the Python tests against the module built with ASan and UBSan.

    tests/tools/run_sanitized_pytest.py ASAN_BUILD_DIR [PYTEST ARGS...]

The interpreter runs with both sanitizers preloaded and PYTHONMALLOC=malloc, so
that the sanitizers see every Python object: a reference the module loses shows
as a leak with the module on its stack. Every process (the tests' children too)
writes its reports to ASAN_BUILD_DIR/sanitizer-logs. The run fails when pytest
fails, when a sanitizer reports an error, or when a leak report passes through
flipcore code; leaks that never do (the interpreter's own, libffi's, those of a
test's child processes) are counted but are not ours to fix.

pytest runs in a child process that writes its status to a file, because the
exit status of a process with leak reports is LeakSanitizer's, whoever leaked.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[2]
# The suites that mean nothing under the sanitizers or that drive other programs
# (a browser, a cluster, a peer engine, a terminal) stay out of this run.
MARKERS = "not (memory or slow or pty or browser or cluster or peer)"
WORKERS = "4"
ERROR = re.compile(r"ERROR: AddressSanitizer|runtime error:")
LEAK = re.compile(r"^(Direct|Indirect) leak of", re.MULTILINE)


def sanitizer_env(build: Path, logs: Path) -> dict[str, str]:
    runtimes = [
        subprocess.run(["g++", f"-print-file-name={name}"], capture_output=True, text=True,
                       check=True).stdout.strip()
        for name in ("libasan.so", "libubsan.so")
    ]
    env = {
        **os.environ,
        "LD_PRELOAD": " ".join(runtimes),
        "ASAN_OPTIONS": f"detect_leaks=1:log_path={logs}/asan",
        "UBSAN_OPTIONS": f"print_stacktrace=1:halt_on_error=1:log_path={logs}/ubsan",
        "PYTHONMALLOC": "malloc",
        "FLIPCORE_DIFF_SCALE": "0.1",
        "PYTHONPATH": f"{build}{os.pathsep}{CHECKOUT / 'python'}",
        "FLIPCORE_MODULE_DIR": str(build),
    }
    symbolizer = shutil.which("llvm-symbolizer") or shutil.which("addr2line")
    if symbolizer:
        env["ASAN_SYMBOLIZER_PATH"] = symbolizer
    return env


def leak_reports(text: str) -> list[str]:
    """The leak reports of a log, each with its stack."""
    starts = [m.start() for m in LEAK.finditer(text)]
    ends = starts[1:] + [len(text)]
    return [text[a:b].split("\nSUMMARY:")[0].rstrip() for a, b in zip(starts, ends, strict=True)]


def main(argv: list[str]) -> int:
    if argv[:1] == ["--child"]:
        import pytest

        Path(argv[1]).write_text(str(int(pytest.main(argv[2:]))))
        return 0
    build = Path(argv[0]).resolve()
    logs = build / "sanitizer-logs"
    shutil.rmtree(logs, ignore_errors=True)
    logs.mkdir(parents=True)
    status_file = build / "sanitized-pytest-status"
    status_file.unlink(missing_ok=True)
    pytest_args = ["-q", "-m", MARKERS, "-n", WORKERS, "--dist", "loadfile", *argv[1:],
                   "tests/python"]
    subprocess.run([sys.executable, __file__, "--child", str(status_file), *pytest_args],
                   cwd=CHECKOUT, env=sanitizer_env(build, logs))

    failed = False
    status = status_file.read_text() if status_file.exists() else "none (it did not finish)"
    if status != "0":
        print(f"the sanitized Python tests failed (pytest status {status})", file=sys.stderr)
        failed = True
    texts = {path.name: path.read_text(errors="replace") for path in sorted(logs.iterdir())}
    for name, text in texts.items():
        if ERROR.search(text):
            print(f"== {name}\n{text}", file=sys.stderr)
            failed = True
    leaks = [report for text in texts.values() for report in leak_reports(text)]
    ours = [report for report in leaks if "flipcore" in report]
    for report in ours:
        print(report, file=sys.stderr)
    print(f"LeakSanitizer: {len(leaks)} reports in all, {len(ours)} through flipcore code"
          f" (logs in {logs})")
    return 1 if failed or ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
