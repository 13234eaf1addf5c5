#!/usr/bin/env bash
# enter-root.sh ROOT WORKDIR DIR... -- COMMAND...
# Runs COMMAND inside the cached build root ROOT, in the host directory WORKDIR.
# ./dev starts it under `unshare --mount --propagation private`, so every mount
# made here lives and dies with that private namespace. A tmpfs holds the root's
# system directories bound read-only, so the cached root is never written; the
# host's /dev and /tmp, and each DIR (the checkout, the data directory, the
# caller's directory, those of --ai-data files), appear at their host paths, so
# that a path means inside what it means on the host.
set -euo pipefail
root=$1 workdir=$2; shift 2
dirs=()
while [ "$1" != -- ]; do dirs+=("$1"); shift; done
shift

stage=$root.stage
mkdir -p "$stage"
mount -t tmpfs -o mode=755 flipcore-stage "$stage"
for entry in "$root"/*; do
  name=${entry##*/}
  if [ -L "$entry" ]; then
    ln -s "$(readlink "$entry")" "$stage/$name"
  elif [ -d "$entry" ]; then
    mkdir "$stage/$name"
    case $name in
      dev|proc|sys|tmp|run|home|root|mnt|media) ;;
      *) mount --bind "$entry" "$stage/$name"
         mount -o remount,bind,ro "$stage/$name" ;;
    esac
  fi
done
mount --rbind /dev "$stage/dev"
mount -t proc proc "$stage/proc"
mount --rbind /tmp "$stage/tmp"
mkdir -p "$stage$HOME" 2>/dev/null || true

# Binds the host directory $1 (or, when it does not exist yet, its deepest existing
# ancestor) at its own path. Where that path cannot be made in the stage (inside the
# root's read-only directories), the deepest ancestor that the stage has is bound.
reach() {
  local dir=$1
  while [ -n "$dir" ] && [ ! -d "$dir" ]; do dir=${dir%/*}; done
  case $dir/ in /tmp/*|/dev/*|/proc/*) return 0 ;; esac
  until [ -z "$dir" ] || mkdir -p "$stage$dir" 2>/dev/null; do
    dir=${dir%/*}
  done
  case ${dir:-/} in
    /|/usr|/usr/*|/etc|/etc/*|/bin|/bin/*|/sbin|/sbin/*|/lib*|/var)
      echo "dev: $1 cannot be shown inside the build root: it would hide the root's ${dir:-/}" >&2
      exit 2 ;;
  esac
  mount --bind "$dir" "$stage$dir"
}
for dir in "${dirs[@]}"; do reach "$dir"; done

# Only what the commands need crosses over: the terminal, CI and the project's settings.
keep=(HOME="$HOME" PATH=/usr/local/bin:/usr/bin:/bin TERM="${TERM:-dumb}" LANG=C.UTF-8
      FLIPCORE_IN_ROOT=1)
for name in $(compgen -e); do
  case $name in CI|XDG_DATA_HOME|FLIPCORE_*) keep+=("$name=${!name}") ;; esac
done
exec chroot "$stage" /usr/bin/env -i --chdir="$workdir" "${keep[@]}" "$@"
