#!/usr/bin/env bash
# Times drumscore render on whole songs against the tools a user would pick
# instead, with hyperfine (the commands of each figure side by side in one
# invocation), and checks the song path against drumrender:
#
#   song     a 3-minute drum MIDI song (about 1,100 notes, five tracks, a tempo map)
#            rendered whole by `drumscore render song.mid out.wav`, against
#            `fluidsynth -ni -F out.wav -r 44100 TimGM6mb.sf2 song.mid`; goal >= 30x.
#            Peak memory of the song and of an hour-long score against the bound of
#            2 bytes per output sample plus 48 MB.
#   grooves  COUNT two-bar MIDI grooves through `drumscore render -j N --out-dir`,
#            against GNU parallel running `drumscore midi F | drumrender` in the kit
#            folder over the same files with the same N; goal >= 1x. Both must write
#            the same files.
#   first    the first 10 s of the song rendered long (--to 10) equal drumrender's
#            file for the converted score in the kit folder, byte for byte.
#
#   bench/song.sh [--runs N] [--grooves COUNT] [--jobs N] [--keep DIR]
#
#   --runs N         timed runs of each command (default 10; the grooves: N / 2, at least 3)
#   --grooves COUNT  grooves in the batch (default 1000)
#   --jobs N         jobs of both batch runs (default: the CPUs of the affinity mask)
#   --keep DIR       keep the files, the outputs and hyperfine's JSON in DIR
#
# drumscore render runs without --kit from a folder of its own, so it plays
# drumkit's kit from the kit cache (made by an untimed first run under
# $XDG_CACHE_HOME of the work folder). Builds the Release programs in $BUILD_DIR
# (default build/). Needs hyperfine, python3, GNU parallel, fluidsynth with the
# timgm6mb-soundfont package and /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=10
grooves=1000
jobs=$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
keep=
while (($#)); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --grooves) grooves=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "usage: bench/song.sh [--runs N] [--grooves COUNT] [--jobs N] [--keep DIR]" >&2; exit 2 ;;
  esac
done
soundfont=/usr/share/sounds/sf2/TimGM6mb.sf2
for tool in hyperfine python3 parallel fluidsynth /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench/song.sh needs $tool" >&2; exit 2; }
done
[[ -f $soundfont ]] || { echo "bench/song.sh needs $soundfont (Debian: timgm6mb-soundfont)" >&2; exit 2; }

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target drumrender drumkit drumscore >/dev/null
drumscore=$root/$build/drumscore
drumrender=$root/$build/drumrender
if [[ -n $keep ]]; then
  mkdir -p "$keep"
  work=$(realpath "$keep")
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/kit" "$work/here" "$work/cache"
export XDG_CACHE_HOME=$work/cache
"$root/$build/drumkit" "$work/kit" >/dev/null
python3 bench/gen_songs.py "$work" "$grooves"
cd "$work/here"
"$drumscore" render ../song.mid warm.wav 2>/dev/null  # writes the cached kit once

# The median of command `index` in a hyperfine JSON file.
median() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"])' "$1" "$2"; }
ratio() { python3 -c 'import sys; print(f"{float(sys.argv[1]) / float(sys.argv[2]):.1f}x")' "$1" "$2"; }
# Peak resident memory in KiB of a command, the median of five runs.
peak_kib() {
  for _ in 1 2 3 4 5; do /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null 2>&1; tail -1 "$work/peak"; done |
    sort -n | sed -n 3p
}
# The bound on peak memory for a WAV file of that path: 2 bytes a sample plus 48 MB.
bound_kib() { python3 -c 'import os, sys; print(((os.path.getsize(sys.argv[1]) - 44) + 48 * 10**6) // 1024)' "$1"; }

echo "== song: 3-minute MIDI song, drumscore render against fluidsynth"
hyperfine --runs "$runs" --warmup 2 --style none --export-json "$work/song.json" \
  "$drumscore render ../song.mid song.wav" \
  "fluidsynth -ni -F fluid.wav -r 44100 $soundfont ../song.mid" >/dev/null
song_median=$(median "$work/song.json" 0)
fluid_median=$(median "$work/song.json" 1)
seconds=$(python3 -c 'import os, sys; print(f"{(os.path.getsize(sys.argv[1]) - 44) / 88200:.1f}")' song.wav)
echo "drumscore render: ${seconds} s of song; fluidsynth / drumscore render: $(ratio "$fluid_median" "$song_median") (goal >= 30x)"
for input in ../song.mid ../hour.txt; do
  out=$(basename "$input").wav
  "$drumscore" render "$input" "$out" 2>/dev/null
  echo "peak memory of drumscore render $(basename "$input"): $(peak_kib "$drumscore" render "$input" "$out") KiB" \
    "(bound: $(bound_kib "$out") KiB)"
done

echo "== grooves: $grooves two-bar grooves, $jobs jobs"
group_runs=$((runs / 2 > 3 ? runs / 2 : 3))
hyperfine --runs "$group_runs" --warmup 1 --style none --export-json "$work/grooves.json" \
  --prepare "rm -rf batch piped && mkdir piped" \
  "$drumscore render -j $jobs --out-dir batch ../grooves/*.mid" \
  "parallel -j $jobs '$drumscore midi {} | (cd ../kit && exec $drumrender $work/here/piped/{/.}.wav >/dev/null)' ::: ../grooves/*.mid" \
  >/dev/null
batch_median=$(median "$work/grooves.json" 0)
parallel_median=$(median "$work/grooves.json" 1)
echo "parallel / drumscore render -j: $(ratio "$parallel_median" "$batch_median") (goal >= 1x)"
rm -rf batch piped && mkdir piped
"$drumscore" render -j "$jobs" --out-dir batch ../grooves/*.mid 2>/dev/null
parallel -j "$jobs" "$drumscore midi {} | (cd ../kit && exec $drumrender $work/here/piped/{/.}.wav >/dev/null)" ::: ../grooves/*.mid
if diff -rq batch piped >/dev/null; then echo "both wrote the same $grooves files"; else echo "the batch and the pipes wrote different files" >&2; exit 1; fi

echo "== first: the first 10 s of the long render against drumrender"
"$drumscore" midi ../song.mid 2>/dev/null | (cd ../kit && "$drumrender" "$work/here/first-drumrender.wav" >/dev/null)
"$drumscore" render --kit ../kit --to 10 ../song.mid first-render.wav 2>/dev/null
if cmp -s first-drumrender.wav first-render.wav; then
  echo "the first 10 s are drumrender's file, byte for byte"
else
  echo "the first 10 s differ from drumrender's file" >&2
  exit 1
fi
