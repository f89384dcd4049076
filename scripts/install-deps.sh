#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is missing.
set -euo pipefail
pkgs=(g++ cmake make pkg-config git
      libcurl4-openssl-dev librnp-dev libcpp-httplib-dev libssl-dev
      nlohmann-json3-dev libcli11-dev libfmt-dev libre2-dev
      libgoogle-perftools-dev libgtest-dev libgmock-dev
      libsqlite3-dev libsystemd-dev
      gnupg gpgv sudo openssl
      dpkg-dev mandoc man-db zsh fish systemd)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
