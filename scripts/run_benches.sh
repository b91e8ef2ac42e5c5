#!/usr/bin/env bash
# Runs every benchmark under bench/ with the given interpreter; each prints its own figures.
set -euo pipefail
py="$1"
for b in bench/*.py; do
  echo "== $b"
  "$py" "$b"
done
for b in build/dev/bench_*; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b"
done
