#!/usr/bin/env bash
# The main job: build cli and the reference game service, start the service, run cli
# with the given kind (default pig) against it, show its output, stop the
# service. Usage: scripts/demo.sh [kind]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
kind="${1-pig}"

# Progress on the screen; on a failure the build's own errors show here too.
echo "demo: configuring and building cli and the game service" >&2
cmake --preset dev >/dev/null
cmake --build --preset dev --target cli game-service ||
  { echo "demo: the build failed (errors above)" >&2; exit 1; }

log=$(mktemp)
./build/dev/tools/game-service/game-service >"$log" 2>&1 &
service=$!
trap 'kill "$service" 2>/dev/null; wait "$service" 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 1 100); do
  grep -q listening "$log" && break
  kill -0 "$service" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
grep -q listening "$log" || { echo "demo: the game service did not start" >&2; exit 1; }
echo "demo: the game service listens on localhost:50051; running cli $kind" >&2

status=0
./build/dev/cmd/cli/cli "$kind" || status=$?
exit "$status"
