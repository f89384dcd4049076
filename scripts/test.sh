#!/usr/bin/env bash
# Installs what is missing, builds the program and runs every test: in a plain build, in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, the threaded suites again under
# ThreadSanitizer, the Debian package, and the fuzz targets for a short while.
#
# The tests mostly wait (on sockets, timers and child processes) while the builds keep both
# processors busy, so each tree after the first is built in the background at the lowest CPU
# priority while the tests of the tree before it run: a test that wakes up gets a processor
# at once. A background build's output goes to logs/<tree>-build.log, shown when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Warnings fail the build here.
export ROVUDUV_WERROR=ON

# Tests that act as another user (nobody) need a root folder others may enter; some chroots and
# images are made with one that only root may enter.
if [ "$(id -u)" -eq 0 ] && ! setpriv --reuid=nobody --regid=nogroup --clear-groups true 2>/dev/null; then
  echo "the root folder is closed to other users; opening it (chmod o+x /) for the tests that act as nobody"
  chmod o+x /
fi

mkdir -p logs
background=
# A failure ends the script; a background build still running ends with it.
stop_tree() {
  local child
  for child in $(pgrep -P "$1" || true); do stop_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
package=
trap 'for p in $background $package; do stop_tree "$p"; done' EXIT
# Starts `name` (a log name) running the rest of the arguments in the background, niced.
build_behind() {
  local name=$1
  shift
  echo "== building $name in the background (logs/$name-build.log)"
  nice -n 19 "$@" >"logs/$name-build.log" 2>&1 &
  background=$!
}
# Waits for the background build of `name`.
build_done() {
  local status=0
  wait "$background" || status=$?
  background=
  if [ "$status" -ne 0 ]; then
    tail -n 80 "logs/$1-build.log" >&2
    echo "the $1 build failed" >&2
    exit 1
  fi
  echo "== $1 built"
}
stage() { echo "== $* ($(date -u +%H:%M:%S))"; }

# Where threads meet: loggers, the tracer and its rotating file, process relays, the worker, the
# shared HTTP client, the CVE exporter, the event intake, thalon-lite's serialised store, and the
# service watchdog with the loops it watches, and the signature verifier the pings share.
threaded=(support_test logging_test trace_test service_test pkgtool_test jobs_test control_test cve_test events_test thalonlite_test runtime_test diag_test)

stage "plain build"
scripts/build.sh release
# The Debian package: lintian, its files, and its installation, upgrade, removal and purge in
# a throwaway Debian root (needs root; this machine is left alone). Mostly downloading and
# unpacking, it runs beside the plain tests (output in logs/package.log).
deb=$(scripts/package.sh | grep '/rovuduv_[^/]*\.deb$')
echo "== checking the package in the background (logs/package.log)"
scripts/test-package.sh "$deb" >logs/package.log 2>&1 &
package=$!
build_behind asan scripts/build.sh asan

stage "plain tests"
(cd build && ctest --output-on-failure -j2)
# Tests of what file modes keep from a user skip under root, which reads and removes whatever
# it likes: as root, run those suites again as an unprivileged user, from a copy in a folder
# that user may reach.
if [ "$(id -u)" -eq 0 ]; then
  unprivileged=(identity_test)
  scratch=$(mktemp -d)
  chmod 0755 "$scratch"
  install -d -o nobody -g nogroup -m 0700 "$scratch/tmp"
  for t in "${unprivileged[@]}"; do
    install -m 0755 "$(find build/tests -type f -name "$t" -perm -u+x | head -n 1)" "$scratch/$t"
    (cd "$scratch" && setpriv --reuid=nobody --regid=nogroup --clear-groups \
      env TMPDIR="$scratch/tmp" HOME="$scratch/tmp" "./$t" --gtest_brief=1)
  done
  rm -rf "$scratch"
fi
status=0
wait "$package" || status=$?
package=
cat logs/package.log
if [ "$status" -ne 0 ]; then
  echo "the package check failed" >&2
  exit 1
fi

build_done asan
build_behind tsan scripts/build.sh tsan "${threaded[@]}"
stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
(cd build-asan &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j2)

build_done tsan
build_behind fuzz scripts/fuzz.sh --build-only
stage "threaded suites under ThreadSanitizer"
for t in "${threaded[@]}"; do
  bin=$(find build-tsan/tests -type f -name "$t" -perm -u+x | head -n 1)
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$bin" --gtest_brief=1
done

# The readers of outside input under libFuzzer (clang, with both sanitizers), 30 s each.
build_done fuzz
stage "fuzzing"
scripts/fuzz.sh 30
stage "all tests passed"
