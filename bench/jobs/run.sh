#!/usr/bin/env bash
# Runs the job worker benchmark from an existing build; builds nothing itself.
#   bench/jobs/run.sh [BUILD_DIR] [MB]    (default: build, 1000)
# Needs the target jobs_worker_bench built in BUILD_DIR (bench/ added to the top-level CMake).
# Peak memory is measured from outside the process with /usr/bin/time (Debian package "time"):
# the same program with a tool that prints nothing gives the idle figure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
mb=${2:-1000}
bin=$(find "$build" -type f -name jobs_worker_bench -perm -u+x | head -n1)
if [[ -z "$bin" ]]; then
  echo "jobs_worker_bench not found under $build: build the target first" >&2
  exit 1
fi
peak_kb() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'; }

echo "== no-op tool, jobs back to back"
"$bin" rate "${JOBS:-300}" 2>&1 >/dev/null
idle=$(peak_kb "$bin" output 0)
echo "== peak resident memory, from outside (idle: tool printing nothing, ${idle} kB)"
for mode in output output1; do
  kb=$(peak_kb "$bin" "$mode" "$mb")
  what=$([[ $mode == output ]] && echo "in lines" || echo "on one line")
  echo "tool printing ${mb} MB ${what}: peak ${kb} kB, $(( (kb - idle) / 1024 )) MB above idle"
done
