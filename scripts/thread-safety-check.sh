#!/usr/bin/env bash
# Checks the lock annotations (foundation/thread_annotations.h) with clang's
# thread-safety analysis: every product source file of the libraries is run
# through clang's front end (-fsyntax-only, no code generation) with the
# compile commands of the clang build (the `fuzz` preset), where
# -Wthread-safety is an error. Any report fails the check. Without clang
# the check is skipped (exit 0) with a message saying why.
#   JOBS            parallel clang runs (default: the number of CPUs)
#   FUZZ_BUILD_DIR  the clang build tree (default build/fuzz, shared with
#                   scripts/fuzz.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-$(nproc)}
BUILD=${FUZZ_BUILD_DIR:-build/fuzz}

command -v clang++ >/dev/null 2>&1 || { echo "thread-safety: skipped: clang++ is not installed" >&2; exit 0; }

cmake --preset fuzz -B "$BUILD" >/dev/null
# The generated etcd API headers that cluster/etcd includes.
cmake --build "$BUILD" --target cluster/etcd/proto/rpc.grpc.pb.h >/dev/null

python3 - "$BUILD/compile_commands.json" "$JOBS" "$PWD" <<'PY'
import concurrent.futures
import json
import shlex
import subprocess
import sys

database, jobs, source_dir = sys.argv[1], int(sys.argv[2]), sys.argv[3]
checks = []
for entry in json.load(open(database)):
    path = entry["file"]
    # Product code only: generated files live in the build tree.
    if not path.startswith(source_dir + "/") or path.startswith(source_dir + "/build/"):
        continue
    args = shlex.split(entry["command"])
    if "-o" in args:
        i = args.index("-o")
        del args[i:i + 2]
    args += ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety"]
    checks.append((path, args, entry["directory"]))

def run(check):
    path, args, directory = check
    done = subprocess.run(args, cwd=directory, capture_output=True, text=True)
    return path, done.returncode, done.stderr

failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for path, code, err in pool.map(run, checks):
        if code != 0 or "thread-safety" in err:
            failed += 1
            sys.stderr.write(err)
if failed:
    sys.stderr.write(f"thread-safety: {failed} of {len(checks)} files fail the analysis\n")
    sys.exit(1)
print(f"thread-safety: {len(checks)} files pass the analysis")
PY
