#!/usr/bin/env bash
# The agent's event port against a forwarder floor, from an existing build.
#   bench/events/floor.sh [BUILD_DIR] [SECONDS] [ROUNDS]    (defaults: build, 10, 5)
# Needs rovuduv, events_stub_thalon and events_forward_floor built in BUILD_DIR, wrk and curl,
# and 127.0.0.1:3333 free (the agent's event endpoint); AGENT=path measures another agent.
# The agent and events_forward_floor (the same server library with the agent's settings,
# forwarding each post on its connection's thread with libcurl on a kept handle, nothing else)
# forward to the same events_stub_thalon. The same wrk load (2 threads, 8 keep-alive
# connections, post.lua) goes to each in alternating rounds; per round: posts per second of
# each, their ratio, and the CPU per post of each process (/proc/PID/stat, every thread).
# Printed: median, min and max over the rounds. Target: agent >= 0.85x the floor.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
secs=${2:-10}
rounds=${3:-5}
source "$here/../common.sh"
agent=${AGENT:-$(find_bin rovuduv)}
stub=$(find_bin events_stub_thalon)
floor=$(find_bin events_forward_floor)
echo "agent: $agent"
command -v wrk > /dev/null || { echo "wrk not found: apt-get install wrk" >&2; exit 1; }

make_work events-floor
# CPU time of PID in nanoseconds, threads that have ended included (each connection has a
# thread of its own, gone when it closes: /proc/PID/task would lose them): utime + stime.
tick=$(getconf CLK_TCK)
cpu_ns() { awk -v t="$tick" '{sub(/.*\) /, ""); printf "%.0f\n", ($12 + $13) * 1e9 / t}' "/proc/$1/stat"; }
stats() {
  sort -g | awk '{v[NR] = $1} END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %.3f (min %.3f, max %.3f)", m, v[1], v[NR] }'
}
rate() { awk '/^Requests\/sec/ {print $2}' "$1"; }
answered() { awk '/^answers:/ {print $3}' "$1" | tr -d ,; }

stub_port=$(free_port)
floor_port=$(free_port)
mkdir -p "$work/home" "$work/bin"
printf '#!/bin/sh\necho "<KODOLOG>ok</KODOLOG>"\n' > "$work/bin/kodo"
chmod 755 "$work/bin/kodo"
"$stub" "$stub_port" --write-identity "$work/home" > "$work/stub.log" 2>&1 &
stub_pid=$!
pids+=($stub_pid)
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$stub_port/stats" && break; sleep 0.05; done
( cd "$work/home" && exec env KESTOR_CFG_PATH="$work/home" KESTOR_HOME="$work/home" \
    PATH="$work/bin:/usr/bin:/bin" "$agent" launch > "$work/agent.log" 2>&1 ) &
agent_pid=$!
pids+=($agent_pid)
"$floor" "$floor_port" "http://127.0.0.1:$stub_port/api/event" > "$work/floor.log" 2>&1 &
floor_pid=$!
pids+=($floor_pid)
post() { curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
  --data-binary '[{"type":"bench","created":1}]' "$1"; }
for _ in $(seq 400); do [[ "$(post http://127.0.0.1:3333/ 2>/dev/null)" == 200 ]] && break; sleep 0.05; done
[[ "$(post http://127.0.0.1:3333/)" == 200 ]] || { echo "the agent's port did not answer"; cat "$work/agent.log"; exit 1; }
[[ "$(post "http://127.0.0.1:$floor_port/")" == 200 ]] || { echo "the floor did not answer"; exit 1; }

measure() { wrk -t2 -c8 -d"$2" --latency -s "$here/post.lua" "$1"; }
agent_url=http://127.0.0.1:3333/
floor_url="http://127.0.0.1:$floor_port/"
load0=$(cut -d' ' -f1-3 /proc/loadavg)
measure "$agent_url" 2s > /dev/null   # warm-up, both alike
measure "$floor_url" 2s > /dev/null
: > "$work/rounds"
for r in $(seq "$rounds"); do
  # Which goes first alternates too.
  order=(agent floor)
  (( r % 2 == 0 )) && order=(floor agent)
  for who in "${order[@]}"; do
    if [[ $who == agent ]]; then url=$agent_url pid=$agent_pid; else url=$floor_url pid=$floor_pid; fi
    c0=$(cpu_ns "$pid"); s0=$(cpu_ns "$stub_pid")
    measure "$url" "${secs}s" > "$work/$who.$r.txt"
    c1=$(cpu_ns "$pid"); s1=$(cpu_ns "$stub_pid")
    echo "$((c1 - c0)) $((s1 - s0))" > "$work/$who.$r.cpu"
  done
  a=$(rate "$work/agent.$r.txt"); f=$(rate "$work/floor.$r.txt")
  na=$(answered "$work/agent.$r.txt"); nf=$(answered "$work/floor.$r.txt")
  read -r ca sa < "$work/agent.$r.cpu"; read -r cf sf < "$work/floor.$r.cpu"
  echo "$a $f $ca $na $cf $nf $sa $sf" >> "$work/rounds"
  awk -v a="$a" -v f="$f" -v ca="$ca" -v na="$na" -v cf="$cf" -v nf="$nf" -v r="$r" -v l="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
    printf "round %d: agent %.0f posts/s (%.1f us CPU/post), floor %.0f posts/s (%.1f us CPU/post), ratio %.3f; load %s\n",
      r, a, ca / na / 1e3, f, cf / nf / 1e3, a / f, l }'
done
load1=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== $rounds rounds of ${secs} s each, wrk -t2 -c8; load average $load0 -> $load1"
echo "agent posts/s:        $(awk '{print $1}' "$work/rounds" | stats)"
echo "floor posts/s:        $(awk '{print $2}' "$work/rounds" | stats)"
echo "ratio agent / floor:  $(awk '{printf "%.4f\n", $1 / $2}' "$work/rounds" | stats) (target >= 0.85)"
echo "agent us CPU/post:    $(awk '{printf "%.2f\n", $3 / $4 / 1e3}' "$work/rounds" | stats)"
echo "floor us CPU/post:    $(awk '{printf "%.2f\n", $5 / $6 / 1e3}' "$work/rounds" | stats)"
echo "stub us CPU/post (agent rounds / floor rounds): $(awk '{printf "%.2f\n", $7 / $4 / 1e3}' "$work/rounds" | stats) / $(awk '{printf "%.2f\n", $8 / $6 / 1e3}' "$work/rounds" | stats)"
awk '{printf "%.4f\n", $1 / $2}' "$work/rounds" | sort -g | awk '{v[NR]=$1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "median ratio %.2f: %s\n", m, (m >= 0.85) ? "met" : "NOT met"}'
echo "agent log lines: $(wc -l < "$work/agent.log"); cache files: $(find "$work/home/data/events" -maxdepth 1 -type f -name '*.ev' 2>/dev/null | wc -l)"
