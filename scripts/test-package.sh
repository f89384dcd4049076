#!/usr/bin/env bash
# Checks the rovuduv Debian package without installing it on this machine:
#  1. lintian (pedantic) passes it: an error, a warning without an override, or an override
#     that no longer matches fails the check;
#  2. what it holds, unpacked into a temporary folder: the files and their modes, Depends, the
#     unit (systemd-analyze verify), the manual page (mandoc lint, man) and the completion
#     scripts in bash, zsh and fish;
#  3. its life in a throwaway Debian 12 root (debootstrap --variant=minbase with the package's
#     dependencies): install, upgrade, remove and purge, each leaving what it should, and the
#     purge leaving nothing of the agent's behind.
#
# Usage: scripts/test-package.sh [package.deb]  (default: the one scripts/package.sh builds)
#
# Needs root (the throwaway root is entered with chroot) and, to make that root, Debian's
# mirror. The root is kept as a tar file in /var/tmp/rovuduv-package-root/, named after what
# it holds, so later runs unpack it instead of downloading it again.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "package test: $*" >&2; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
  echo "package test skipped: the throwaway root needs root"
  exit 0
fi

deb=${1:-$(scripts/package.sh | grep '/rovuduv_[^/]*\.deb$')}
[ -f "$deb" ] || fail "no package was made"
deb=$(realpath "$deb")
echo "package test: $deb"

work=$(mktemp -d /var/tmp/rovuduv-package-test.XXXXXX)
cleanup() {
  # The root is entered with chroot only, so nothing is mounted in it.
  rm -rf "$work"
}
trap cleanup EXIT

# ---- 1. lintian -------------------------------------------------------------------------------
# Overridden tags are shown (O:) with their reasons (N:); errors (E:) and warnings (W:) are
# the tags without an override. Exit status 2 means only that tags were found.
status=0
lint=$(lintian --pedantic --display-info --show-overrides "$deb" 2>&1) || status=$?
lint=$(grep -v 'running with root privileges' <<<"$lint" || true)
[ -z "$lint" ] || printf '%s\n' "$lint" | sed 's/^/lintian: /'
[ "$status" -eq 0 ] || [ "$status" -eq 2 ] || fail "lintian did not run (status $status)"
! grep -q '^[EW]: ' <<<"$lint" || fail "lintian reports errors, or warnings without an override"
! grep -Eq 'unused-override|mismatched-override' <<<"$lint" ||
  fail "lintian: an override matches nothing"

# ---- 2. what the package holds ----------------------------------------------------------------
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/rovuduv ./lib/systemd/system/rovuduv.service ./etc/default/rovuduv \
    ./usr/share/man/man1/rovuduv.1.gz ./usr/share/bash-completion/completions/rovuduv \
    ./usr/share/zsh/vendor-completions/_rovuduv \
    ./usr/share/fish/vendor_completions.d/rovuduv.fish \
    ./usr/share/doc/rovuduv/copyright ./usr/share/doc/rovuduv/changelog.gz; do
  grep -q " $path\$" <<<"$contents" || fail "$path missing from the package"
done
for dir in ./etc/rovuduv/ ./var/lib/rovuduv/ ./var/lib/rovuduv/data/process/ \
    ./var/lib/rovuduv/data/submit/ ./var/lib/rovuduv/data/events/; do
  grep -q "^drwx------ root/root .* $dir\$" <<<"$contents" || fail "$dir is not root's alone"
done
depends=$(dpkg-deb -f "$deb" Depends)
# Every library the program links is named with the version it needs (dpkg-shlibdeps), none
# without one; libcurl at least with the version whose options the client sets.
for lib in libc6 libcurl4 librnp0; do
  grep -Eq "(^|, )$lib \(>= [^)]+\)" <<<"$depends" || fail "Depends lacks a versioned $lib: $depends"
