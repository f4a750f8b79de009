#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when any is
# missing, and the interop server's npm packages (versions pinned in its
# package-lock.json). Needs root (or sudo) only when something must be
# installed from Debian.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(
  g++ clang cmake ninja-build git ca-certificates pkg-config libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  protobuf-compiler libprotobuf-dev libprotoc-dev libgrpc++-dev protobuf-compiler-grpc
  python3 python3-pytest python3-hpack python3-hyperframe python3-protobuf grpc-proto
  iproute2 util-linux mount libclang-rt-14-dev clang-format-14 unicode-data
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node and npm for the grpc-js interop server, from Debian when the machine
# has none of its own.
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The lockfile fixes every version; install scripts are not run.
if [ ! -d tools/interop-server-js/node_modules/@grpc/grpc-js ]; then
  npm ci --prefix tools/interop-server-js --no-audit --no-fund --ignore-scripts
fi
