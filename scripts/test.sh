#!/usr/bin/env bash
# Builds drumrender with its tests and runs every test.
#   scripts/test.sh                 Release build in build/
#   BUILD_DIR=... CMAKE_ARGS=... scripts/test.sh   another build (e.g. sanitizers)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build_dir=${BUILD_DIR:-build}
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -DDRUMRENDER_TESTS=ON ${CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