done
! grep -Eq "(^|, )lib[^ ,]+(,|$)" <<<"$depends" || fail "Depends names a library without a version: $depends"
grep -Fq "libcurl4 (>= 7.85.0)" <<<"$depends" || fail "Depends lacks libcurl's 7.85.0 floor: $depends"
[ "$(dpkg-deb -f "$deb" Maintainer)" != "" ] || fail "no Maintainer"
dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles | grep -qx /etc/default/rovuduv ||
  fail "/etc/default/rovuduv is not a conffile"

files=$work/files
dpkg-deb -x "$deb" "$files"

# The unit, with its program and manual page taken from the unpacked files (verify runs man
# for Documentation=).
unit=$files/lib/systemd/system/rovuduv.service
sed "s|/usr/bin/rovuduv|$files/usr/bin/rovuduv|" "$unit" >"$work/rovuduv.service"
out=$(MANPATH=$files/usr/share/man systemd-analyze verify "$work/rovuduv.service" 2>&1) ||
  fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
for line in 'EnvironmentFile=-/etc/default/rovuduv' \
    'ExecStart=/usr/bin/rovuduv launch $ROVUDUV_LAUNCH_OPTIONS' 'LimitNOFILE=16384'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
# The settings file names every variable it documents, each commented out (the defaults).
for var in ROVUDUV_LAUNCH_OPTIONS KESTOR_HTTP_PROXY KESTOR_LOG_LEVEL KESTOR_DEBUG KODO_DEBUG; do
  grep -q "^#$var=" "$files/etc/default/rovuduv" || fail "/etc/default/rovuduv lacks $var"
done
! grep -q '^[A-Z]' "$files/etc/default/rovuduv" || fail "/etc/default/rovuduv sets a variable"

# mandoc reports at every level down to style; lines about its own index of other pages
# ("outdated mandoc.db") are not about this page.
page=$files/usr/share/man/man1/rovuduv.1.gz
out=$(mandoc -T lint -W style "$page" 2>&1) || fail "mandoc lint: $out"
[ -z "$(grep -v 'mandoc\.db' <<<"$out" || true)" ] || fail "mandoc lint: $out"
rendered=$(MANWIDTH=80 man --warnings -P cat -l "$page" 2>"$work/man.err")
[ ! -s "$work/man.err" ] || fail "man -l: $(cat "$work/man.err")"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS "LOCAL EVENTS" SERVICE ENVIRONMENT FILES \
    "EXIT STATUS" EXAMPLES; do
  grep -q "^$section\$" <<<"$rendered" || fail "the man page renders without $section"
done
for text in NoNewPrivileges 127.0.0.1:3333 machine-id /etc/default/rovuduv JOURNAL_STREAM \
    ROVUDUV_LAUNCH_OPTIONS; do
  grep -q "$text" <<<"$rendered" || fail "the man page does not mention $text"
done

