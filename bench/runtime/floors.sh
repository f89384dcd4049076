#!/usr/bin/env bash
# The agent's pings against a floor program pinging beside it, from an existing build.
#   bench/runtime/floors.sh [BUILD_DIR] [PING_SECONDS] [IDLE_SECONDS]   (defaults: build, 60, 120)
# Needs rovuduv, local-thalon, runtime_ping_floor and runtime_ping_digest built in BUILD_DIR,
# and curl; AGENT=/path/to/rovuduv measures another agent binary; CASES picks the cases
# (default "ed25519 rsa unsigned-ed25519 unsigned-rsa idle-ed25519 idle-rsa").
#
# Each case starts one local-thalon (a fresh key of the case's type; replies signed, or with
# --unsigned none), the agent against it and the floor (runtime_ping_floor) against the same
# control plane, which gets the same replies. The floor, once a second (15 s for idle), makes
# one PUT on a kept handle with the agent's headers and, for signed replies, one detached
# verification of the reply's signature over the digest the agent computes (key imported once).
# Both run at the same time; their CPU comes from /proc/PID/task/*/schedstat (every thread),
# read at the edges of WINDOWS windows of equal length. Per window: CPU per ping of each and
# their ratio; printed: median, min and max over the windows, and the whole run's totals.
# The agent's pings are those the control plane logged less the floor's own count.
# Targets: signed ping <= 1.15x the floor, unsigned <= 1.3x; idle CPU <= 2x the floor.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
pingsecs=${2:-60}
idlesecs=${3:-120}
windows=${WINDOWS:-6}
idle_windows=${IDLE_WINDOWS:-4}
cases=${CASES:-ed25519 rsa unsigned-ed25519 unsigned-rsa idle-ed25519 idle-rsa}
source "$here/../common.sh"
agent=${AGENT:-$(find_bin rovuduv)}
thalon=$(find_bin local-thalon)
floor=$(find_bin runtime_ping_floor)
digest=$(find_bin runtime_ping_digest)
echo "agent: $agent"
echo "floor: $floor"

make_work floors
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "<KODOLOG>ok</KODOLOG>"\n' > "$work/bin/kodo"
chmod 755 "$work/bin/kodo"

