#!/usr/bin/env bash
# The generated code of two schemas (the game schema, and the schema of every
# field kind), kept in testing/golden so that a change to what the plugin
# writes shows in review. Compares what PLUGIN writes now with the kept
# files; with --update, writes them anew.
# Usage: scripts/golden.sh [--update] PLUGIN   (the plugin is
# build/dev/tools/protoc-gen-reedrpc/protoc-gen-reedrpc once built)
set -euo pipefail
cd "$(dirname "$0")/.."
update=false
if [ "${1:-}" = "--update" ]; then
  update=true
  shift
fi
plugin=$(realpath "$1")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
generate() {  # options, files...
  local opt=$1
  shift
  protoc -I. --plugin=protoc-gen-reedrpc="$plugin" --reedrpc_out="$out" ${opt:+--reedrpc_opt=$opt} "$@"
}
generate namespace=gamemanagerpb api/reedparlor/v1/gamemanager.proto
generate "" testing/proto/kinds.proto testing/proto/other.proto
if $update; then
  rm -rf testing/golden
  cp -r "$out" testing/golden
  echo "testing/golden written"
elif ! diff -ru testing/golden "$out"; then
  echo "the generated code differs from testing/golden; if that is meant, run: scripts/golden.sh --update $1" >&2
  exit 1
fi
