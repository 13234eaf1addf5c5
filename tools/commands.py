"""What ./dev's commands do, once ./dev has provided the build environment.

    test [CTEST ARGS]    build the release preset, then ctest --preset release ARGS
                         (or the test preset that ARGS name)
    run CMD...           build the module, then run CMD with it importable
    play|serve [ARGS]    python -m flipcore play|serve ARGS, with the module just built
    bench [ARGS]         the C++ benchmarks (ARGS go to the first), then every bench/bench_*.py
    fuzz [SECONDS]       every fuzz target for SECONDS (default 300), then its regressions
    docs [SPHINX ARGS]   the documentation site into build/docs (warnings are errors)
    shell                an interactive shell with the module importable

Every build configures first (a changed option reaches the build directory; with
nothing changed that takes a moment) and stays quiet unless it fails. Commands that
run the user's programs run them in the caller's directory.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import NoReturn

CHECKOUT = Path(__file__).resolve().parent.parent
RELEASE = CHECKOUT / "build" / "release"


def build(preset: str) -> None:
    """Configures and builds a preset of CMakePresets.json, printing only failures."""
    for step in (["cmake", "--preset", preset], ["cmake", "--build", "--preset", preset]):
        done = subprocess.run(step, cwd=CHECKOUT, capture_output=True, text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stdout + done.stderr)
            sys.exit(f"dev: {' '.join(step)} failed")


def module_env() -> dict[str, str]:
    """The environment in which Python imports the module just built and the package."""
    path = [str(RELEASE), str(CHECKOUT / "python")]
    if os.environ.get("PYTHONPATH"):
        path.append(os.environ["PYTHONPATH"])
    return {**os.environ, "PYTHONPATH": os.pathsep.join(path), "FLIPCORE_MODULE_DIR": str(RELEASE)}


def run_with_module(command: list[str]) -> NoReturn:
    if not command:
        sys.exit("dev: run needs a command")
    if not shutil.which(command[0]):
        sys.exit(f"dev: {command[0]}: command not found")
    # The whole release build: every extension module, whatever CMake target adds it.
    build("release")
    os.execvpe(command[0], command, module_env())


def test(ctest_args: list[str]) -> NoReturn:
    print("== building the release preset", flush=True)
    build("release")
    os.chdir(CHECKOUT)
    preset = [] if any(a.startswith("--preset") for a in ctest_args) else ["--preset", "release"]
    os.execvp("ctest", ["ctest", *preset, *ctest_args])


def bench(args: list[str]) -> int:
    build("bench")
    failed = subprocess.run([CHECKOUT / "build/bench/bench/flipcore_bench", *args]).returncode != 0
    print("\n== the AI data file's parts", flush=True)
    failed |= subprocess.run([CHECKOUT / "build/bench/bench/flipcore_bench_persist"]).returncode != 0
    scripts = sorted((CHECKOUT / "bench").glob("bench_*.py"))
    if scripts:
        build("release")
    for script in scripts:
        print(f"\n== {script.relative_to(CHECKOUT)}", flush=True)
        if subprocess.run([sys.executable, script], env=module_env()).returncode != 0:
            print(f"dev: {script.name} failed", file=sys.stderr)
            failed = True
    return int(failed)


def fuzz(args: list[str]) -> NoReturn:
    seconds = args[0] if args else "300"
    build("fuzz")
    runner = str(CHECKOUT / "fuzz/run_fuzz.py")
    os.execv(sys.executable, [sys.executable, runner, str(CHECKOUT / "build/fuzz"), "--seconds", seconds])


def docs(args: list[str]) -> NoReturn:
    # The API reference imports the package, so the module must be built.
    build("release")
    out = CHECKOUT / "build" / "docs"
    command = [sys.executable, "-m", "sphinx", "-E", "-W", "--keep-going", "-q", "-b", "html", *args,
               str(CHECKOUT / "docs"), str(out)]
    done = subprocess.run(command, env=module_env())
    if done.returncode == 0:
        print(f"dev: the documentation is in {out / 'index.html'}")
    sys.exit(done.returncode)


def main(argv: list[str]) -> int:
    command, args = argv[0], argv[1:]
    if command == "test":
        test(args)
    if command == "run":
        run_with_module(args)
    if command in ("play", "serve"):
        run_with_module([sys.executable, "-m", "flipcore", command, *args])
    if command == "bench":
        return bench(args)
    if command == "fuzz":
        fuzz(args)
    if command == "docs":
        docs(args)
    if command == "shell":
        os.execvpe("bash", ["bash", "-i"], module_env())
    sys.exit(f"dev: unknown command {command}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
