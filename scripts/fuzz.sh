#!/usr/bin/env bash
# Builds the libFuzzer targets with the `fuzz` preset (clang, ASan + UBSan)
# and runs each from its committed seed corpus for FUZZ_SECONDS (20). Any
# crash, leak or sanitizer report fails the run, and so does an input whose
# handling grows the process past FUZZ_RSS_MB (1024) of resident memory or
# asks for a single allocation over FUZZ_MALLOC_MB (256): a decode that
# builds far more than it read is a finding. New inputs found during the
# run go to a scratch corpus under the build tree, never into the seeds.
# Without clang and its libFuzzer runtime the run is skipped (exit 0) with a
# message saying why.
#   FUZZ_SECONDS    fuzzing time per target (default 20)
#   FUZZ_BUILD_DIR  build tree (default build/fuzz)
#   FUZZ_RSS_MB     resident memory limit in MiB (default 1024)
#   FUZZ_MALLOC_MB  single-allocation limit in MiB (default 256)
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${FUZZ_SECONDS:-20}
JOBS=${JOBS:-$(nproc)}
BUILD=${FUZZ_BUILD_DIR:-build/fuzz}
RSS_MB=${FUZZ_RSS_MB:-1024}
MALLOC_MB=${FUZZ_MALLOC_MB:-256}

skip() {
  echo "fuzz: skipped: $*" >&2
  exit 0
}

command -v clang >/dev/null 2>&1 || skip "clang is not installed"
command -v clang++ >/dev/null 2>&1 || skip "clang++ is not installed"

# A one-line target shows whether clang can link libFuzzer with the sanitizers.
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe_dir/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" -o "$probe_dir/probe" \
     >"$probe_dir/log" 2>&1; then
  skip "clang++ cannot link libFuzzer ($(head -n 1 "$probe_dir/log"))"
fi

cmake --preset fuzz -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target msg_factory_fuzz s3_xml_fuzz aws_io_answers_fuzz -j "$JOBS"

# run_target TARGET FOLDER SEEDS: the target built in the build tree's FOLDER.
run_target() {
  local target=$1 folder=$2 seeds=$3
  local scratch="$BUILD/fuzz-corpus/$target"
  local artifacts="$BUILD/fuzz-artifacts/$target/"
  [ -d "$seeds" ] || { echo "fuzz: seed corpus $seeds is missing" >&2; exit 1; }
  rm -rf "$scratch"
  mkdir -p "$scratch" "$artifacts"
  echo "== fuzzing $target for ${SECONDS_PER_TARGET}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$BUILD/$folder/$target" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb="$RSS_MB" \
      -malloc_limit_mb="$MALLOC_MB" -print_final_stats=1 -artifact_prefix="$artifacts" "$scratch" "$seeds"
}

run_target msg_factory_fuzz msgs testing/fuzz/msgs
run_target s3_xml_fuzz tiering/s3 testing/fuzz/s3_xml
run_target aws_io_answers_fuzz tiering testing/fuzz/aws_io_answers
