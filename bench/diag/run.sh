#!/usr/bin/env bash
# What the call tracer costs. Configures and builds two optimised trees of its own (only the two
# benchmark programs): one with trace points, one with them compiled out.
#   bench/diag/run.sh [CALLS]
# 1. Instructions (valgrind --tool=callgrind) of CALLS peekJob calls (default 10,000) on a spool
#    of one job, tracing off, in both trees.
# 2. With tracing on: lines per second through the rotating trace log against plain appends.
set -euo pipefail
cd "$(dirname "$0")/../.."
calls=${1:-10000}
for kind in on off; do
  dir=build-bench-trace-$kind
  flag=$([[ $kind == on ]] && echo ON || echo OFF)
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROVUDUV_TRACE_POINTS=$flag >/dev/null
  cmake --build "$dir" -j2 --target diag_peek_bench diag_trace_write_bench >/dev/null
done

instructions() {
  local out
  out=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file="$out" "$1" "$calls" >/dev/null 2>&1
  callgrind_annotate "$out" 2>/dev/null | grep -m1 "PROGRAM TOTALS" | awk '{gsub(",","",$1); print $1}'
  rm -f "$out"
}
on=$(instructions build-bench-trace-on/bench/diag/diag_peek_bench)
off=$(instructions build-bench-trace-off/bench/diag/diag_peek_bench)
echo "== $calls peekJob calls, tracing off (callgrind instructions, whole program)"
echo "trace points compiled in:  $on"
echo "trace points compiled out: $off"
awk -v a="$on" -v b="$off" 'BEGIN { printf "more: %.3f%%\n", (a - b) * 100 / b }'

echo "== tracing on: rotating trace log against plain appends"
build-bench-trace-on/bench/diag/diag_trace_write_bench
