#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent's main cycle against the local control
# plane on 127.0.0.1: the agent reports the device information, pings, verifies and runs one
# signed demo job through a stand-in package tool, and returns its result with the next ping.
# The agent runs until Ctrl-C (or for ROVUDUV_RUN_SECONDS seconds when that is set).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release

port=${ROVUDUV_LOCAL_PORT:-8080}
run=$PWD/build/local-run
mkdir -p "$run"
chmod 700 "$run"

# The control plane's own lines (each request, and each job result it receives) are shown
# with a "[thalon]" prefix among the agent's lines.
./build/local-thalon -p "$port" -i 15 --demo-job demo:hello \
  --key "$run/thalon.key" --write-identity "$run" > >(sed -u 's/^/[thalon] /') 2>&1 &
thalon=$!
trap 'kill "$thalon" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  kill -0 "$thalon" 2>/dev/null || { echo "the local control plane did not start" >&2; exit 1; }
  sleep 0.1
done
echo "local control plane on http://127.0.0.1:$port"

# The stand-in package tool comes first on the search path.
export PATH="$PWD/tools/kodo:$PATH"
export KESTOR_CFG_PATH="$run" KESTOR_HOME="$run"
cd "$run"
if [ -n "${ROVUDUV_RUN_SECONDS:-}" ]; then
  timeout --signal=TERM "$ROVUDUV_RUN_SECONDS" "$OLDPWD/build/rovuduv" launch || [ $? -eq 124 ]
else
  "$OLDPWD/build/rovuduv" launch
fi
