#!/usr/bin/env bash
# Builds every libFuzzer target in fuzz/ with clang (ASan + UBSan) and runs each one
# for SECONDS seconds on a copy of its seed corpus; fails on the first finding.
#   scripts/fuzz.sh [SECONDS]     (default 60)
# The tree is left as it was: corpora grow in a scratch directory, and a finding is
# kept there (its path is printed) to be turned into a regression test.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2; }

# clang and its sanitizer and libFuzzer runtimes (deps.sh installs them if missing).
scripts/deps.sh fuzz

build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRUMRENDER_FUZZ=ON \
  -DDRUMRENDER_TESTS=OFF -DDRUMRENDER_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/drumrender-fuzz-run-XXXXXX")
status=0
shopt -s nullglob
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  kind=${name%_fuzz}
  corpus="$scratch/$kind/corpus"
  mkdir -p "$corpus" "$scratch/$kind/findings"
  if [ -d "fuzz/corpus/$kind" ]; then cp -R "fuzz/corpus/$kind/." "$corpus/"; fi
  args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$scratch/$kind/findings/")
  # Paths are absolute: a target works in a private directory of its own.
  if [ -f "fuzz/$kind.dict" ]; then args+=(-dict="$PWD/fuzz/$kind.dict"); fi
  echo "== $name: ${seconds}s"
  if ! "$build_dir/$name" "${args[@]}" "$corpus" >"$scratch/$kind/log" 2>&1; then
    status=1
    tail -n 40 "$scratch/$kind/log"
    echo "FINDING in $name: inputs in $scratch/$kind/findings/" >&2
    continue
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$scratch/$kind/log" || true
done
if [ "$status" -eq 0 ]; then rm -rf "$scratch"; fi
exit "$status"
