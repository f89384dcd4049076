#!/usr/bin/env bash
# Builds the Debian packages from the release tree: build/rovuduv_<version>_<arch>.deb and
# build/thalon-lite_<version>_<arch>.deb. Installs what is missing first, then builds only
# what the packages hold (not the tests). Prints the path of each package made on standard
# output, the rest on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target rovuduv thalon-lite rovuduv_package_files thalonlite_dist_files >&2
rm -f build/*.deb
(cd build && cpack -G DEB >/dev/null)
ls -1 "$PWD"/build/*.deb
