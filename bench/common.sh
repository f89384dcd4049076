# Shared by the benchmark scripts: sourced after `build` is set to the build folder.

# The path of the built program $1 under $build. The package's staging copy (_CPack_Packages)
# is left out: it is whatever was packaged last.
find_bin() {
  local b
  b=$(find "$build" -path "$build/_CPack_Packages" -prune -o -type f -name "$1" -perm -u+x \
    -print | head -n1)
  [[ -n "$b" ]] || { echo "$1 not found under $build: build it first" >&2; exit 1; }
  echo "$b"
}

# A free loopback port.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# A scratch folder $work (named after $1) and the list $pids of processes started: both go
# when the script ends, however it ends.
make_work() {
  work=$(mktemp -d "/tmp/rovuduv-$1-XXXXXX")
  pids=()
  trap cleanup EXIT
}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
