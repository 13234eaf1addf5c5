"""Checks that the kernel objects keep their inline code to themselves.

    check_kernel_symbols.py OBJECT...

The kernels for newer processors are built with extra instruction sets. Inline
code that they share with the rest of the engine would be emitted as weak
symbols, and the linker could then keep an AVX2 copy for the portable path,
which would crash on older processors. Every weak function symbol of a kernel
object must therefore live in that kernel's own namespace (isa_avx2 for
kernel_avx2.cpp.o); other objects are ignored.
"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path


def foreign_weak_symbols(kernel: Path) -> list[str]:
    namespace = "isa_" + kernel.name.removesuffix(".cpp.o").removeprefix("kernel_") + "::"
    listing = subprocess.run(["nm", "-C", kernel], capture_output=True, text=True, check=True)
    weak = [line for line in listing.stdout.splitlines() if line.split()[1:2] in (["W"], ["w"])]
    return [line for line in weak if namespace not in line]


def main(objects: list[str]) -> int:
    kernels = [Path(o) for o in objects if Path(o).name.startswith("kernel_")]
    if not kernels:
        print("no kernel objects among the arguments", file=sys.stderr)
        return 1
    status = 0
    for kernel in kernels:
        shared = foreign_weak_symbols(kernel)
        if shared:
            print(f"{kernel} shares weak code outside its namespace:", *shared, sep="\n")
            status = 1
    if status == 0:
        print(f"{len(kernels)} kernel objects keep their code to themselves")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
