#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh [release|asan|tsan]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) dir=build; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    dir=build-asan; args=(-DCMAKE_BUILD_TYPE=Debug -DROVUDUV_SANITIZE=address,undefined) ;;
  tsan)    dir=build-tsan; args=(-DCMAKE_BUILD_TYPE=Debug -DROVUDUV_SANITIZE=thread) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
# ROVUDUV_WERROR=ON (set by scripts/test.sh) makes every warning an error.
cmake -S . -B "$dir" "${args[@]}" -DROVUDUV_WERROR="${ROVUDUV_WERROR:-OFF}" >/dev/null
cmake --build "$dir" -j2
