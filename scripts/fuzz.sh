#!/usr/bin/env bash
# Builds the libFuzzer targets with the `fuzz` preset (clang, ASan + UBSan)
# and runs each from its committed seed corpus for FUZZ_SECONDS (60). Any
# crash, leak or sanitizer report fails the run. New inputs found during the
# run go to a scratch corpus under the build tree, never into the seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-$(nproc)}
BUILD=build/fuzz

cmake --preset fuzz >/dev/null
cmake --build "$BUILD" --target msg_factory_fuzz -j "$JOBS"

run_target() {
  local target=$1 seeds=$2
  local scratch="$BUILD/fuzz-corpus/$target"
  local artifacts="$BUILD/fuzz-artifacts/$target/"
  rm -rf "$scratch"
  mkdir -p "$scratch" "$artifacts"
  echo "== fuzzing $target for ${SECONDS_PER_TARGET}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$BUILD/$target" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts" "$scratch" "$seeds"
}

run_target msg_factory_fuzz testing/fuzz/msgs
