#!/usr/bin/env bash
# The agent runtime's benchmarks, from an existing build; builds nothing itself.
#   bench/runtime/run.sh [BUILD_DIR] [IDLE_SECONDS]     (defaults: build, 60)
# Needs rovuduv, local-thalon, runtime_verify_bench and runtime_floor_bench built in BUILD_DIR.
#  (a) signature verifications per second, in-process (key read once) against gpgv per run;
#  (b) resident memory (Rss, Private_Dirty from /proc/PID/smaps_rollup) and CPU of the idle,
#      connected agent against a floor process that only links and initialises libcurl and
#      librnp; targets as ratios to the floor: Rss < 1.1x, Private_Dirty < 1.25x, CPU < 0.1%;
#  (c) time from the agent's start to its first ping.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
idle=${2:-60}
find_bin() {
  local b
  b=$(find "$build" -type f -name "$1" -perm -u+x | head -n1)
  [[ -n "$b" ]] || { echo "$1 not found under $build: build it first" >&2; exit 1; }
  echo "$b"
}
agent=$(find_bin rovuduv)
thalon=$(find_bin local-thalon)
verify=$(find_bin runtime_verify_bench)
floor=$(find_bin runtime_floor_bench)

# A binary linked moments ago has pages not yet written back, which smaps counts as the
# process's Private_Dirty: written out first so (b) measures the program, not the page cache.
sync "$agent" "$floor"

work=$(mktemp -d /tmp/rovuduv-runtime-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "== (a) verifications per second"
"$verify" 3 300

# A free loopback port for the control plane.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/home" "$work/bin"
printf '#!/bin/sh\necho "<KODOLOG>ok</KODOLOG>"\n' > "$work/bin/kodo"
chmod 755 "$work/bin/kodo"
"$thalon" -p "$port" --write-identity "$work/home" --host-uuid bench-host > "$work/thalon.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q "listening on" "$work/thalon.log" 2>/dev/null && break; sleep 0.05; done

# ticks of user+system time of PID
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rollup() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/smaps_rollup"; }

echo "== (c) start to first ping"
start_ns=$(date +%s%N)
( cd "$work/home" && exec env KESTOR_CFG_PATH="$work/home" KESTOR_HOME="$work/home" \
    PATH="$work/bin:/usr/bin:/bin" "$agent" launch > "$work/agent.log" 2>&1 ) &
agent_pid=$!
pids+=($agent_pid)
first_ns=""
for _ in $(seq 4000); do
  if grep -q "PUT /api/ping" "$work/thalon.log"; then first_ns=$(date +%s%N); break; fi
  sleep 0.002
done
[[ -n "$first_ns" ]] || { echo "no ping arrived"; cat "$work/agent.log"; exit 1; }
echo "first ping after $(( (first_ns - start_ns) / 1000000 )) ms (polling resolution ~5 ms)"

echo "== (b) idle and connected for ${idle} s"
"$floor" > "$work/floor.log" &
floor_pid=$!
pids+=($floor_pid)
sleep 1
hz=$(getconf CLK_TCK)
a0=$(cpu_ticks "$agent_pid"); f0=$(cpu_ticks "$floor_pid")
sleep "$idle"
a1=$(cpu_ticks "$agent_pid"); f1=$(cpu_ticks "$floor_pid")
pings=$(grep -c "PUT /api/ping" "$work/thalon.log" || true)
a_rss=$(rollup "$agent_pid" Rss); f_rss=$(rollup "$floor_pid" Rss)
a_pd=$(rollup "$agent_pid" Private_Dirty); f_pd=$(rollup "$floor_pid" Private_Dirty)
awk -v ar="$a_rss" -v fr="$f_rss" -v ap="$a_pd" -v fp="$f_pd" -v at=$((a1 - a0)) -v ft=$((f1 - f0)) \
    -v hz="$hz" -v s="$idle" -v pings="$pings" 'BEGIN {
  printf "%-22s %10s %10s %8s\n", "", "agent", "floor", "ratio"
  printf "%-22s %7d kB %7d kB %7.2fx  (target < 1.10x)\n", "Rss", ar, fr, ar / fr
  printf "%-22s %7d kB %7d kB %7.2fx  (target < 1.25x)\n", "Private_Dirty", ap, fp, ap / fp
  printf "%-22s %9.3f%% %9.3f%%           (target < 0.1%% of one core)\n", "CPU over " s " s",
         100 * at / hz / s, 100 * ft / hz / s
  printf "pings answered during the run: %d\n", pings
}'
