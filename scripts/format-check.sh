#!/usr/bin/env bash
# Checks that every C++ file of the tree is formatted as .clang-format says.
# Prints the files that differ and fails; format them with `clang-format -i`.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v clang-format >/dev/null 2>&1 || { echo "format-check: clang-format is not installed" >&2; exit 1; }
bad=$(git ls-files -z '*.h' '*.cpp' |
  xargs -0 -n 16 -P "$(nproc)" sh -c 'for f; do clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done' sh)
if [ -n "$bad" ]; then
  echo "format-check: not formatted as .clang-format says (run clang-format -i on them):" >&2
  printf '  %s\n' $bad >&2
  exit 1
fi
echo "format-check: $(git ls-files '*.h' '*.cpp' | wc -l) files formatted"
