#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in a normal build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer and once under ThreadSanitizer; then every fuzz
# target for 60 s.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# Tests start many short-lived agents; the driver's shared-memory counters would leave a
# /dev/shm file behind each of them.
export MONGOC_DISABLE_SHM=1

jobs=$(nproc)
bash scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs")

# Leaks fail the run: what the program keeps on purpose until it ends is still reachable, and
# LeakSanitizer reports only memory nothing points to any more.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/build.sh build-asan -DBP_SANITIZE=ON -DBP_BENCH=OFF
(cd build-asan && ctest --output-on-failure -j "$jobs")

# Any race fails the test that ran into it (exit status 66). The suppressions cover only the
# database driver's libraries, which are not instrumented. Tasks still running when the agent
# ends by _exit are ended with it by design, so they are no thread leak; and the tool's exit
# sleep of 1 s would push the stop tests past their bound.
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp:report_thread_leaks=0:atexit_sleep_ms=0:second_deadlock_stack=1"
bash scripts/build.sh build-tsan -DBP_SANITIZE=thread -DBP_BENCH=OFF
(cd build-tsan && ctest --output-on-failure -j "$jobs")

# The parsers fed from outside (the capture agent's stream, query texts), from their seeds.
bash scripts/fuzz.sh 60
