#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs it against the bundled local peers (a fake
# DocumentDB whose load, operations in progress and sizes change over time, a recording
# monitoring service over HTTPS, a UDP aggregator listener, and a stand-in for the capture
# agent that streams query samples over the agent's local link, an abstract Unix socket), all
# on 127.0.0.1, showing once a second what reaches them and the agent's log. Ctrl-C stops
# everything cleanly; otherwise it stops by itself after [seconds].
# Usage: scripts/demo.sh [seconds]   (default 60; CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/install-deps.sh
echo "building the agent and the capture agent's stand-in in build/ ..."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(bp-docdb-metrics)
gob=()
# The stand-in is the tests' Go gob writer, built when Go is there (install-deps.sh installs it).
if grep -q '^BP_GO:FILEPATH=/' build/CMakeCache.txt; then
  targets+=(gob_writer)
  gob=(--gob-writer build/tests/peers/gob_writer)
else
  echo "no Go toolchain: the demo runs without the capture agent's stand-in (no query samples)"
fi
cmake --build build --target "${targets[@]}" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
exec /usr/bin/python3 scripts/demo.py --agent build/bp-docdb-metrics "${gob[@]}" --peers tests/peers \
  --seconds "$seconds"
