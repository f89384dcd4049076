#!/usr/bin/env bash
# Builds the Debian packages from the release tree: build/rovuduv_<version>_<arch>.deb, and
# build/thalon-lite_<version>_<arch>.deb when the tree builds thalon-lite. Installs what is
# missing first. Prints the path of each package made on standard output, the rest on
# standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
scripts/build.sh release >&2
rm -f build/*.deb
(cd build && cpack -G DEB >/dev/null)
ls -1 "$PWD"/build/*.deb
