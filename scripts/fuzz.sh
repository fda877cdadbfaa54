#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, clang-14 with libFuzzer, ASan and UBSan) and runs each for a
# fixed budget, starting from a copy of its seed corpus so the committed seeds stay as they
# are. Fails on any crash, sanitizer report, leak, time-out or out-of-memory.
#   scripts/fuzz.sh [seconds per target, default 60] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

# One line per target: the name of fuzz/<name>_fuzz.cpp (and of fuzz/corpus/<name>/), then
# extra libFuzzer flags.
targets=(
  "gob_decoder -max_len=65536"
  "config_file -max_len=65536"
  "text_digest -max_len=4096"
  "bson_value -max_len=65536"
)

budget=${1:-60}
shift || true
only=("$@")

build=${FUZZ_BUILD_DIR:-build-fuzz}
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-6}" >/dev/null

status=0
for line in "${targets[@]}"; do
  read -r name flags <<<"$line"
  if [ ${#only[@]} -gt 0 ] && [[ ! " ${only[*]} " == *" $name "* ]]; then continue; fi
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$name/." "$work/" 2>/dev/null || true
  log="$build/$name.log"
  rc=0
  # shellcheck disable=SC2086
  (cd "$build" && "./${name}_fuzz" "$work" -max_total_time="$budget" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 $flags) >"$log" 2>&1 || rc=$?
  rm -rf "$work"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$rc" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: ' "$log"; then
    echo "FAIL $name (exit $rc, ${execs:-?} executions); see $log"
    grep -E 'ERROR:|runtime error:|SUMMARY:' "$log" | head -5
    status=1
  else
    echo "ok   $name: ${execs:-?} executions in ${budget}s"
  fi
done
exit $status
