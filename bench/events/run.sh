#!/usr/bin/env bash
# The event intake benchmark, from an existing build; builds nothing itself.
#   bench/events/run.sh [BUILD_DIR] [SECONDS]     (defaults: build, 10; ROUNDS=3 POSTS=2000)
# Needs rovuduv and events_stub_thalon built in BUILD_DIR, wrk (Debian package wrk) and curl,
# and 127.0.0.1:3333 free (the agent's event endpoint).
#  (a) posts per second and latency through the agent, which forwards each list to the stub
#      at once, against posts straight to the same stub, in the same run; target >= 0.35.
#      Both paths are warmed up alike and measured in alternating rounds with the same wrk
#      settings, so that a change of the machine's load weighs on both; the ratio is taken
#      per round and the median round is reported;
#  (c) no loss: a fixed number of posts with the stub stopped, each 200 must leave exactly one
#      cache file; with the stub back every file must reach it and the cache must empty;
#  (b) the stub stopped: posts per second while every post is cached, until the cache holds
#      its 10,000 files (then 500 "cache full"); with the stub back the cache empties again;
#  (d) 20 posts at once against a stub that answers event lists after 8 s: each sender waits
#      for its own forward only (every post answered in about 8 s, within one client time-out);
#  (e) 600 connections at once against the same slow stub: the port serves its cap and answers
#      503 at once beyond it; no "too many open files" anywhere;
#  (f) the peak memory of the worst 16 MiB posts, each in a fresh agent (events_e2e_test,
#      built in BUILD_DIR, prints the table; the agent of (a)-(e) is stopped first).
# The agent runs with at most NOFILE descriptors (default 4096, the service's LimitNOFILE).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
secs=${2:-10}
posts=${POSTS:-2000}
rounds=${ROUNDS:-3}
source "$here/../common.sh"
agent=${AGENT:-$(find_bin rovuduv)}  # AGENT=path measures another agent binary
echo "agent: $agent"
stub=$(find_bin events_stub_thalon)
command -v wrk >/dev/null || { echo "wrk not found: apt-get install wrk" >&2; exit 1; }
if ! python3 -c 'import socket; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1",3333))' 2>/dev/null; then
  echo "127.0.0.1:3333 is in use: stop what listens there first" >&2
  exit 1
fi

make_work events-bench

stub_port=$(free_port)
mkdir -p "$work/home" "$work/bin"
printf '#!/bin/sh\necho "<KODOLOG>ok</KODOLOG>"\n' > "$work/bin/kodo"
chmod 755 "$work/bin/kodo"
cache="$work/home/data/events"

start_stub() {
  "$stub" "$stub_port" "$@" >> "$work/stub.log" 2>&1 &
  stub_pid=$!
  pids+=($stub_pid)
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$stub_port/stats" && return 0
    sleep 0.05
  done
  echo "the stub did not start" >&2; exit 1
}
stop_stub() { kill "$stub_pid"; wait "$stub_pid" 2>/dev/null || true; }
post() {
  curl -s -o /dev/null -w '%{http_code}\n' -H 'Content-Type: application/json' \
    --data-binary '[{"type":"bench","created":1}]' http://127.0.0.1:3333/
}
rate() { awk '/^Requests\/sec/ {print $2}' "$1"; }
latency() { awk '/Latency Distribution/ {on=1; next} on && /%/ {printf "%s %s  ", $1, $2} /requests in/ {on=0} END {print ""}' "$1"; }
files() { find "$cache" -maxdepth 1 -type f -name '*.ev' | wc -l; }

start_stub --write-identity "$work/home"
nofile=${NOFILE:-4096}
( cd "$work/home" && ulimit -n "$nofile" && exec env KESTOR_CFG_PATH="$work/home" \
    KESTOR_HOME="$work/home" PATH="$work/bin:/usr/bin:/bin" "$agent" launch \
    > "$work/agent.log" 2>&1 ) &
agent_pid=$!
pids+=($agent_pid)
for _ in $(seq 200); do [[ "$(post 2>/dev/null)" == 200 ]] && break; sleep 0.05; done
[[ "$(post)" == 200 ]] || { echo "the agent's endpoint did not answer"; cat "$work/agent.log"; exit 1; }

echo "load before: $(uptime)"
echo "== (a) posts through the agent against posts straight to the stub, $rounds rounds of ${secs} s each"
agent_url=http://127.0.0.1:3333/
direct_url="http://127.0.0.1:$stub_port/api/event"
measure() { wrk -t2 -c8 -d"$2" --latency -s "$here/post.lua" "$1"; }
measure "$agent_url" 2s > /dev/null   # warm-up, both paths alike
measure "$direct_url" 2s > /dev/null
for r in $(seq "$rounds"); do
  measure "$agent_url" "${secs}s" > "$work/agent.$r.txt"
  measure "$direct_url" "${secs}s" > "$work/direct.$r.txt"
  a=$(rate "$work/agent.$r.txt"); d=$(rate "$work/direct.$r.txt")
  echo "$(awk -v a="$a" -v d="$d" 'BEGIN {printf "%.4f", a / d}') $r" >> "$work/ratios"
  printf 'round %d: agent %s posts/s, direct %s posts/s, ratio %s\n' "$r" "$a" "$d" \
    "$(awk -v a="$a" -v d="$d" 'BEGIN {printf "%.2f", a / d}')"
