#!/usr/bin/env bash
# Builds drumrender, drumkit and drumscore, makes the sample kit in a scratch folder
# and renders the example groove there. Prints where the WAV file is.
#   DEMO_DIR=... scripts/demo.sh     another scratch folder (default build/demo); the
#                                    kit files in it are replaced
#   JOBS=N scripts/demo.sh           N parallel build jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh build
cmake -S . -B build >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}" --target drumrender drumkit drumscore >/dev/null
demo_dir=${DEMO_DIR:-build/demo}
mkdir -p "$demo_dir"
cd "$demo_dir"
# The folder is the demo's own, so its kit is always brought up to date (--force).
if ! "$root/build/drumkit" --force . > kit.log; then
  cat kit.log >&2
  exit 1
fi
if ! "$root/build/drumrender" groove.wav < "$root/examples/kit-groove.txt" > render.log; then
  tail -n 5 render.log >&2
  exit 1
fi
echo "Made the sample kit in $(pwd) (see kit.log)."
echo "Rendered $(pwd)/groove.wav from examples/kit-groove.txt ($(wc -c < groove.wav) bytes; log in render.log)."
