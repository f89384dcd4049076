#!/usr/bin/env bash
# The soak: one agent, never killed, under steady load while its resident memory, open
# descriptors and threads are sampled every 10 s; at the end every job, event and CVE report
# is accounted for (tests/crash/soak_mode.py, through the crash rig's run.sh). Builds nothing.
#
#   bench/soak.sh [BUILD_DIR] [SECONDS] [crash_rig.py options...]   (defaults: build, 3600)
#
#   bench/soak.sh build                  # the hour
#   bench/soak.sh /tmp/soakbuild 300     # a short run: warm-up and windows scale with it
#   bench/soak.sh build 3600 --seed 3 --post-rate 50
#
# BUILD_DIR needs rovuduv and thalon-lite at its top (a folder holding copies of the two is
# enough, so a long run need not hold the build tree still). Needs root: run.sh makes a private
# network and mount namespace. The work folder (/tmp/rovuduv-soak-*, printed first) is kept:
# soak-samples.csv (time, rss_kib, fds, threads), soak-fds.txt (the descriptors by kind),
# agent.log, thalon.log, the store. Exit status
# 0 when the agent stayed flat and nothing was lost or done twice.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
secs=${2:-3600}
shift $(($# < 2 ? $# : 2))
for p in rovuduv thalon-lite; do
  [[ -x "$build/$p" ]] || { echo "$build/$p not found: build it first" >&2; exit 1; }
done
exec "$here/../tests/crash/run.sh" --build "$build" --mode soak --duration "$secs" "$@"
