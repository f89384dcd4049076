#!/usr/bin/env bash
# Configures and builds one tree, whole or only the given targets.
# Usage: scripts/build.sh [release|asan|tsan] [target...]
#   release  build/       the product as shipped (optimised, hardened), its tools and tests
#   asan     build-asan/  AddressSanitizer and UndefinedBehaviorSanitizer, built by clang
#   tsan     build-tsan/  ThreadSanitizer, built by clang
# The sanitizer trees are built by clang, whose instrumented builds take half the time of
# g++'s; the product is built by g++, as Debian builds it.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
case "$kind" in
  release) dir=build; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    dir=build-asan; args=(-DCMAKE_BUILD_TYPE=Debug -DROVUDUV_SANITIZE=address,undefined) ;;
  tsan)    dir=build-tsan; args=(-DCMAKE_BUILD_TYPE=Debug -DROVUDUV_SANITIZE=thread) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
compilers=()
if [ "$kind" != release ]; then compilers=(CC=clang CXX=clang++); fi
# ROVUDUV_WERROR=ON (set by scripts/test.sh) makes every warning an error.
env "${compilers[@]}" cmake -S . -B "$dir" "${args[@]}" \
  -DROVUDUV_WERROR="${ROVUDUV_WERROR:-OFF}" >/dev/null
targets=()
if [ $# -gt 0 ]; then targets=(--target "$@"); fi
cmake --build "$dir" -j2 "${targets[@]}"
