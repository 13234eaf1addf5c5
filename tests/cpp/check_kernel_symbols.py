"""Checks that the kernel objects keep their inline code to themselves.

    check_kernel_symbols.py OBJECT...

Each kernel is the same sources compiled for one instruction set, into the CMake
object library flipcore_kernel_NAME, whose objects sit in a directory named
flipcore_kernel_NAME.dir. Inline code that a kernel shares with the rest of the
engine would be emitted as weak symbols, and the linker could then keep an AVX2
copy for the portable path, which would crash on older processors. So every weak
function symbol of a kernel object must live in that kernel's own namespace
(isa_avx2 for flipcore_kernel_avx2), and the kernel's objects must define its
entry table there (flipcore::isa_avx2::KERNEL), which shows that they were
compiled for it. Objects of no kernel are ignored.
"""

from __future__ import annotations

import re
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

KERNEL_DIR = re.compile(r"flipcore_kernel_(\w+)\.dir$")


def kernel_of(path: Path) -> str | None:
    for parent in path.parents:
        found = KERNEL_DIR.search(parent.name)
        if found:
            return found.group(1)
    return None


def symbols(path: Path) -> list[list[str]]:
    listing = subprocess.run(["nm", "-C", path], capture_output=True, text=True, check=True)
    return [line.split(maxsplit=2) for line in listing.stdout.splitlines()]


def main(objects: list[str]) -> int:
    kernels: dict[str, list[Path]] = defaultdict(list)
    for o in objects:
        name = kernel_of(Path(o))
        if name:
            kernels[name].append(Path(o))
    if not kernels:
        print("no kernel objects among the arguments", file=sys.stderr)
        return 1
    status = 0
    for name, paths in sorted(kernels.items()):
        namespace = f"isa_{name}::"
        defines_entry = False
        for path in paths:
            for fields in symbols(path):
                if len(fields) < 3:
                    continue  # an undefined symbol: no address
                kind, symbol = fields[1], fields[2]
                if kind in ("W", "w") and namespace not in symbol:
                    print(f"{path} ({name}) shares weak code outside {namespace}: {symbol}")
                    status = 1
                if symbol == f"flipcore::{namespace}KERNEL" and kind in ("R", "D"):
                    defines_entry = True
        if not defines_entry:
            print(f"the {name} kernel's objects do not define flipcore::{namespace}KERNEL")
            status = 1
    if status == 0:
        print(f"{len(kernels)} kernels ({', '.join(sorted(kernels))}) keep their code to themselves")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
