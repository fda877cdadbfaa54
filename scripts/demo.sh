#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs it against the bundled local peers (a fake
# DocumentDB whose load changes over time, a recording monitoring service over HTTPS, a UDP
# aggregator listener), all on 127.0.0.1, showing once a second what reaches them and the
# agent's log. Ctrl-C stops everything cleanly; otherwise it stops by itself after [seconds].
# Usage: scripts/demo.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/install-deps.sh
echo "building the agent in build/ ..."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target bp-docdb-metrics -j "$(nproc)" >/dev/null
exec /usr/bin/python3 scripts/demo.py --agent build/bp-docdb-metrics --peers tests/peers --seconds "$seconds"
