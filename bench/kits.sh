#!/usr/bin/env bash
# Measures drumscore --kit on installed Hydrogen kits, in one run:
#   bench/kits.sh [KIT ...]   (default: BJA_Pacific, The Black Pearl 1.0, ForzeeStereo, Audiophob)
# For each kit: the groove renders with status 0 and no "will sound wrong" warning;
# a lone kick is low, a lone closed hat high, a lone snare and crash are heard; the
# first conversion's wall time (median of 5, cache emptied before each); a render
# from the cache against a render from a plain folder holding the same seven files
# (ratio of medians, runs paired). Then a FLAC kick at 48 kHz stereo against sox's
# conversion of it (correlation of the two renders). Needs the Release build,
# hydrogen-drumkits, sox, python3, and hyperfine or farm-bench.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cmake -S . -B build >/dev/null
cmake --build build -j 4 --target drumscore drumrender >/dev/null
drumscore=$root/build/drumscore
groove=$root/examples/kit-groove.txt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME=$work/cache
unset DRUMSCORE_KIT_PATH
(($# > 0)) || set -- BJA_Pacific "The Black Pearl 1.0" ForzeeStereo Audiophob

# analyse.py KIND FILE...: prints the figure a check needs.
cat > "$work/analyse.py" <<'PY'
import math, struct, sys, wave
def samples(path):
    with wave.open(path) as w:
        data = w.readframes(w.getnframes())
    return struct.unpack('<%dh' % (len(data) // 2), data)
kind = sys.argv[1]
if kind == 'lone':  # zero crossings per second and peak over the first 100 ms
    s = samples(sys.argv[2])[:4410]
    z = sum((a < 0) != (b < 0) for a, b in zip(s, s[1:]))
    print('%.0f %d' % (z * 44100.0 / len(s), max(abs(v) for v in s)))
elif kind == 'correlation':
    a, b = samples(sys.argv[2]), samples(sys.argv[3])
    n = min(len(a), len(b))
    ma, mb = sum(a[:n]) / n, sum(b[:n]) / n
    num = sum((x - ma) * (y - mb) for x, y in zip(a[:n], b[:n]))
    den = math.sqrt(sum((x - ma) ** 2 for x in a[:n]) * sum((y - mb) ** 2 for y in b[:n]))
    print('%.5f' % (num / den))
PY

# median_seconds PREPARE COMMAND...: the median wall time of 5 runs, PREPARE before each.
median_seconds() {
  local prepare=$1
  shift
  hyperfine -N --runs 5 --prepare "$prepare" --export-json "$work/t.json" "$(printf '%q ' "$@")" >/dev/null 2>&1
  python3 -c "import json; print('%.3f' % json.load(open('$work/t.json'))['results'][0]['median'])"
}

# ratio_of_medians B A...: for command A (its words) against command B (one string,
# no blanks inside a word), the median of the paired ratios A/B (farm-bench), else
# the ratio of the medians (hyperfine).
ratio_of_medians() {
  local b=$1
  shift
  if command -v farm-bench >/dev/null 2>&1; then
    farm-bench -n 40 --warmup 3 --vs "$b" -- "$@" 2>&1 |
      awk '/^A\/B wall/ {print "median " $4 " (min " $3 ", max " $5 ")"}'
  else
    hyperfine -N --warmup 3 --runs 40 --export-json "$work/r.json" "$(printf '%q ' "$@")" "$b" >/dev/null 2>&1
    python3 -c "import json; r = json.load(open('$work/r.json'))['results']; print('%.3f' % (r[0]['median'] / r[1]['median']))"
  fi
}

cd "$work"
for kit in "$@"; do
  echo "== $kit"
  rm -rf "$XDG_CACHE_HOME"
  if ! "$drumscore" render --kit "$kit" "$groove" groove.wav 2>err.txt; then
    echo "render failed:"; cat err.txt; continue
  fi
  if grep -q "will sound wrong" err.txt; then echo "  WARNS: will sound wrong"; else echo "  groove: status 0, no 'will sound wrong'"; fi
  for command in s_bd s_hhc s_sd s_crash; do
    printf 'len 500 0 0\n%s 0 0 1\n' "$command" > lone.txt
    "$drumscore" render --kit "$kit" lone.txt lone.wav 2>/dev/null
    read -r crossings peak < <(python3 analyse.py lone lone.wav)
    echo "  lone $command: $crossings zero crossings/s, peak $peak"
  done
  echo "  first conversion (render, cache empty): $(median_seconds "rm -rf $XDG_CACHE_HOME" "$drumscore" render --kit "$kit" "$groove" first.wav) s"
  "$drumscore" render --kit "$kit" "$groove" cached.wav 2>err.txt
  used=$(sed -n 's/.*using .* in \(\/[^ ]*\).*/\1/p' err.txt | head -n 1)
  rm -rf plain && mkdir plain && cp "$used"/*.wav plain/
  echo "  render from the cache / from a plain folder: $(ratio_of_medians \
    "$drumscore render --kit $work/plain $groove p.wav" "$drumscore" render --kit "$kit" "$groove" c.wav)"
done

echo "== FLAC kick at 48 kHz stereo against sox's conversion"
mkdir -p flac soxed
source=/usr/share/hydrogen/data/drumkits/ForzeeStereo/Kick-4.wav
sox "$source" -r 48000 -c 2 flac/kick.flac
sox flac/kick.flac -b 16 -c 1 -r 44100 -e signed-integer soxed/kick.wav
printf 'len 2000 0 0\ns_bd 0 0 0.5\ns_bd 500 0 0.7\ns_bd 1000 0 0.5\n' > kicks.txt
"$drumscore" render --kit flac kicks.txt ours.wav 2>/dev/null
"$drumscore" render --kit soxed kicks.txt theirs.wav 2>/dev/null
echo "  correlation of the two renders: $(python3 analyse.py correlation ours.wav theirs.wav)"