done
# The median round by ratio (the lower middle one for an even count).
mid=$(sort -n "$work/ratios" | awk -v n="$rounds" 'NR == int((n + 1) / 2) {print $2}')
a=$(rate "$work/agent.$mid.txt"); d=$(rate "$work/direct.$mid.txt")
echo "median round ($mid):"
echo "agent:  $a posts/s  latency $(latency "$work/agent.$mid.txt")  $(grep answers "$work/agent.$mid.txt")"
echo "direct: $d posts/s  latency $(latency "$work/direct.$mid.txt")  $(grep answers "$work/direct.$mid.txt")"
awk -v a="$a" -v d="$d" 'BEGIN {r = a / d; printf "ratio agent/direct: %.2f (target >= 0.35): %s\n", r, (r >= 0.35) ? "met" : "NOT met"}'
[[ "$(files)" == 0 ]] || echo "warning: $(files) posts were cached while the stub was up"

echo "== (c) $posts posts with the stub stopped, then the stub back"
stop_stub
before=$(files)
ok=$(seq "$posts" | xargs -P4 -I{} curl -s -o /dev/null -w '%{http_code}\n' \
  -H 'Content-Type: application/json' --data-binary '[{"type":"bench","created":2}]' \
  http://127.0.0.1:3333/ | grep -c '^200$' || true)
after=$(files)
echo "answered 200: $ok; new cache files: $((after - before)): $([[ $ok == $((after - before)) && $ok == "$posts" ]] && echo exact || echo MISMATCH)"
start_stub
t0=$(date +%s)
for _ in $(seq 600); do [[ "$(files)" == 0 ]] && break; sleep 0.5; done
forwarded=$(curl -s "http://127.0.0.1:$stub_port/stats" | awk '{print $2}')
echo "cache files forwarded once the stub came back: $forwarded of $after, cache now $(files) files, after $(( $(date +%s) - t0 )) s (the loop waits 30 s after each failure): $([[ $forwarded == "$after" && $(files) == 0 ]] && echo exact || echo MISMATCH)"
echo "== (b) stub stopped: every post is cached (until the cache holds its 10,000 files), ${secs} s"
stop_stub
wrk -t2 -c8 -d"${secs}s" --latency -s "$here/post.lua" http://127.0.0.1:3333/ > "$work/cached.txt"
echo "cached: $(rate "$work/cached.txt") posts/s  latency $(latency "$work/cached.txt")  $(grep answers "$work/cached.txt")"
echo "files in the cache: $(files) (wrk counts only answers it read; up to 8 more were in flight)"
echo "one more post: $(curl -s -w ' (%{http_code})' --data-binary '[]' http://127.0.0.1:3333/)"
start_stub
for _ in $(seq 600); do [[ "$(files)" == 0 ]] && break; sleep 0.5; done
echo "cache emptied once the stub came back: $(files) files left"

echo "== (d) 20 posts at once, the stub answering event lists after 8 s"
stop_stub
start_stub --event-delay 8
seq 20 | xargs -P20 -I{} curl -s -o /dev/null -w '%{http_code} %{time_total}\n' \
  -H 'Content-Type: application/json' --data-binary '[{"type":"bench","created":4}]' \
  http://127.0.0.1:3333/ > "$work/slow.txt"
awk '{n[$1]++; if ($2 > max) max = $2; if (min == "" || $2 < min) min = $2}
     END {for (s in n) printf "status %s: %d  ", s, n[s]; printf "seconds: min %.1f, max %.1f\n", min, max}' \
  "$work/slow.txt"

echo "== (e) 600 connections at once, the same slow stub (agent limit: $nofile descriptors)"
python3 "$here/connections.py" 600
echo "agent descriptors open after: $(ls /proc/$agent_pid/fd 2>/dev/null | wc -l)"
echo "refusal lines in the agent log: $(grep -c 'event port busy' "$work/agent.log" || true)"
echo "\"too many open files\" anywhere: $(cat "$work/agent.log" "$work/stub.log" | grep -ci 'too many open files' || true)"
stop_stub
start_stub

echo "== (f) peak memory of the worst 16 MiB posts, each in a fresh agent"
kill "$agent_pid"; wait "$agent_pid" 2>/dev/null || true
if e2e=$(find_bin events_e2e_test 2>/dev/null); then
  "$e2e" --gtest_filter='EventPortMemory.*' | sed -n '/^shape |/,/^\[/p' | grep -v '^\['
else
  echo "events_e2e_test not built: skipped"
fi
echo "load after: $(uptime)"
