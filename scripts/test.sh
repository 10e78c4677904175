#!/usr/bin/env bash
# Builds drumrender with its tests (and the benchmarks, when Google Benchmark is
# installed) and runs every test.
#   scripts/test.sh                                  Release build in build/
#   BUILD_DIR=... CMAKE_ARGS=... scripts/test.sh     another build (e.g. sanitizers)
#   JOBS=N scripts/test.sh                           N parallel jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
build_dir=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -DDRUMRENDER_TESTS=ON ${CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
