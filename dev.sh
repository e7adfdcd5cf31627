#!/usr/bin/env bash
# Developer entry points.
#   ./dev.sh demo    install what is missing, build, run nimbstat against the
#                    project's loopback test service
#   ./dev.sh test    install what is missing, check the formatting of every
#                    C++ file, build with the `ci` preset (ASan + UBSan),
#                    run every test through CTest, check the lock annotations
#                    with clang's thread-safety analysis and fuzz
#   ./dev.sh bench   build the `release` preset and run the benchmarks
#   ./dev.sh tsan    build with ThreadSanitizer and run the thread-heavy tests
#                    (the tests labelled "threads"; the known reports of the
#                    uninstrumented libraries are in testing/tsan.supp)
set -euo pipefail
cd "$(dirname "$0")"

JOBS=${JOBS:-$(nproc)}

. scripts/test-env.sh

build() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
}

cmd=${1:-}
shift || true
case "$cmd" in
  demo)
    ./scripts/setup.sh
    build release
    exec ./scripts/demo.sh build/release "$@"
    ;;
  test)
    ./scripts/setup.sh
    ./scripts/format-check.sh
    build ci
    ctest --preset ci -j "$JOBS" "$@"
    ./scripts/thread-safety-check.sh
    if [ -x scripts/fuzz.sh ]; then ./scripts/fuzz.sh; fi
    ;;
  tsan)
    ./scripts/setup.sh
    build tsan
    ctest --preset tsan -j "$JOBS" "$@"
    ;;
  bench)
    ./scripts/setup.sh --bench
    build release
    for b in build/release/bench/*_bench; do
      [ -x "$b" ] || continue
      echo "== $(basename "$b")"
      "$b" "$@"
    done
    ;;
  *)
    echo "usage: $0 demo|test|bench|tsan" >&2
    exit 2
    ;;
esac
