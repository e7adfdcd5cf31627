#!/usr/bin/env bash
# Whole-process timings of nimbstat with hyperfine, each beside its yardstick
# in the same round: `nimbstat --version` beside the one-line program
# (bench/print_line.cpp), `nimbstat --checkalive --type=mds` against the
# wire-protocol test peer beside `etcdctl endpoint health` against a
# one-member etcd, both servers on loopback, on free ports, in a temporary
# directory that goes at the end.
#
#   tool_hyperfine.sh BUILD_DIR [ROUNDS] [BASELINE_NIMBSTAT]
#
# BUILD_DIR is a release tree with nimbstat, print_line and nimb_wire_peer
# built. Every round runs all commands once unpinned and once pinned to cores
# 0 and 1 (taskset); hyperfine does warm-up runs first. With a baseline
# nimbstat (an earlier build) its two cases run in the same rounds. Prints per
# case the median of the round medians and the median of the per-round ratios
# to the yardstick (with their range); beside the status query, the ratio of
# the one-line program to etcdctl (what a bare process start alone costs);
# then the peak memory of a --version run beside the one-line program's, and
# the machine's load.
set -euo pipefail

build=$(cd "$1" && pwd)
rounds=${2:-5}
baseline=${3:-}
nimbstat=$build/tool/nimbstat
print_line=$build/bench/print_line
peer=$build/testing/nimb_wire_peer
for tool in hyperfine etcd etcdctl taskset python3; do
  command -v "$tool" >/dev/null || { echo "tool_hyperfine: $tool is not installed" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

read -r client_port peer_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
client_url=http://127.0.0.1:$client_port
peer_url=http://127.0.0.1:$peer_port
etcd --name bench --data-dir "$tmp/etcd" --listen-client-urls "$client_url" \
  --advertise-client-urls "$client_url" --listen-peer-urls "$peer_url" \
  --initial-advertise-peer-urls "$peer_url" --initial-cluster "bench=$peer_url" \
  >"$tmp/etcd.log" 2>&1 &
pids+=($!)
"$peer" --port=0 >"$tmp/peer.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  if grep -q '^port=' "$tmp/peer.log" &&
    etcdctl --endpoints="$client_url" endpoint health >/dev/null 2>&1; then
    break
  fi
  sleep 0.1
done
wire_port=$(sed -n 's/^port=//p' "$tmp/peer.log" | head -1)
[ -n "$wire_port" ] || { echo "tool_hyperfine: the wire peer did not start" >&2; exit 1; }
etcdctl --endpoints="$client_url" endpoint health >/dev/null 2>&1

check="--checkalive --ip=127.0.0.1 --type=mds --port=$wire_port"
version_cmds=(-n yardstick "$print_line" -n nimbstat "$nimbstat --version")
check_cmds=(-n yardstick "etcdctl --endpoints=$client_url endpoint health"
  -n nimbstat "$nimbstat $check")
if [ -n "$baseline" ]; then
  version_cmds+=(-n baseline "$baseline --version")
  check_cmds+=(-n baseline "$baseline $check")
fi

# Runs hyperfine with the given arguments; its warnings (outliers on a busy
# machine) go to a file, which is shown when hyperfine fails.
run_hyperfine() {
  if ! "$@" >/dev/null 2>"$tmp/hyperfine.err"; then
    cat "$tmp/hyperfine.err" >&2
    exit 1
  fi
}

for r in $(seq "$rounds"); do
  for pin in all 01; do
    pre=()
    [ "$pin" = 01 ] && pre=(taskset -c 0,1)
    run_hyperfine "${pre[@]}" hyperfine -N --warmup 10 --runs 100 \
      --export-json "$tmp/version_${pin}_$r.json" "${version_cmds[@]}"
    run_hyperfine "${pre[@]}" hyperfine -N --warmup 5 --runs 40 \
      --export-json "$tmp/check_${pin}_$r.json" "${check_cmds[@]}"
  done
done

python3 - "$tmp" <<'EOF'
import glob, json, statistics as st, sys
out = sys.argv[1]
for kind, yard in (("version", "one-line program"), ("check", "etcdctl endpoint health")):
    for pin, cores in (("all", "all cores"), ("01", "cores 0,1")):
        per = {}
        for f in sorted(glob.glob(f"{out}/{kind}_{pin}_*.json")):
            for r in json.load(open(f))["results"]:
                per.setdefault(r["command"], []).append(r["median"])
        y = per["yardstick"]
        line = f"{kind:7s} {cores:9s} {yard} {st.median(y) * 1e3:.2f} ms"
        for name in ("nimbstat", "baseline"):
            if name in per:
                ratios = [a / b for a, b in zip(per[name], y)]
                line += (f" | {name} {st.median(per[name]) * 1e3:.2f} ms {st.median(ratios):.2f}x"
                         f" ({min(ratios):.2f}-{max(ratios):.2f})")
        if kind == "check":
            # A bare process start beside the yardstick, round by round: the
            # least a whole nimbstat run can cost.
            bare = [r["median"] for f in sorted(glob.glob(f"{out}/version_{pin}_*.json"))
                    for r in json.load(open(f))["results"] if r["command"] == "yardstick"]
            floor = [a / b for a, b in zip(bare, y)]
            line += f" | one-line program {st.median(floor):.2f}x"
        print(line)
EOF
# Peak resident set of one run, in KiB, as GNU time reports it. The kernel
# counts the resident set of the process that started the program up to its
# exec as well, so the figure is an upper bound by the size of time itself
# (about 1 MiB for /bin/true here); a spawner of the size of python or of a
# benchmark program would add its own tens of MiB.
rss_cmds=("$print_line" "$nimbstat --version")
[ -n "$baseline" ] && rss_cmds+=("$baseline --version")
if [ -x /usr/bin/time ]; then
  for cmd in "${rss_cmds[@]}"; do
    # shellcheck disable=SC2086
    echo "peak RSS $(/usr/bin/time -f %M $cmd 2>&1 >/dev/null | tail -1) KiB: $cmd"
  done
else
  echo "peak RSS: /usr/bin/time (GNU time) is not installed"
fi
uptime
