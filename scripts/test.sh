#!/usr/bin/env bash
# Installs what is missing, builds the program and runs every test: in a plain build, in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, the threaded suites again under
# ThreadSanitizer, and the fuzz targets for a short while.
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

scripts/build.sh release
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
# The Debian package: lintian, its files, and its installation, upgrade, removal and purge in
# a throwaway Debian root (needs root; this machine is left alone).
scripts/test-package.sh

scripts/build.sh asan
(cd build-asan &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j2)

# Where threads meet: loggers, the tracer and its rotating file, process relays, the worker, the
# shared HTTP client, the CVE exporter, the event intake, thalon-lite's serialised store, and the
# service watchdog with the loops it watches, and the signature verifier the pings share.
threaded=(support_test logging_test trace_test service_test pkgtool_test jobs_test control_test cve_test events_test thalonlite_test runtime_test diag_test)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DROVUDUV_SANITIZE=thread \
  -DROVUDUV_WERROR=ON >/dev/null
cmake --build build-tsan -j2 --target "${threaded[@]}"
for t in "${threaded[@]}"; do
  bin=$(find build-tsan/tests -type f -name "$t" -perm -u+x | head -n 1)
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$bin" --gtest_brief=1
done

# The readers of outside input under libFuzzer (clang, with both sanitizers), 30 s each.
scripts/fuzz.sh 30
echo "all tests passed"
