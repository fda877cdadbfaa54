#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
exec ./build/bp-docdb-metrics "$@"
