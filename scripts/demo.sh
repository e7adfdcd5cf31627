#!/usr/bin/env bash
# Demo of nimbstat from the build tree given as $1: starts the wire-protocol
# test peer on a free loopback port, asks it with nimbstat whether it is
# alive as a metadata and as a management service and which of its requests
# took long, shows the tool's output and exit codes, and stops the peer.
set -euo pipefail
build="$1"
shift
bin="$build/tool/nimbstat"
peer_bin="$build/testing/nimb_wire_peer"
for b in "$bin" "$peer_bin"; do
  if [ ! -x "$b" ]; then
    echo "demo: $b was not built" >&2
    exit 1
  fi
done

work=$(mktemp -d)
peer_pid=
cleanup() {
  if [ -n "$peer_pid" ]; then
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Port 0: the peer picks a free port and prints "port=<n>" once listening.
"$peer_bin" --listen=127.0.0.1 --port=0 --node_id=101 \
  --work_header=start_time,name,op_type,used_ms,details \
  --work_row="Dec15 10:00:00.001,w0-1-2,WriteLocalFile,6120,fh=2BAD5CD9 off=0 count=1048576" \
  --work_row="Dec15 10:00:02.250,w3-0-7,MkDir,5400,parent=root name=projects" \
  >"$work/peer.out" 2>"$work/peer.err" &
peer_pid=$!

port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/^port=\([0-9]*\)$/\1/p' "$work/peer.out")
  [ -n "$port" ] && break
  if ! kill -0 "$peer_pid" 2>/dev/null; then
    echo "demo: the test peer ended early:" >&2
    cat "$work/peer.err" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: the test peer did not start listening" >&2
  exit 1
fi
echo "== test peer listening on 127.0.0.1:$port (pid $peer_pid)"

status=0
run() {
  local expect=$1
  shift
  echo
  echo "\$ nimbstat $*"
  local rc=0
  "$bin" "$@" || rc=$?
  echo "(exit code $rc)"
  if [ "$rc" -ne "$expect" ]; then
    echo "demo: expected exit code $expect" >&2
    status=1
  fi
}

run 0 --version
run 0 --checkalive --ip=127.0.0.1 --type=mds --port="$port"
run 0 --checkalive --ip=127.0.0.1 --type=mgr --port="$port"
run 0 --worktime --ip=127.0.0.1 --port="$port" --time=0

echo
echo "== messages the test peer received"
cat "$work/peer.out"
exit $status
