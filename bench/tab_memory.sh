#!/usr/bin/env bash
# Wall time and peak memory of `drumscore tab` on a large tab: LINES lines of
# CELLS cells, every cell a hit (hi-hat, snare and kick lines in turn), at
# --bpm 1000 --steps-per-beat 64 (about 10 s of groove), the score sent to
# /dev/null. Each DRUMSCORE given is run RUNS times; the fastest run is shown.
#   bench/tab_memory.sh [DRUMSCORE ...]          (default: build/drumscore)
#   LINES=6000 CELLS=10700 RUNS=3 bench/tab_memory.sh before/drumscore build/drumscore
# The default size is the 64 MB case: 6,000 lines x 10,700 cells. Needs GNU time
# (Debian: time) for the peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${LINES:-6000}
cells=${CELLS:-10700}
runs=${RUNS:-3}
[ -x /usr/bin/time ] || { echo "bench/tab_memory.sh needs GNU time (Debian: time)" >&2; exit 1; }
if [ "$#" -eq 0 ]; then
  cmake -S . -B build >/dev/null
  cmake --build build -j "${JOBS:-4}" --target drumscore >/dev/null
  set -- build/drumscore
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk -v lines="$lines" -v cells="$cells" 'BEGIN {
  row = ""
  for (i = 0; i < cells; i++) row = row "x"
  split("HH SD BD", label, " ")
  for (n = 0; n < lines; n++) printf "%s|%s|\n", label[n % 3 + 1], row
}' >"$work/big.tab"
size=$(wc -c <"$work/big.tab")
echo "tab: $lines lines x $cells cells, $size bytes"
for program in "$@"; do
  best=""
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f "%e %M" -o "$work/time" "$program" tab --bpm 1000 --steps-per-beat 64 "$work/big.tab" \
      >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    read -r seconds kb <"$work/time"
    if [ -z "$best" ] || awk -v a="$seconds" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best="$seconds $kb"; fi
  done
  read -r seconds kb <<<"$best"
  awk -v p="$program" -v s="$seconds" -v k="$kb" -v size="$size" \
    'BEGIN { printf "%-40s %8.2f s  peak %7.0f MB  (%.2f x the tab)\n", p, s, k / 1024, k * 1024 / size }'
done
