#!/usr/bin/env bash
# Checks the Debian package on this machine: it builds; dpkg -i installs it and dpkg -r removes
# it, leaving /etc/rovuduv/identity.json in place; /usr/bin/rovuduv runs; systemd-analyze
# accepts the unit; the man page lints clean and renders; the completion scripts load and
# complete in bash, zsh and fish.
#
# Usage: scripts/test-package.sh [package.deb]  (default: the one scripts/package.sh builds)
#
# dpkg -i is real here. The script leaves alone a machine that already has rovuduv installed
# or its folders, and purges what it installed when it ends, however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "package test: $*" >&2; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
  echo "package test skipped: dpkg -i needs root"
  exit 0
fi
if dpkg-query -W -f='${Status}' rovuduv 2>/dev/null | grep -qv "not-installed" ||
   [ -e /etc/rovuduv ] || [ -e /var/lib/rovuduv ]; then
  echo "package test skipped: rovuduv is installed here, or its folders exist; not touching them"
  exit 0
fi

# dpkg waits for nobody: another apt or dpkg run holding the lock is waited out.
with_dpkg_lock() {
  local out
  for _ in $(seq 60); do
    if out=$("$@" 2>&1); then return 0; fi
    grep -q "lock" <<<"$out" || { printf '%s\n' "$out" >&2; return 1; }
    sleep 2
  done
  printf '%s\n' "$out" >&2
  return 1
}

work=$(mktemp -d)
cleanup() {
  with_dpkg_lock dpkg --purge rovuduv || echo "package test: purge failed" >&2
  rm -rf /etc/rovuduv /var/lib/rovuduv "$work"
}
trap cleanup EXIT

deb=${1:-$(scripts/package.sh | grep '/rovuduv_[^/]*\.deb$')}
[ -f "$deb" ] || fail "no package was made"
echo "package test: $deb"

# What the package holds and needs.
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/rovuduv ./lib/systemd/system/rovuduv.service \
    ./usr/share/man/man1/rovuduv.1.gz ./usr/share/bash-completion/completions/rovuduv \
    ./usr/share/zsh/vendor-completions/_rovuduv \
    ./usr/share/fish/vendor_completions.d/rovuduv.fish; do
  grep -q " $path\$" <<<"$contents" || fail "$path missing from the package"
done
for dir in ./etc/rovuduv/ ./var/lib/rovuduv/ ./var/lib/rovuduv/data/process/ \
    ./var/lib/rovuduv/data/submit/ ./var/lib/rovuduv/data/events/; do
  grep -q "^drwx------ root/root .* $dir\$" <<<"$contents" || fail "$dir is not root's alone"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libcurl4 librnp0 libsystemd0; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

with_dpkg_lock dpkg -i "$deb" || fail "dpkg -i failed"
dpkg-query -W -f='${Status}' rovuduv | grep -q "install ok installed" || fail "not installed"

# The package's version is the program's with "+" and "." for its dashes.
version=$(/usr/bin/rovuduv --version)
expected="Kestor Host version: $(dpkg-deb -f "$deb" Version | sed -E 's/\+/-/; s/\.([0-9a-f]{10})$/-\1/')"
[ "$version" = "$expected" ] || fail "installed version: $version, package: $expected"
grep -Eq '^Kestor Host version: 1\.0-[0-9]{17}-[0-9a-f]{10}$' <<<"$version" ||
  fail "version text: $version"
[ "$(stat -c %a /etc/rovuduv)" = 700 ] || fail "/etc/rovuduv is not mode 700"
[ "$(stat -c %a /var/lib/rovuduv)" = 700 ] || fail "/var/lib/rovuduv is not mode 700"

out=$(systemd-analyze verify /lib/systemd/system/rovuduv.service 2>&1) ||
  fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"

# mandoc reports at every level down to style; lines about its own index of other pages
# ("outdated mandoc.db") are not about this page.
page=/usr/share/man/man1/rovuduv.1.gz
out=$(mandoc -T lint -W style "$page" 2>&1) || fail "mandoc lint: $out"
[ -z "$(grep -v 'mandoc\.db' <<<"$out" || true)" ] || fail "mandoc lint: $out"
rendered=$(MANWIDTH=80 man --warnings -P cat -l "$page" 2>"$work/man.err")
[ ! -s "$work/man.err" ] || fail "man -l: $(cat "$work/man.err")"
for section in NAME SYNOPSIS COMMANDS SERVICE ENVIRONMENT FILES "EXIT STATUS" EXAMPLES; do
  grep -q "^$section\$" <<<"$rendered" || fail "the man page renders without $section"
done
grep -q "NoNewPrivileges" <<<"$rendered" || fail "the man page does not explain NoNewPrivileges"

# Completion scripts, from where each shell looks for them.
got=$(bash --norc -c 'source /usr/share/bash-completion/completions/rovuduv
  COMP_WORDS=(rovuduv config h); COMP_CWORD=2; _rovuduv; echo "${COMPREPLY[*]}"
  COMP_WORDS=(rovuduv launch --cve); COMP_CWORD=2; _rovuduv; echo "${COMPREPLY[*]}"' 2>&1)
[ "$got" = $'host-uuid hw-id\n--cve-path --cve-up-delay' ] || fail "bash completion: $got"

# zsh loads the function from its vendor folder on first use, which must complete at once.
got=$(HOME=$work zsh -f -c 'fpath=(/usr/share/zsh/vendor-completions $fpath)
  autoload -Uz compinit && compinit -u -d "$HOME/.zcompdump"
  print -r -- "$_comps[rovuduv]"
  compadd() { print -r -- "$*"; }
  words=(rovuduv conf); CURRENT=2; _rovuduv
  words=(rovuduv config ""); CURRENT=3; _rovuduv' 2>&1)
expected='_rovuduv
-- launch config help completion
-- --help -h --version -v
-- host-uuid mac-addr hw-id machine-id ALL
-- --help -h'
[ "$got" = "$expected" ] || fail "zsh completion: $got"

got=$(HOME=$work fish --no-config -c \
  'source /usr/share/fish/vendor_completions.d/rovuduv.fish
   complete -C"rovuduv con"; complete -C"rovuduv completion "' 2>&1)
expected=$'config\tretrieves host/device configuration\nbash\nfish\nzsh'
[ "$got" = "$expected" ] || fail "fish completion: $got"

# Removal leaves the host identity (and the spool) in place.
printf '{"host_uuid":"package-test"}\n' >/etc/rovuduv/identity.json
chmod 600 /etc/rovuduv/identity.json
with_dpkg_lock dpkg -r rovuduv || fail "dpkg -r failed"
for path in /usr/bin/rovuduv /lib/systemd/system/rovuduv.service "$page"; do
  [ ! -e "$path" ] || fail "$path is left after dpkg -r"
done
[ "$(cat /etc/rovuduv/identity.json)" = '{"host_uuid":"package-test"}' ] ||
  fail "identity.json did not survive dpkg -r"

echo "package test passed"
