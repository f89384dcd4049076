#!/usr/bin/env bash
# The whole cycle on one machine: installs what is missing, builds, starts thalon-lite on
# 127.0.0.1, enrols this machine as a host, starts the agent with the demo package tool first
# on its search path, queues a demo job and shows its result. Both keep running until Ctrl-C
# (or for ROVUDUV_RUN_SECONDS seconds when that is set). ROVUDUV_LOCAL_PORT picks the port.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target rovuduv thalon-lite

port=${ROVUDUV_LOCAL_PORT:-8080}
run=$root/build/local-run
data=$run/thalon   # thalon-lite's keys, store and admin socket
home=$run/agent    # the agent's identity and folders
mkdir -p "$run" "$home"
chmod 700 "$run"
tl() { "$root/build/thalon-lite" -d "$data" "$@"; }

thalon= agent=
stop() {
  trap - EXIT INT TERM
  [ -n "$agent" ] && kill "$agent" 2>/dev/null
  [ -n "$thalon" ] && kill "$thalon" 2>/dev/null
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM

# The control plane's lines carry a "[thalon]" prefix among the agent's.
"$root/build/thalon-lite" -d "$data" serve -p "$port" -i 5 > >(sed -u 's/^/[thalon] /') 2>&1 &
thalon=$!
for _ in $(seq 100); do
  tl hosts >/dev/null 2>&1 && break
  kill -0 "$thalon" 2>/dev/null || { echo "thalon-lite did not start" >&2; exit 1; }
  sleep 0.1
done

# Enrol once; a host that this control plane does not know (or no longer knows) enrols anew.
host=$(sed -n 's/.*"host_uuid":"\([^"]*\)".*/\1/p' "$home/identity.json" 2>/dev/null || true)
if [ -z "$host" ] || ! tl hosts | grep -q "^$host .*active\$"; then
  tl enroll --out "$home"
  host=$(sed -n 's/.*"host_uuid":"\([^"]*\)".*/\1/p' "$home/identity.json")
fi

(cd "$home" && PATH="$root/examples/kodo:$PATH" KESTOR_CFG_PATH="$home" KESTOR_HOME="$home" \
  exec "$root/build/rovuduv" launch) &
agent=$!

id=$(tl job add "$host" --package demo --function hello | sed -n 's/^job \([0-9]*\) queued$/\1/p')
state=
for _ in $(seq 120); do
  state=$(tl jobs "$host" | awk -v id="$id" '$1 == id {print $5}')
  [ "$state" = done ] && break
  kill -0 "$agent" 2>/dev/null || { echo "the agent stopped" >&2; exit 1; }
  sleep 0.5
done
echo
echo "==== demo job $id: $state"
tl jobs "$host"
cat <<TEXT

thalon-lite and the agent keep running; Ctrl-C stops both. From another terminal:
  ./build/thalon-lite -d build/local-run/thalon job add $host --package demo --function uptime
  ./build/thalon-lite -d build/local-run/thalon jobs
TEXT
echo
if [ -n "${ROVUDUV_RUN_SECONDS:-}" ]; then
  sleep "$ROVUDUV_RUN_SECONDS"
else
  wait "$agent"
fi
