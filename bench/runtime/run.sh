#!/usr/bin/env bash
# The agent runtime's benchmarks, from an existing build; builds nothing itself.
#   bench/runtime/run.sh [BUILD_DIR] [IDLE_SECONDS] [PING_SECONDS]    (defaults: build, 60, 60)
# PARTS=ad (say) runs only those parts; (b) and (c) run together.
# Needs rovuduv, local-thalon, runtime_verify_bench and runtime_floor_bench built in BUILD_DIR;
# AGENT=/path/to/rovuduv measures another agent binary with the same tools.
#  (a) signature verifications per second, in-process (key read once) against gpgv per run;
#  (c) time from the agent's launch to the moment the control plane received its first ping,
#      against the same for a curl process's one request (median of 5 each). Both are started
#      the same way (a subshell writes the wall clock, then execs the program) and both end at
#      the receive time local-thalon logs for the request (--stamps), so neither side's figure
#      carries a polling step or the cost of reading its exit;
#  (b) resident memory (Rss, Private_Dirty from /proc/PID/smaps_rollup) and CPU of the idle,
#      connected agent (15 s ping interval) against a floor process that only links and
#      initialises libcurl and librnp; targets as ratios to the floor: Rss <= 1.1x,
#      Private_Dirty < 1.25x, CPU < 0.05% of one core;
#  (d) the agent's own CPU per ping while it pings once a second (the shortest interval it
#      takes), read from /proc/PID/schedstat over PING_SECONDS, with replies signed with
#      Ed25519 and with replies that carry no signature; beside it, the CPU per wake-up of a
#      process that only sleeps a second at a time (runtime_floor_bench wake), as the part of
#      each ping that the machine, not the agent, sets.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
idle=${2:-60}
pingsecs=${3:-60}
parts=${PARTS:-abcd}
source "$here/../common.sh"
agent=${AGENT:-$(find_bin rovuduv)}
echo "agent: $agent"
thalon=$(find_bin local-thalon)
verify=$(find_bin runtime_verify_bench)
floor=$(find_bin runtime_floor_bench)
command -v curl > /dev/null || { echo "curl is needed for (c)" >&2; exit 1; }

# A binary linked moments ago has pages not yet written back, which smaps counts as the
# process's Private_Dirty: written out first so (b) measures the program, not the page cache.
sync "$agent" "$floor"

make_work runtime-bench

if [[ $parts == *a* ]]; then
  echo "== (a) verifications per second"
  "$verify" 3 300
fi

mkdir -p "$work/bin"
printf '#!/bin/sh\necho "<KODOLOG>ok</KODOLOG>"\n' > "$work/bin/kodo"
chmod 755 "$work/bin/kodo"

