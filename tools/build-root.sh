#!/usr/bin/env bash
# Makes, once, the cached Debian root that ./dev runs its commands in, and prints
# its path. The root's name is a digest of the suite and the package list, so a
# changed list makes a new root beside the old one. Needs root and the Debian
# archive named in the host's apt sources.
set -euo pipefail

SUITE=testing
# What debootstrap installs itself; its resolver does not follow virtual packages,
# so everything with a deeper dependency tree is installed by apt inside the root.
BASE_PACKAGES=(
  python3.14-dev python3.14-venv python3-pytest python3-hypothesis python3-pip
  pybind11-dev python3-pybind11 python3-scikit-build-core mypy
  g++ cmake make ninja-build libgtest-dev libbenchmark-dev
  clang libclang-rt-dev valgrind
)
APT_PACKAGES=(
  python3-pytest-timeout python3-pytest-xdist ruff clang-format
  python3-tqdm python3-pexpect python3-matplotlib python3-pyarrow
  python3-starlette python3-uvicorn python3-websockets python3-httpx
  chromium chromium-driver python3-selenium fonts-dejavu-core
  python3-distributed grhino grhino-data
  python3-sphinx python3-sphinx-rtd-theme python3-myst-parser python3-sphinx-autodoc-typehints
  python3-build
)
PACKAGES=("${BASE_PACKAGES[@]}" "${APT_PACKAGES[@]}")

cache=${XDG_CACHE_HOME:-$HOME/.cache}/flipcore
root=$cache/root-$(printf '%s\n' "$SUITE" "${PACKAGES[@]}" | sha256sum | cut -c1-16)
if [ -d "$root" ]; then echo "$root"; exit 0; fi

# The first Debian archive named in the host's apt sources (not the security one).
host_mirror() {
  local uri
  uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk 'tolower($1)=="uris:" {for (i = 2; i <= NF; i++) print $i}' |
        grep -v -i security | head -n 1 || true)
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb" {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; break}}' \
            /etc/apt/sources.list | grep -v -i security | head -n 1 || true)
  fi
  [ -n "$uri" ] || { echo "dev: no Debian archive found in the host's apt sources" >&2; exit 1; }
  echo "$uri"
}

if [ "$(id -u)" -ne 0 ]; then
  echo "dev: creating and entering the build root needs root (or a host python3.14 with" >&2
  echo "     pybind11 3, pytest, hypothesis, scikit-build-core, cmake and ninja)" >&2
  exit 1
fi
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ ! -d "$root" ]; then
  if ! command -v debootstrap >/dev/null 2>&1; then
    echo "dev: installing debootstrap" >&2
    apt-get update -qq >/dev/null && apt-get install -y -qq debootstrap >/dev/null
  fi
  rm -rf "$cache"/tmp.*
  tmp=$(mktemp -d "$cache/tmp.XXXXXX")
  echo "dev: creating the Debian $SUITE build root (once; a few minutes)" >&2
  if ! debootstrap --variant=minbase --include="$(IFS=,; echo "${BASE_PACKAGES[*]}")" \
        "$SUITE" "$tmp" "$(host_mirror)" >"$tmp.log" 2>&1; then
    echo "dev: debootstrap failed; its log: $tmp.log" >&2
    exit 1
  fi
  # apt inside the root installs the rest (the archive's release files may be past their
  # validity date; apt must still read them).
  cp /etc/resolv.conf "$tmp/etc/resolv.conf"
  if ! unshare --mount --propagation private -- bash -c '
        mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" &&
        chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
          sh -c "apt-get -o Acquire::Check-Valid-Until=false update && apt-get install -y --no-install-recommends \"\$@\" && apt-get clean" - "${@:2}"
      ' apt-in-root "$tmp" "${APT_PACKAGES[@]}" >>"$tmp.log" 2>&1; then
    echo "dev: installing packages in the root failed; its log: $tmp.log" >&2
    exit 1
  fi
  rm -f "$tmp.log"
  mv "$tmp" "$root"
  echo "dev: build root ready at $root" >&2
fi
echo "$root"
