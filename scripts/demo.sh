#!/usr/bin/env bash
# Builds drumrender and drumkit, makes the sample kit in a scratch folder and renders
# the example groove there. Prints where the WAV file is.
#   DEMO_DIR=... scripts/demo.sh     another scratch folder (default build/demo)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh build
cmake -S . -B build >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}" --target drumrender drumkit >/dev/null
demo_dir=${DEMO_DIR:-build/demo}
mkdir -p "$demo_dir"
cd "$demo_dir"
"$root/build/drumkit" . > kit.log
"$root/build/drumrender" groove.wav < "$root/examples/kit-groove.txt" > render.log
echo "Made the sample kit in $(pwd) (see kit.log)."
echo "Rendered $(pwd)/groove.wav from examples/kit-groove.txt ($(wc -c < groove.wav) bytes; log in render.log)."
