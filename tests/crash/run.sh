#!/bin/sh
# Runs the crash and disk-fault rig (crash_rig.py) in a private network namespace, so that the
# agent's event port 127.0.0.1:3333 clashes with nothing else on the machine. Needs root.
#
#   tests/crash/run.sh --build build --kills 1000 [--seed N] [--keep]
#   tests/crash/run.sh --build build --mode faults
#   tests/crash/run.sh --build build --mode fullfs
#   tests/crash/run.sh --build build --mode soak --duration 3600   (bench/soak.sh)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${ROVUDUV_RIG_NETNS:-}" ]; then
  # Where no private network and mount namespace can be made (not root; a chroot whose root
  # is no mount point), the rig cannot run: CTest counts status 77 as skipped.
  if ! unshare -n -m -- true 2>/dev/null; then
    echo "crash rig: cannot make a private network and mount namespace here; skipped" >&2
    exit 77
  fi
  exec unshare -n -m -- env ROVUDUV_RIG_NETNS=1 "$0" "$@"
fi
ip link set lo up
# Private mounts: the fullfs mode mounts small file systems that only this run sees.
mount --make-rprivate / 2>/dev/null || true
exec python3 -u -B "$here/crash_rig.py" --source "$here/../.." "$@"
