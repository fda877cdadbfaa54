#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs it for a short while against the bundled
# local peers (a fake DocumentDB, a recording monitoring service, a UDP aggregator listener),
# all on 127.0.0.1, showing what reaches them. Ctrl-C stops everything cleanly.
# Usage: scripts/demo.sh [seconds]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build >/dev/null
exec /usr/bin/python3 scripts/demo.py --agent build/bp-docdb-metrics --peers tests/peers --seconds "${1:-20}"