cpu_ns() {
  local sum=0 t
  for t in /proc/"$1"/task/*/schedstat; do sum=$((sum + $(awk '{print $1}' "$t" 2>/dev/null || echo 0))); done
  echo "$sum"
}
pings_of() { grep -c "PUT /api/ping" "$work/$1/thalon.log" || true; }
floor_count() { od -An -t u8 -N 8 "$work/$1/count" | tr -d ' '; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
# stats: reads numbers, prints "median M (min A, max B)".
stats() {
  sort -g | awk '{v[NR] = $1} END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %.3f (min %.3f, max %.3f)", m, v[1], v[NR] }'
}

# run_case NAME INTERVAL SECONDS WINDOWS KIND(signed|unsigned) KEY(ed25519|rsa)
run_case() {
  local name=$1 interval=$2 secs=$3 nwin=$4 kind=$5 keytype=$6
  local flags=(-i "$interval")
  [[ $keytype == rsa ]] && flags+=(--rsa)
  [[ $kind == unsigned ]] && flags+=(--unsigned)
  mkdir -p "$work/$name/home"
  local port
  port=$(free_port)
  "$thalon" -p "$port" --write-identity "$work/$name/home" --host-uuid bench-host "${flags[@]}" \
    > "$work/$name/thalon.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 400); do grep -q "listening on" "$work/$name/thalon.log" 2>/dev/null && break; sleep 0.05; done
  grep -q "listening on" "$work/$name/thalon.log" || { echo "local-thalon did not start"; exit 1; }
  ( cd "$work/$name/home"
    export KESTOR_CFG_PATH="$work/$name/home" KESTOR_HOME="$work/$name/home" \
      PATH="$work/bin:/usr/bin:/bin"
    exec "$agent" launch ) > "$work/$name/agent.log" 2>&1 &
  local agent_pid=$!
  pids+=($agent_pid)
  # Connected and the case's interval adopted (the first ping is answered with it).
  for _ in $(seq 600); do (( $(pings_of "$name") >= 2 )) && break; sleep 0.05; done
  (( $(pings_of "$name") >= 2 )) || { echo "agent not pinging"; cat "$work/$name/agent.log"; exit 1; }
  local url="http://127.0.0.1:$port/api/ping"
  local floor_args=("$url" "$interval" "$work/$name/count")
  if [[ $kind == signed ]]; then
    curl -s --noproxy '*' -X PUT -H 'Content-Type: application/json' --data-binary '' "$url" \
      > "$work/$name/reply.json"
    "$digest" "$work/$name/digest" "$work/$name/sig" < "$work/$name/reply.json"
    python3 -c 'import json,sys; sys.stdout.write(json.load(open(sys.argv[1]))["verify_key"])' \
      "$work/$name/home/identity.json" > "$work/$name/key.asc"
    floor_args+=("$work/$name/key.asc" "$work/$name/digest" "$work/$name/sig")
  fi
  "$floor" "${floor_args[@]}" > "$work/$name/floor.log" 2>&1 &
  local floor_pid=$!
  pids+=($floor_pid)
  # A few turns of both before the first window: first-time allocations and faults.
  sleep $(( interval * 3 + 1 ))
  kill -0 "$floor_pid" || { echo "the floor stopped"; cat "$work/$name/floor.log"; exit 1; }
  local load0 win a0 f0 t0 fc0 a1 f1 t1 fc1
  load0=$(loadavg)
  win=$(( secs / nwin ))
  : > "$work/$name/windows"
  a0=$(cpu_ns "$agent_pid"); f0=$(cpu_ns "$floor_pid"); t0=$(pings_of "$name"); fc0=$(floor_count "$name")
  local A0=$a0 F0=$f0 T0=$t0 FC0=$fc0
  for ((w = 0; w < nwin; w++)); do
    sleep "$win"
    a1=$(cpu_ns "$agent_pid"); f1=$(cpu_ns "$floor_pid"); t1=$(pings_of "$name"); fc1=$(floor_count "$name")
    echo "$((a1 - a0)) $((f1 - f0)) $(( (t1 - t0) - (fc1 - fc0) )) $((fc1 - fc0))" >> "$work/$name/windows"
    a0=$a1 f0=$f1 t0=$t1 fc0=$fc1
  done
  local load1
  load1=$(loadavg)
  local ta=$((a1 - A0)) tf=$((f1 - F0)) pa=$(( (t1 - T0) - (fc1 - FC0) )) pf=$((fc1 - FC0))
  echo "== $name: every ${interval} s, ${nwin} windows of ${win} s; load average $load0 -> $load1"
  if [[ $name == idle* ]]; then
    # CPU as a share of one core per window (both ping every 15 s; the agent's other threads count).
    echo "  agent CPU, % of one core: $(awk -v w="$win" '{printf "%.5f\n", 100 * $1 / 1e9 / w}' "$work/$name/windows" | stats)"
    echo "  floor CPU, % of one core: $(awk -v w="$win" '{printf "%.5f\n", 100 * $2 / 1e9 / w}' "$work/$name/windows" | stats)"
    echo "  ratio agent / floor:      $(awk '$2 > 0 {printf "%.3f\n", $1 / $2}' "$work/$name/windows" | stats)"
    awk -v ta="$ta" -v tf="$tf" -v pa="$pa" -v pf="$pf" -v s="$((win * nwin))" 'BEGIN {
      printf "  whole run: agent %.3f ms (%d pings), floor %.3f ms (%d pings) in %d s = %.2fx (target <= 2x): %s\n",
        ta / 1e6, pa, tf / 1e6, pf, s, ta / tf, (ta / tf <= 2) ? "met" : "NOT met" }'
  else
    local target=1.15
    [[ $kind == unsigned ]] && target=1.3
    echo "  agent ms per ping: $(awk '$3 > 0 {printf "%.4f\n", $1 / $3 / 1e6}' "$work/$name/windows" | stats)"
    echo "  floor ms per ping: $(awk '$4 > 0 {printf "%.4f\n", $2 / $4 / 1e6}' "$work/$name/windows" | stats)"
    echo "  ratio agent / floor: $(awk '$3 > 0 && $4 > 0 && $2 > 0 {printf "%.3f\n", ($1 / $3) / ($2 / $4)}' "$work/$name/windows" | stats)"
    awk -v ta="$ta" -v tf="$tf" -v pa="$pa" -v pf="$pf" -v t="$target" 'BEGIN {
      r = (ta / pa) / (tf / pf)
      printf "  whole run: agent %.4f ms/ping (%d pings), floor %.4f ms/ping (%d pings) = %.2fx (target <= %sx): %s\n",
        ta / pa / 1e6, pa, tf / pf / 1e6, pf, r, t, (r <= t) ? "met" : "NOT met" }'
  fi
  kill "$agent_pid" "$floor_pid"; wait "$agent_pid" "$floor_pid" 2>/dev/null || true
}

for c in $cases; do
  case $c in
    ed25519) run_case "$c" 1 "$pingsecs" "$windows" signed ed25519 ;;
    rsa) run_case "$c" 1 "$pingsecs" "$windows" signed rsa ;;
    unsigned-ed25519) run_case "$c" 1 "$pingsecs" "$windows" unsigned ed25519 ;;
    unsigned-rsa) run_case "$c" 1 "$pingsecs" "$windows" unsigned rsa ;;
    idle-ed25519) run_case "$c" 15 "$idlesecs" "$idle_windows" signed ed25519 ;;
    idle-rsa) run_case "$c" 15 "$idlesecs" "$idle_windows" signed rsa ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
done
