#!/usr/bin/env bash
# Times `drumscore midi` on the MIDI files that used to take minutes, with
# hyperfine, and prints each one's median wall time and peak memory:
#
#   tick    a million kicks at one tick (3 MB, running status)
#   tempo   a million kicks a tick apart under a tempo of 1 us a quarter
#   cap     (with --cap) a 64 MiB file of note-ons at one tick: 22 million notes,
#           the most the verb reads
#
#   bench/midi_time.sh [--runs N] [--warmup N] [--baseline BIN] [--cap] [--keep DIR]
#
#   --runs N        timed runs of each command (default 5)
#   --warmup N      runs before them that are not timed (default 1)
#   --baseline BIN  also time another drumscore binary (an older build) side by side
#                   and print the ratio of the medians (BIN / this build); check
#                   that both wrote the same hits (the len line may differ)
#   --cap           add the 64 MiB file (its score is 22 million lines: slow)
#   --keep DIR      keep the files, the scores and hyperfine's JSON in DIR
#
# Builds the Release drumscore in $BUILD_DIR (default build/) first. Needs
# hyperfine and python3; the peak memory needs /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=5
warmup=1
baseline=
cap=0
keep=
while (($#)); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    --cap) cap=1; shift ;;
    --keep) keep=$2; shift 2 ;;
    *) echo "usage: bench/midi_time.sh [--runs N] [--warmup N] [--baseline BIN] [--cap] [--keep DIR]" >&2; exit 2 ;;
  esac
done
command -v hyperfine >/dev/null || { echo "bench/midi_time.sh needs hyperfine" >&2; exit 1; }
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target drumscore >/dev/null
drumscore=$(realpath "$build/drumscore")
if [[ -n $keep ]]; then
  mkdir -p "$keep"
  work=$(realpath "$keep")
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

# Format 0, 96 ticks a quarter, one track: an optional tempo event, then count
# kicks on channel 10 `delta` ticks apart in running status.
python3 - "$work" "$cap" <<'EOF'
import struct, sys
work, cap = sys.argv[1], sys.argv[2] == "1"
def midi(count, delta, us_per_quarter=None):
    events = bytearray()
    if us_per_quarter is not None:
        events += b"\x00\xff\x51\x03" + struct.pack(">I", us_per_quarter)[1:]
    events += b"\x00\x99\x24\x64" + bytes([delta, 0x24, 0x64]) * (count - 1) + b"\x00\xff\x2f\x00"
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(events)) + events
files = {"tick": (1000000, 0, None), "tempo": (1000000, 1, 1)}
if cap:
    files["cap"] = (((64 << 20) - 14 - 8 - 4 - 4) // 3, 0, None)
for name, (count, delta, us) in files.items():
    with open(f"{work}/{name}.mid", "wb") as out:
        out.write(midi(count, delta, us))
    with open(f"{work}/{name}.notes", "w") as out:
        out.write(str(count))
EOF

names=(tick tempo)
((cap)) && names+=(cap)
printf '%-6s %10s %12s %14s\n' file notes median 'peak memory'
for name in "${names[@]}"; do
  file=$work/$name.mid
  commands=("$drumscore midi $file")
  [[ -n $baseline ]] && commands+=("$baseline midi $file")
  hyperfine --runs "$runs" --warmup "$warmup" --style none --export-json "$work/$name.json" \
    --output=null "${commands[@]}" >/dev/null 2>&1
  peak=-
  if [[ -x /usr/bin/time ]]; then
    /usr/bin/time -o "$work/$name.peak" -f '%M' "$drumscore" midi "$file" >"$work/$name.score" 2>/dev/null
    peak="$(($(tail -1 "$work/$name.peak") / 1024)) MiB"
  fi
  python3 - "$work/$name.json" "$name" "$(cat "$work/$name.notes")" "$peak" <<'EOF'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
name, notes, peak = sys.argv[2], int(sys.argv[3]), sys.argv[4]
print(f"{name:<6} {notes:>10} {runs[0]['median']:>10.3f} s {peak:>14}")
if len(runs) > 1:
    print(f"{'':<6} baseline {runs[1]['median']:>10.3f} s   ratio baseline / this build: {runs[1]['median'] / runs[0]['median']:.1f}")
EOF
  if [[ -n $baseline ]] && ! cmp -s <("$baseline" midi "$file" 2>/dev/null | tail -n +2) <(tail -n +2 "$work/$name.score"); then
    echo "$name: the baseline wrote other hits" >&2
  fi
done
