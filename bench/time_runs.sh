#!/usr/bin/env bash
# Times whole runs of drumrender on the example scores with the demo kit:
#   bench/time_runs.sh [RUNS]        (default 50 runs of each score)
# Builds the Release programs first. Prints the mean wall time of one run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${1:-50}
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target drumrender drumkit >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/build/drumkit" "$work" >/dev/null
cd "$work"
for score in "$root"/examples/*.txt; do
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do
    "$root/build/drumrender" out.wav < "$score" >/dev/null
  done
  end=$(date +%s%N)
  awk -v name="$(basename "$score")" -v ns=$((end - start)) -v n="$runs" \
    'BEGIN { printf "%-20s %8.2f ms per run\n", name, ns / n / 1e6 }'
done
