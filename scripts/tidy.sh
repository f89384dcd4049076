#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the sources of the program and its tools
# (src/ and tools/), two files at a time, with the ASan+UBSan tree's compile commands (clang's
# own view of the flags); fails on any finding. Builds that tree's configuration when it is
# missing (configuring only: the checks read the sources, not the objects).
# Usage: scripts/tidy.sh [file...]   (default: every .cpp under src/ and tools/)
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v run-clang-tidy >/dev/null; then
  echo "run-clang-tidy not found: scripts/install-deps.sh installs clang-tidy" >&2
  exit 1
fi
if [ ! -f build-asan/compile_commands.json ]; then
  CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug \
    -DROVUDUV_SANITIZE=address,undefined >/dev/null
fi
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(find src tools -name '*.cpp' | sort)
fi
# The file names are matched as regular expressions against the compile commands.
patterns=()
for f in "${files[@]}"; do patterns+=("$(realpath "$f" | sed 's/[.+]/\\&/g')\$"); done
run-clang-tidy -quiet -j 2 -p build-asan "${patterns[@]}"
