#!/usr/bin/env bash
# Runs the job worker benchmark from an existing build; builds nothing itself.
#   bench/jobs/run.sh [BUILD_DIR]     (default: build)
# Needs the target jobs_worker_bench built in BUILD_DIR (bench/ added to the top-level CMake).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
bin=$(find "$build" -type f -name jobs_worker_bench -perm -u+x | head -n1)
if [[ -z "$bin" ]]; then
  echo "jobs_worker_bench not found under $build: build the target first" >&2
  exit 1
fi
echo "== no-op tool, jobs back to back"
"$bin" rate "${JOBS:-300}" 2>&1 >/dev/null
echo "== tool printing 100 MB in lines (peak memory by /usr/bin/time -v)"
/usr/bin/time -v "$bin" output 100 2>&1 >/dev/null | grep -E "^output|Maximum resident|Elapsed"
echo "== tool printing 100 MB on one line"
/usr/bin/time -v "$bin" output1 100 2>&1 >/dev/null | grep -E "^output|Maximum resident|Elapsed"