# Completion scripts, loaded from the unpacked files as each shell would load them.
comp=$work/comp
mkdir -p "$comp/cves/reports" "$comp/cves/more"
touch "$comp/cves/a-file"
got=$(cd "$comp" && bash --norc -c 'source "$1"
  COMP_WORDS=(rovuduv config h); COMP_CWORD=2; _rovuduv; echo "${COMPREPLY[*]}"
  COMP_WORDS=(rovuduv launch --cve); COMP_CWORD=2; _rovuduv; echo "${COMPREPLY[*]}"
  COMP_WORDS=(rovuduv launch --cve-path cves/); COMP_CWORD=3; _rovuduv
  printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "; echo
  COMP_WORDS=(rovuduv launch --cve-path cves/ -); COMP_CWORD=4; _rovuduv; echo "${COMPREPLY[*]}"' \
  _ "$files/usr/share/bash-completion/completions/rovuduv" 2>&1)
expected='host-uuid hw-id
--cve-path --cve-up-delay
cves/more cves/reports 
--help -h --trace -t --cpu --mem --insecureSkipVerify -s --cve-path --cve-up-delay'
[ "$got" = "$expected" ] || fail "bash completion: $got"

# zsh loads the function from its vendor folder on first use, which must complete at once.
got=$(HOME=$work zsh -f -c 'fpath=("$1" $fpath)
  autoload -Uz compinit && compinit -u -d "$HOME/.zcompdump"
  print -r -- "$_comps[rovuduv]"
  compadd() { print -r -- "$*"; }
  _files() { print -r -- "_files $*"; }
  words=(rovuduv conf); CURRENT=2; _rovuduv
  words=(rovuduv config ""); CURRENT=3; _rovuduv
  words=(rovuduv launch --cve-path ""); CURRENT=4; _rovuduv' \
  _ "$files/usr/share/zsh/vendor-completions" 2>&1)
expected='_rovuduv
-- launch config help completion
-- --help -h --version -v
-- host-uuid mac-addr hw-id machine-id ALL
-- --help -h
_files -/'
[ "$got" = "$expected" ] || fail "zsh completion: $got"

got=$(cd "$comp" && HOME=$work fish --no-config -c 'source $argv[1]
   complete -C"rovuduv con"; complete -C"rovuduv completion "
   complete -C"rovuduv launch --cve-path cves/"' \
  "$files/usr/share/fish/vendor_completions.d/rovuduv.fish" 2>&1)
expected=$'config\tretrieves host/device configuration\nbash\nfish\nzsh\ncves/more/\tDirectory\ncves/reports/\tDirectory'
[ "$got" = "$expected" ] || fail "fish completion: $got"

# ---- 3. install, upgrade, remove and purge in a throwaway root --------------------------------
# The package's dependencies are part of the root (the first of each set of alternatives), so
# that dpkg -i can install it there without a network.
deps=$(dpkg-deb -f "$deb" Pre-Depends Depends | sed -n 's/^[A-Za-z-]*: //p' | tr ',' '\n' |
  sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g' | grep -v '^$' | sort -u | paste -sd, -)
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}
cache_dir=/var/tmp/rovuduv-package-root
cache=$cache_dir/bookworm-minbase-$(printf '%s %s' "$mirror" "$deps" | sha256sum | cut -c1-16).tar
root=$work/root
mkdir -p "$cache_dir" "$root"
if [ -f "$cache" ]; then
  tar -C "$root" -xf "$cache"
else
  echo "package test: making a Debian 12 root with $deps from $mirror"
  debootstrap --variant=minbase --include="$deps" bookworm "$root" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap"; }
  rm -rf "$root"/var/cache/apt/archives/*.deb
  # Kept whole or not at all: a run that stops half way leaves no cache behind. Roots made
  # for other dependencies are not needed any more.
  tar -C "$root" -cf "$cache.tmp.$$" . && mv "$cache.tmp.$$" "$cache"
  find "$cache_dir" -maxdepth 1 -name 'bookworm-minbase-*.tar' ! -path "$cache" -delete
fi

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@" </dev/null; }
pkg_status() { in_root dpkg-query -W -f='${Status}' rovuduv 2>/dev/null || true; }
# Paths in the root, except dpkg's log, whose names mention the agent.
leftovers() {
  (cd "$root" && find . -path ./proc -prune -o -path ./var/log -prune -o \
    \( -name '*rovuduv*' -o -path '*rovuduv*' \) -print | sort)
}
# (Links are taken as they are: their targets are paths inside the root.)
must_exist() {
  for p in "$@"; do [ -e "$root$p" ] || [ -L "$root$p" ] || fail "$step: $p is missing"; done
}
must_not_exist() {
  for p in "$@"; do [ ! -e "$root$p" ] && [ ! -L "$root$p" ] || fail "$step: $p is left"; done
}
dpkg_in_root() {
  local log=$work/dpkg.log
  in_root dpkg "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$step: dpkg $* failed"; }
}

# The same package with a higher version, to upgrade to.
version=$(dpkg-deb -f "$deb" Version)
next=$version+1
dpkg --compare-versions "$next" gt "$version" || fail "$next does not sort after $version"
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $next/" "$work/next/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/next" "$root/tmp/next.deb" >/dev/null
cp "$deb" "$root/tmp/this.deb"
identity='{"host_uuid":"package-test"}'
wants=/etc/systemd/system/multi-user.target.wants/rovuduv.service
program=(/usr/bin/rovuduv /lib/systemd/system/rovuduv.service /usr/share/man/man1/rovuduv.1.gz
  /usr/share/doc/rovuduv)
# What the agent and its operator make once it runs: the identity, the spool, the trace log.
provision() {
  printf '%s\n' "$identity" >"$root/etc/rovuduv/identity.json"
  chmod 600 "$root/etc/rovuduv/identity.json"
  echo '{}' >"$root/var/lib/rovuduv/data/process/job_7.job"
  echo '[]' >"$root/var/lib/rovuduv/data/events/1.ev"
  mkdir -p "$root/etc/rovuduv/data/trace"
  echo trace >"$root/etc/rovuduv/data/trace/kestor.log"
}

step=install
dpkg_in_root -i /tmp/this.deb
[ "$(pkg_status)" = "install ok installed" ] || fail "$step: status $(pkg_status)"
got=$(in_root /usr/bin/rovuduv --version) || fail "$step: rovuduv does not run: $got"
expected="Kestor Host version: $(sed -E 's/\+/-/; s/\.([0-9a-f]{10})$/-\1/' <<<"$version")"
[ "$got" = "$expected" ] || fail "$step: installed version: $got, package: $expected"
grep -Eq '^Kestor Host version: 1\.0-[0-9]{17}-[0-9a-f]{10}$' <<<"$got" || fail "version text: $got"
for dir in /etc/rovuduv /var/lib/rovuduv; do
  [ "$(stat -c %a "$root$dir")" = 700 ] || fail "$step: $dir is not mode 700"
done
must_exist "$wants"
provision
echo 'ROVUDUV_LAUNCH_OPTIONS="--cve-path /var/lib/cve"' >>"$root/etc/default/rovuduv"
echo "notes" >"$root/etc/rovuduv/operator-notes"

step=upgrade
dpkg_in_root -i /tmp/next.deb
[ "$(in_root dpkg-query -W -f='${Version}' rovuduv)" = "$next" ] || fail "$step: not upgraded"
[ "$(cat "$root/etc/rovuduv/identity.json")" = "$identity" ] || fail "$step: identity lost"
must_exist /var/lib/rovuduv/data/process/job_7.job /var/lib/rovuduv/data/events/1.ev "$wants"
tail -n 1 "$root/etc/default/rovuduv" | grep -q cve-path || fail "$step: /etc/default/rovuduv lost"

step=remove
dpkg_in_root -r rovuduv
[ "$(pkg_status)" = "deinstall ok config-files" ] || fail "$step: status $(pkg_status)"
must_not_exist "${program[@]}"
[ "$(cat "$root/etc/rovuduv/identity.json")" = "$identity" ] || fail "$step: identity lost"
must_exist /var/lib/rovuduv/data/process/job_7.job /var/lib/rovuduv/data/events/1.ev \
  /etc/default/rovuduv

step=purge
dpkg_in_root -P rovuduv
[ -z "$(pkg_status)" ] || [ "$(pkg_status)" = "unknown ok not-installed" ] ||
  fail "$step: status $(pkg_status)"
# The operator's own file stays, and the folder that holds it.
[ "$(leftovers)" = $'./etc/rovuduv\n./etc/rovuduv/operator-notes' ] ||
  fail "$step: left behind: $(leftovers)"
rm -r "$root/etc/rovuduv"

# Purged straight from an installed package, as apt-get purge does it.
step="install again"
dpkg_in_root -i /tmp/this.deb
provision
step="purge an installed package"
dpkg_in_root -P rovuduv
[ -z "$(leftovers)" ] || fail "$step: left behind: $(leftovers)"

echo "package test passed"
