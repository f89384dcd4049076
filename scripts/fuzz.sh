#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer included) in build-fuzz and runs each for the given number of
# seconds (default 30), two at a time (FUZZ_JOBS), on a scratch copy of its seed corpus
# (tests/fuzz/corpus/<target>): the repository's corpus never grows by itself. Fails when a
# target crashes, leaks, runs out of memory or time, or breaks one of its properties; the
# input that did it is left in build-fuzz/findings/<target>/.
# Usage: scripts/fuzz.sh [seconds [target...]]
#        scripts/fuzz.sh --build-only   (builds the targets, runs none)
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi
seconds=${1:-30}
# Seconds one input may take (FUZZ_TIMEOUT, default 10); wall-clock time, so give more when the
# targets share the processors with other work.
timeout=${FUZZ_TIMEOUT:-10}
shift || true
targets=(json_tokenizer json_reindent job_file ping_reply ping_verify stored_result identity
  signature_packet events shell_words thalon_request)
if [ $# -gt 0 ]; then targets=("$@"); fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DROVUDUV_FUZZ=ON >/dev/null
cmake --build build-fuzz -j2 --target "${targets[@]/#/fuzz_}"
if ((build_only)); then exit 0; fi

# Scratch space in memory when there is some: the targets write files (results, identities,
# thalon-lite's store) for every input.
scratch=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/tmp"
# Runs one target; its summary goes to the log's last lines.
run_one() {
  local t=$1 corpus=$scratch/$1 findings=build-fuzz/findings/$1
  mkdir -p "$corpus" "$findings"
  if [ -d "tests/fuzz/corpus/$t" ]; then cp -r "tests/fuzz/corpus/$t/." "$corpus/"; fi
  # Memory: each input may use at most 256 MiB in one allocation and the process 2 GiB
  # (the readers' costs are bounded far below). stdout is closed: thalon-lite logs there.
  if ! TMPDIR=$scratch/tmp ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build-fuzz/tests/fuzz/fuzz_$t" "$corpus" -max_total_time="$seconds" -timeout="$timeout" \
    -rss_limit_mb=2048 -malloc_limit_mb=256 -max_len=65536 -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$findings/" 2>"$scratch/$t.log"; then
    tail -n 60 "$scratch/$t.log" >&2
    echo "fuzz_$t failed; the input is in $findings/" >&2
    return 1
  fi
  # One write, so that the summaries of targets that end together do not interleave.
  local summary
  summary=$(grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)|^#[0-9]+[[:space:]]+DONE' \
    "$scratch/$t.log" || true)
  printf '== fuzz_%s ran %ss clean\n%s\n' "$t" "$seconds" "$summary"
}

# FUZZ_JOBS targets at once (default 2, the build machine's processors).
jobs=${FUZZ_JOBS:-2}
failed=0
running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
if ((failed)); then
  echo "a fuzz target failed" >&2
  exit 1
fi
echo "all fuzz targets ran clean"
