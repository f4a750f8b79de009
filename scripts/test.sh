#!/usr/bin/env bash
# The whole test suite: unit tests and the end-to-end tests under ctest, in
# the developer build. Usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev
ctest --preset dev
