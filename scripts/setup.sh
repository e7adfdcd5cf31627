#!/usr/bin/env bash
# Installs what the project needs to build and test, only when it is missing.
# Debian packages through apt (one `apt-get update`, only when something is
# missing), then the npm test-server packages from testing/s3/package-lock.json,
# then a check of the S3 test tools that do not come from Debian.
#   setup.sh          what the build and the tests need
#   setup.sh --bench  that, and the yardstick tools of the benchmarks
set -euo pipefail
cd "$(dirname "$0")/.."

BENCH=0
if [ "${1:-}" = "--bench" ]; then BENCH=1; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libfmt-dev libyaml-cpp-dev
  libboost-thread-dev libboost-chrono-dev libboost-system-dev libboost-serialization-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  openssl libssl-dev libcurl4-openssl-dev libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  etcd-server etcd-client
  iproute2 procps curl python3
  clang clang-format libclang-rt-14-dev
  nodejs npm
)
# The benchmarks compare with rclone and time whole processes with hyperfine.
if [ "$BENCH" -eq 1 ]; then PACKAGES+=(rclone hyperfine); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  # Node.js may come from outside Debian on some machines; keep it when it is there.
  if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
    filtered=()
    for p in "${missing[@]}"; do
      case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
    done
    missing=("${filtered[@]}")
  fi
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Test servers from npm, pinned by the committed lock file.
if [ -f testing/s3/package-lock.json ] && [ ! -d testing/s3/node_modules ]; then
  echo "setup: installing npm test servers"
  (cd testing/s3 && npm ci --no-audit --no-fund --silent)
fi

# moto's S3 server is not a Debian package: the machine image brings it. The
# S3 tests that need it fail with this message when it is missing.
if ! command -v moto_server >/dev/null 2>&1; then
  echo "setup: MISSING moto_server (moto's S3 server, not a Debian package): the S3 tests against moto will fail"
fi
# awscli: the machine image brings it; else Debian's package.
if ! command -v aws >/dev/null 2>&1; then
  echo "setup: aws (awscli) not found; installing Debian's awscli"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  if ! { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends awscli >/dev/null; } ||
     ! command -v aws >/dev/null 2>&1; then
    echo "setup: MISSING aws (awscli): the S3 cross-checks with awscli will fail"
  fi
fi
