#!/usr/bin/env bash
# Times `drumscore check` against drumrender on the same scores, side by side with
# hyperfine, and prints the ratio of the medians (check / drumrender) and check's
# peak memory, on the scenarios of bench/gen_scenarios.py and a ten-million-line
# score of closed hats (made once in the work folder).
#
#   bench/check_compare.sh [--runs N] [--only NAME] [--keep DIR]
#
# Builds the Release programs in $BUILD_DIR (default build/) first. Needs hyperfine,
# python3 and /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=10
only=
keep=
while (($# > 0)); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "check_compare.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
command -v hyperfine >/dev/null || { echo "check_compare.sh: hyperfine is not installed" >&2; exit 2; }
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 4 --target drumrender drumkit drumscore >/dev/null
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work=$(realpath "$keep")
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/samples"
"$root/$build/drumkit" "$work/samples" >/dev/null
python3 bench/gen_scenarios.py "$work/samples" "$work/scores" >/dev/null
if [ ! -f "$work/scores/ten-million-lines.txt" ]; then
  python3 -c "
import sys
with open(sys.argv[1], 'w') as f:
    f.write('len 10000 0 0\n')
    f.writelines('s_hhc0 %.3f 2 0.5\n' % (i / 1000.0) for i in range(10000000))
" "$work/scores/ten-million-lines.txt"
fi
cd "$work/scores/kit"
printf '%-18s %10s %10s %8s %12s\n' scenario check_ms render_ms ratio check_peak
for score in ../*.txt; do
  name=$(basename "$score" .txt)
  [ -n "$only" ] && [ "$only" != "$name" ] && continue
  hyperfine -N -w 2 -r "$runs" -i --export-json "$work/$name.json" \
    "$root/$build/drumscore check $score" \
    "sh -c '$root/$build/drumrender $work/out.wav < $score'" >/dev/null 2>&1
  read -r check_ms render_ms < <(python3 -c "
import json, statistics, sys
r = json.load(open(sys.argv[1]))['results']
print(*(round(statistics.median(x['times']) * 1000, 1) for x in r))" "$work/$name.json")
  /usr/bin/time -f '%M' -o "$work/peak" "$root/$build/drumscore" check "$score" >/dev/null 2>&1 || true
  peak=$(tail -1 "$work/peak")
  printf '%-18s %10s %10s %8s %9s KiB\n' "$name" "$check_ms" "$render_ms" \
    "$(python3 -c "print(round($check_ms / $render_ms, 2))")" "$peak"
done