# start_thalon NAME [local-thalon flags...]: a control plane with its own agent home
# $work/NAME/home; sets thalon_port.
start_thalon() {
  local name=$1
  shift
  mkdir -p "$work/$name/home"
  thalon_port=$(free_port)
  "$thalon" -p "$thalon_port" --write-identity "$work/$name/home" --host-uuid bench-host "$@" \
    > "$work/$name/thalon.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    grep -q "listening on" "$work/$name/thalon.log" 2>/dev/null && break
    sleep 0.05
  done
}
# start_agent NAME [STAMP_FILE]: the agent against the control plane of NAME; sets agent_pid.
# With STAMP_FILE, the wall clock (microseconds) just before the agent's exec is written there.
start_agent() {
  local name=$1 stamp=${2:-/dev/null}
  ( cd "$work/$name/home"
    export KESTOR_CFG_PATH="$work/$name/home" KESTOR_HOME="$work/$name/home" \
      PATH="$work/bin:/usr/bin:/bin"
    echo "${EPOCHREALTIME/[.,]/}" > "$stamp"
    exec "$agent" launch ) > "$work/$name/agent.log" 2>&1 &
  agent_pid=$!
  pids+=($agent_pid)
}
pings_of() { grep -c "PUT /api/ping" "$work/$1/thalon.log" || true; }
# wait_pings NAME COUNT TRIES: waits (10 ms steps) until NAME's control plane has logged COUNT pings.
wait_pings() {
  local i
  for ((i = 0; i < $3; i++)); do (( $(pings_of "$1") >= $2 )) && return 0; sleep 0.01; done
  return 1
}
# launch_to_ping NAME N: milliseconds (one decimal) from the launch stamp of NAME to the time
# its control plane received ping number N.
launch_to_ping() {
  local recv
  recv=$(grep "PUT /api/ping" "$work/$1/thalon.log" | sed -n "$2p" | sed 's/.*received_ns=//')
  awk -v l="$(cat "$work/$1/launch_us")" -v r="$recv" 'BEGIN { printf "%.1f\n", (r / 1000 - l) / 1000 }'
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# nanoseconds PID has run on a CPU, all its threads together
cpu_ns() {
  local sum=0 t
  for t in /proc/"$1"/task/*/schedstat; do sum=$((sum + $(awk '{print $1}' "$t"))); done
  echo "$sum"
}
rollup() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/smaps_rollup"; }

if [[ $parts == *[bc]* ]]; then
echo "== (c) launch to first ping received, 5 runs each"
start_thalon idle --stamps
idle_port=$thalon_port
agent_ms=()
for run in 1 2 3 4 5; do
  before=$(pings_of idle)
  start_agent idle "$work/idle/launch_us"
  wait_pings idle $((before + 1)) 2000 || { echo "no ping arrived"; cat "$work/idle/agent.log"; exit 1; }
  agent_ms+=($(launch_to_ping idle $((before + 1))))
  # The last run's agent stays for (b).
  if (( run < 5 )); then kill "$agent_pid"; wait "$agent_pid" 2>/dev/null || true; fi
done
curl_ms=()
for _ in 1 2 3 4 5; do
  before=$(pings_of idle)
  ( echo "${EPOCHREALTIME/[.,]/}" > "$work/idle/launch_us"
    exec curl -s -o /dev/null --noproxy '*' -X PUT -H 'Content-Type: application/json' \
      --data-binary '' "http://127.0.0.1:$idle_port/api/ping" )
  wait_pings idle $((before + 1)) 500 || { echo "curl's request did not arrive"; exit 1; }
  curl_ms+=($(launch_to_ping idle $((before + 1))))
done
# compare AGENT_TEXT CURL_TEXT RATIO_TEXT: prints both series of agent_v and curl_v, their
# medians and the ratio of the medians.
compare() {
  local a c
  a=$(printf '%s\n' "${agent_v[@]}" | median)
  c=$(printf '%s\n' "${curl_v[@]}" | median)
  echo "agent: $1 ${agent_v[*]} ms, median $a ms"
  echo "curl:  $2 ${curl_v[*]} ms, median $c ms"
  awk -v a="$a" -v c="$c" -v t="$3" 'BEGIN { printf "%s: %.2fx\n", t, (c > 0 ? a / c : 0) }'
}
agent_v=("${agent_ms[@]}") curl_v=("${curl_ms[@]}")
compare "launch to first ping received" "launch to its request received" \
  "ratio agent / curl (target <= 3.5x)"
# The same start-ups by the CPU they take, every process counted (the agent's sudo child too):
# unlike the wall clock, this hardly moves with the machine's load. Needs perf (linux-perf).
if command -v perf > /dev/null && perf stat -e task-clock true > /dev/null 2>&1; then
  kill "$agent_pid"; wait "$agent_pid" 2>/dev/null || true
  task_ms() { awk -F, '$3 == "task-clock" {printf "%.1f\n", $1}' "$1"; }
  agent_cpu=()
  for _ in 1 2 3 4 5; do
    before=$(pings_of idle)
    ( cd "$work/idle/home"
      export KESTOR_CFG_PATH="$work/idle/home" KESTOR_HOME="$work/idle/home" \
        PATH="$work/bin:/usr/bin:/bin"
      exec perf stat -x, -e task-clock -o "$work/idle/cpu.txt" -- "$agent" launch ) \
      > "$work/idle/agent.log" 2>&1 &
    perf_pid=$!
    pids+=($perf_pid)
    wait_pings idle $((before + 1)) 2000 || { echo "no ping arrived"; exit 1; }
    # Stopped at its first ping (it then sleeps 15 s): perf reports when the agent ends.
    pkill -TERM -P "$perf_pid" || true
    wait "$perf_pid" 2>/dev/null || true
    agent_cpu+=($(task_ms "$work/idle/cpu.txt"))
  done
  curl_cpu=()
  for _ in 1 2 3 4 5; do
    perf stat -x, -e task-clock -o "$work/idle/cpu.txt" -- curl -s -o /dev/null --noproxy '*' \
      -X PUT -H 'Content-Type: application/json' --data-binary '' \
      "http://127.0.0.1:$idle_port/api/ping"
    curl_cpu+=($(task_ms "$work/idle/cpu.txt"))
  done
  agent_v=("${agent_cpu[@]}") curl_v=("${curl_cpu[@]}")
  compare "CPU from launch to first ping" "CPU of the whole run" "ratio agent / curl by CPU"
  # (b) wants a connected agent.
  start_agent idle
  wait_pings idle $(( $(pings_of idle) + 1 )) 2000 || { echo "no ping arrived"; exit 1; }
fi

echo "== (b) idle and connected for ${idle} s"
"$floor" > "$work/floor.log" &
floor_pid=$!
pids+=($floor_pid)
sleep 1
a0=$(cpu_ns "$agent_pid"); f0=$(cpu_ns "$floor_pid")
sleep "$idle"
a1=$(cpu_ns "$agent_pid"); f1=$(cpu_ns "$floor_pid")
pings=$(pings_of idle)
a_rss=$(rollup "$agent_pid" Rss); f_rss=$(rollup "$floor_pid" Rss)
a_pd=$(rollup "$agent_pid" Private_Dirty); f_pd=$(rollup "$floor_pid" Private_Dirty)
awk -v ar="$a_rss" -v fr="$f_rss" -v ap="$a_pd" -v fp="$f_pd" -v at=$((a1 - a0)) -v ft=$((f1 - f0)) \
    -v s="$idle" -v pings="$pings" 'BEGIN {
  printf "%-22s %10s %10s %8s\n", "", "agent", "floor", "ratio"
  printf "%-22s %7d kB %7d kB %7.2fx  (target <= 1.10x)\n", "Rss", ar, fr, ar / fr
  printf "%-22s %7d kB %7d kB %7.2fx  (target < 1.25x)\n", "Private_Dirty", ap, fp, ap / fp
  printf "%-22s %9.3f%% %9.3f%%           (target < 0.05%% of one core)\n", "CPU over " s " s",
         100 * at / 1e9 / s, 100 * ft / 1e9 / s
  printf "pings answered in all: %d\n", pings
}'
kill "$agent_pid"; wait "$agent_pid" 2>/dev/null || true
fi

# measure_pings NAME TARGET_MS [local-thalon flags...]
measure_pings() {
  local name=$1 target=$2
  shift 2
  start_thalon "$name" -i 1 "$@"
  start_agent "$name"
  # Connected, the 1 s interval adopted, and a few turns for the first-time allocations.
  for _ in $(seq 600); do (( $(pings_of "$name") >= 5 )) && break; sleep 0.05; done
  (( $(pings_of "$name") >= 5 )) || { echo "agent not pinging"; cat "$work/$name/agent.log"; exit 1; }
  # Beside it, a process that only wakes once a second: the same machine's cost of a wake-up.
  "$floor" wake > /dev/null &
  local waker=$!
  pids+=($waker)
  sleep 0.2
  local c0 p0 c1 p1 w0 w1
  c0=$(cpu_ns "$agent_pid"); p0=$(pings_of "$name"); w0=$(cpu_ns "$waker")
  sleep "$pingsecs"
  c1=$(cpu_ns "$agent_pid"); p1=$(pings_of "$name"); w1=$(cpu_ns "$waker")
  local rss pd
  rss=$(rollup "$agent_pid" Rss); pd=$(rollup "$agent_pid" Private_Dirty)
  awk -v c=$((c1 - c0)) -v p=$((p1 - p0)) -v t="$target" -v n="$name" -v s="$pingsecs" \
      -v rss="$rss" -v pd="$pd" -v w=$((w1 - w0)) 'BEGIN {
    printf "%-9s %3d pings in %d s: %.3f ms of CPU per ping (target < %s ms); Rss %d kB, Private_Dirty %d kB\n",
           n, p, s, (p > 0 ? c / p / 1e6 : 0), t, rss, pd
    printf "%-9s a process that only wakes once a second, same time: %.3f ms of CPU per wake\n",
           "", w / s / 1e6 }'
  kill "$agent_pid" "$waker"; wait "$agent_pid" "$waker" 2>/dev/null || true
}

if [[ $parts == *d* ]]; then
  echo "== (d) CPU per ping, one ping a second for ${pingsecs} s"
  measure_pings signed 0.5
  measure_pings unsigned 0.35 --unsigned
fi
