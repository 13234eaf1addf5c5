#!/usr/bin/env bash
# The kernels for newer processors are built with extra instruction sets. Inline
# code that they share with the rest of the engine would be emitted as weak
# symbols, and the linker could then keep an AVX2 copy for the portable path,
# which would crash on older processors. Every weak function symbol of a kernel
# object must therefore live in that kernel's own namespace.
set -eu
status=0
for object in "$@"; do
  case $object in *kernel_*.o) ;; *) continue ;; esac
  isa=$(basename "$object" .cpp.o); isa=isa_${isa#kernel_}
  shared=$(nm -C "$object" | awk '$2 == "W" || $2 == "w"' | grep -v "$isa::" || true)
  if [ -n "$shared" ]; then
    echo "$object shares weak code outside $isa:"
    echo "$shared"
    status=1
  fi
done
[ $status -eq 0 ] && echo "kernel objects keep their code to themselves"
exit $status
