#!/usr/bin/env bash
# build.sh [build-dir] [extra cmake args...]: configures and builds the agent, tests and benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBP_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
