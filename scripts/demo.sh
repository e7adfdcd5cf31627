#!/usr/bin/env bash
# Runs nimbstat from the build tree given as $1.
set -euo pipefail
bin="$1/tool/nimbstat"
shift
if [ ! -x "$bin" ]; then
  echo "demo: $bin was not built" >&2
  exit 1
fi
exec "$bin" --version
