"""tools/enter-root.sh: a host path means inside the build root what it means outside.

Each case runs in a private mount namespace of its own (unshare), where a small
root is made under tmp_path from this system's /usr and /etc, and the "host"
directories the command is given live on tmpfs mounts at /mnt and /srv that
exist only in that namespace. enter-root.sh then runs a command in that root; a
listing of the "host" side afterwards shows where its files landed.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

CHECKOUT = Path(__file__).resolve().parents[3]

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"), reason="needs root"),
    pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="runs system tools"),
]

# $1: the fake root to make; $2...: enter-root.sh's arguments after ROOT. The fake
# root's srv is an empty read-only directory, as a system directory of a real root is.
NAMESPACE = r"""
set -eu
fake=$1; shift
mkdir -p "$fake/dev" "$fake/proc" "$fake/tmp" "$fake/srv"
for dir in /usr /etc /bin /sbin /lib /lib64; do
  if [ -L "$dir" ]; then ln -s "$(readlink "$dir")" "$fake$dir"
  elif [ -d "$dir" ]; then mkdir "$fake$dir"; mount --bind "$dir" "$fake$dir"; fi
done
mount -t tmpfs host-mnt /mnt
mount -t tmpfs host-srv /srv
mkdir -p /mnt/caller /mnt/data /mnt/secret /srv/games
touch /mnt/secret/hidden
status=0
"$ENTER" "$fake" "$@" || status=$?
echo "status $status"
find /mnt /srv -type f | sort
"""

# Inside: write a relative name, files under the --ai-data directories (one not
# made yet), and report whether the unshared directory can be seen.
COMMAND = r"""
import os
open("relative.txt", "w").close()
os.makedirs("/mnt/data/new", exist_ok=True)
open("/mnt/data/new/x.bin", "w").close()
open("/srv/games/y.bin", "w").close()
print("cwd", os.getcwd())
print("secret visible", os.path.exists("/mnt/secret/hidden"))
"""


def enter(tmp_path: Path, workdir: str, *dirs: str) -> list[str]:
    done = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "--", "bash", "-c", NAMESPACE,
         "namespace", str(tmp_path / "root"), workdir, *dirs, "--",
         "python3", "-c", COMMAND],
        env={**os.environ, "ENTER": str(CHECKOUT / "tools" / "enter-root.sh"),
             "PATH": os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"},
        capture_output=True, text=True, timeout=60,
    )
    assert done.stdout, done.stderr
    return done.stdout.splitlines() + done.stderr.splitlines()


def test_the_callers_directory_and_the_named_ones_are_the_hosts(tmp_path: Path) -> None:
    # /mnt/data/new does not exist yet: its existing ancestor is shared instead; /srv
    # has no games directory in the root and cannot get one there: /srv is shared.
    lines = enter(tmp_path, "/mnt/caller", "/mnt/caller", "/mnt/data/new", "/srv/games")
    assert lines[:3] == ["cwd /mnt/caller", "secret visible False", "status 0"]
    assert sorted(lines[3:]) == [
        "/mnt/caller/relative.txt", "/mnt/data/new/x.bin", "/mnt/secret/hidden",
        "/srv/games/y.bin",
    ]
    # The root itself got nothing: no games directory in its srv, no mnt.
    root = tmp_path / "root"
    assert not any((root / "srv").iterdir())
    assert sorted(os.listdir(root)) == sorted(
        ["dev", "proc", "tmp", "srv", *(d for d in ("usr", "etc", "bin", "sbin", "lib", "lib64")
                                        if os.path.lexists(f"/{d}"))])


def test_a_directory_that_would_hide_the_roots_system_is_refused(tmp_path: Path) -> None:
    lines = enter(tmp_path, "/usr/share", "/usr/share")
    assert "status 2" in lines
    assert any("/usr/share cannot be shown inside the build root" in line for line in lines)
    assert "cwd /usr/share" not in lines
