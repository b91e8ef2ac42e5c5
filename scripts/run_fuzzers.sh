#!/usr/bin/env bash
# Runs every libFuzzer harness of a fuzz build for SECONDS over its seed corpus in
# tests/fuzz/corpus/<harness>/ (`make fuzz`). The seeds are only read: inputs the fuzzer finds
# go to BUILD/runs/new/<harness>/ (emptied first), a failing input to BUILD/runs/crashes/.
# Prints each harness's executions per second and coverage; fails when any harness fails.
# Usage: run_fuzzers.sh BUILD SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: run_fuzzers.sh BUILD SECONDS}
seconds=${2:?usage: run_fuzzers.sh BUILD SECONDS}

runs="$build/runs"
rm -rf "$runs/new" "$runs/logs"
mkdir -p "$runs/new" "$runs/logs" "$runs/crashes"

# GLib and GStreamer keep process-lifetime allocations made on first use; the leak check of
# each input would take them for leaks. Our own code's leaks still count.
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

shopt -s nullglob
harnesses=("$build"/tests/fuzz/fuzz_*)
if [ "${#harnesses[@]}" -eq 0 ]; then
  echo "run_fuzzers: no harness in $build/tests/fuzz" >&2
  exit 1
fi

passed=0
failed=0
for bin in "${harnesses[@]}"; do
  [ -x "$bin" ] && [ -f "$bin" ] || continue
  name=$(basename "$bin")
  corpus="tests/fuzz/corpus/$name"
  if [ ! -d "$corpus" ]; then
    echo "$name: no seed corpus at $corpus" >&2
    failed=$((failed + 1))
    continue
  fi
  mkdir -p "$runs/new/$name"
  log="$runs/logs/$name.log"
  # -timeout: one input running this long is a hang (the endless-loop kind of fault).
  rc=0
  "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$runs/crashes/$name-" "$runs/new/$name" "$corpus" >"$log" 2>&1 || rc=$?
  # The last status line: "#N DONE cov: C ft: F corp: ... exec/s: E ...".
  status=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
  execs=$(sed -n 's/.*stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  rate=$(sed -n 's/.* exec\/s: \([0-9]*\).*/\1/p' <<<"$status")
  if [ "$rc" -eq 0 ]; then
    passed=$((passed + 1))
    printf '%-28s ok    %10s runs  %7s exec/s  cov %s\n' "$name" "${execs:-?}" "${rate:-?}" \
      "${cov:-?}"
  else
    failed=$((failed + 1))
    printf '%-28s FAIL  (exit %s) after %s runs; log %s\n' "$name" "$rc" "${execs:-?}" "$log"
    grep -E 'property violated|ERROR: |SUMMARY|Test unit written|^  [^ ]' "$log" | head -n 20 || true
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
