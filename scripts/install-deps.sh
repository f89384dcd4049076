#!/usr/bin/env bash
# Installs the Debian packages that building, testing, packaging and the benchmarks need, when
# any is missing. A minimal Debian 12 (debootstrap --variant=minbase) is enough to start from.
set -euo pipefail
pkgs=(
  # Building: compiler, build tools, the libraries the programs link and the test frameworks.
  # git gives the version its source revision.
  g++ cmake make pkg-config git
  libcurl4-openssl-dev librnp-dev libcpp-httplib-dev libssl-dev
  nlohmann-json3-dev libcli11-dev libfmt-dev libre2-dev
  libgoogle-perftools-dev libgtest-dev libgmock-dev
  libsqlite3-dev
  # Tests: signature peers, the sudo that the hardware identifier goes through, certificates,
  # ps (procps) for the runner's process-group test, the service manager's tools.
  gnupg gpgv sudo openssl procps systemd
  # Packaging: dpkg-buildflags and dpkg-shlibdeps (dpkg-dev), which needs file; the package
  # checks: lintian, the throwaway root (debootstrap), the manual page (mandoc, man-db) and
  # the completion scripts in every shell they are made for.
  dpkg-dev file lintian debootstrap mandoc man-db zsh fish
  # Fault injection and fuzzing; the static checks of scripts/tidy.sh.
  fiu-utils libfiu-dev clang libclang-rt-14-dev clang-tidy
  # Benchmarks: load generator, instruction counts, peak memory, the helpers of bench/*/run.sh.
  wrk valgrind time curl python3
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
