#!/usr/bin/env bash
# Times drumrender against the I/O floor (bench/floor.cpp) and SoX on the scenarios
# of bench/gen_scenarios.py, with hyperfine: one invocation per scenario, so the
# commands of a scenario run side by side on the same machine state. Prints the
# medians' ratios (drumrender / floor), and the peak memory of the million-line
# score against the one-line score.
#
#   bench/compare.sh [--runs N] [--cpus LIST] [--baseline BIN] [--only NAME] [--keep DIR]
#
#   --runs N        timed runs of each command (default 20, after 3 warm-up runs)
#   --cpus LIST     run everything under `taskset -c LIST` (e.g. 0,1 for two cores)
#   --baseline BIN  also time another drumrender binary (an older build) on each scenario
#                   and check that it wrote the same file
#   --only NAME     time only that scenario: groove, million-lines, sample-hits,
#                   kick-hits, one-line, snare-10s or hits-after-end
#   --keep DIR      keep the scenarios, the output files and hyperfine's report and JSON
#                   of every invocation in DIR
#
# drumrender runs twice per scenario: with DRUMRENDER_THREADS unset (all online
# CPUs) and with DRUMRENDER_THREADS=1 (the sequential path). The scenarios of a few
# milliseconds (sample-hits, kick-hits, one-line) run every command 10 times in a
# row per timed run; the ratios are unchanged by it, the noise is smaller. Builds the Release
# programs in $BUILD_DIR (default build/) first. Needs hyperfine and python3; SoX
# and /usr/bin/time are used when installed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=20
cpus=
baseline=
only=
keep=
while (($# > 0)); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    --only) only=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "compare.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
command -v hyperfine >/dev/null || { echo "compare.sh: hyperfine is not installed" >&2; exit 2; }

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDRUMRENDER_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target drumrender drumkit drumrender_floor >/dev/null
bin=$root/$build/drumrender
floor=$root/$build/drumrender_floor

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work=$(realpath "$keep")
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/samples" "$work/out"
"$root/$build/drumkit" "$work/samples" >/dev/null
python3 "$root/bench/gen_scenarios.py" "$work/samples" "$work"

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

# The SoX yardstick for a score of sample hits: every hit a piped, padded input of
# one `sox -m`, mixed at the hit's volume into a 10-second mono 16-bit file.
sox_script() {
  local score=$1 script=$2
  awk -v out="$work/out/sox.wav" '
    BEGIN {
      file["s_bd"] = "kick.wav"; file["s_hhc"] = "chh.wav"; file["s_sd"] = "sd.wav"; file["s_hho"] = "ohh.wav"
      file["s_ride"] = "ride.wav"; file["s_crash"] = "crash.wav"; file["s_tamb"] = "tamb.wav"
      printf "exec sox -R -m"
    }
    ($1 in file) { printf " -v %s \"|sox -R %s -p pad %.3f\"", $4, file[$1], $2 / 1000 }
    END { printf " -b 16 -c 1 -r 44100 %s trim 0 10\n", out }' "$score" >"$script"
}

# Repeats a command: the short scenarios run each command several times per timed
# run, so that a run lasts long enough for hyperfine to subtract the shell's start.
repeat() {
  if (($1 == 1)); then
    echo "$2"
  else
    echo "i=0; while [ \$i -lt $1 ]; do $2; i=\$((i + 1)); done"
  fi
}

# time_scenario NAME KIT REPEAT [EXTRA_NAME EXTRA_COMMAND]...: one hyperfine invocation.
time_scenario() {
  local name=$1 kit=$2 rep=$3
  shift 3
  [ -n "$only" ] && [ "$only" != "$name" ] && return 0
  local score=$work/$name.txt
  local cmds=(-n floor "$(repeat "$rep" "$floor $work/out/floor.wav < $score")"
    -n drumrender "$(repeat "$rep" "$bin $work/out/all.wav < $score")"
    -n drumrender-1-thread "$(repeat "$rep" "DRUMRENDER_THREADS=1 $bin $work/out/one.wav < $score")")
  [ -n "$baseline" ] && cmds+=(-n baseline "$(repeat "$rep" "$baseline $work/out/base.wav < $score")")
  while (($# >= 2)); do
    cmds+=(-n "$1" "$(repeat "$rep" "$2")")
    shift 2
  done
  echo "== $name" >&2
  echo "$rep" >"$work/$name.repeat"
  (cd "$work/$kit" && "${pin[@]}" hyperfine --style basic -w 3 -r "$runs" --export-json "$work/$name.json" "${cmds[@]}") \
    >"$work/$name.hyperfine.txt" 2>&1
  cmp -s "$work/out/all.wav" "$work/out/one.wav" || echo "compare.sh: $name: the two thread settings wrote different files" >&2
  if [ -n "$baseline" ]; then
    cmp -s "$work/out/all.wav" "$work/out/base.wav" || echo "compare.sh: $name: the baseline wrote a different file" >&2
  fi
}

short=10  # repeats of the scenarios that take a few milliseconds
time_scenario groove kit 1
time_scenario million-lines kit 1
if command -v sox >/dev/null; then
  sox_script "$work/sample-hits.txt" "$work/sox-sample-hits.sh"
  time_scenario sample-hits kit $short sox "sh $work/sox-sample-hits.sh"
else
  time_scenario sample-hits kit $short
fi
# The canonical run changes folder with the shell's own cd (a subshell would add a
# fork to every run of it and flatter the ratio).
time_scenario kick-hits kit-list $short canonical-kick "cd $work/kit; $bin $work/out/canonical.wav < $work/kick-hits.txt"
time_scenario one-line kit $short
time_scenario snare-10s kit 1
time_scenario hits-after-end kit 1

# Peak memory (maximum resident set size) of the million-line and the one-line
# score: the median of 7 runs each, since it moves by a few pages from run to run.
peak=
if [ -x /usr/bin/time ] && { [ -z "$only" ] || [ "$only" = million-lines ]; }; then
  rss() {
    for _ in 1 2 3 4 5 6 7; do
      (cd "$work/kit" && "${pin[@]}" /usr/bin/time -v "$bin" "$work/out/rss.wav" <"$work/$1.txt" 2>&1 >/dev/null) |
        awk '/Maximum resident set size/ { print $NF }'
    done | sort -n | sed -n 4p
  }
  peak="$(rss million-lines) $(rss one-line)"
fi

python3 - "$work" "$peak" "${cpus:-all}" <<'PY'
import json, os, sys
work, peak, cpus = sys.argv[1], sys.argv[2].split(), sys.argv[3]
print(f"CPUs: {cpus}; medians of hyperfine runs; ratios are drumrender / floor unless named")
print(f"{'scenario':16} {'floor ms':>9} {'all threads':>12} {'1 thread':>9} {'baseline':>9}  other")
for name in ["groove", "million-lines", "sample-hits", "kick-hits", "one-line", "snare-10s", "hits-after-end"]:
    path = os.path.join(work, name + ".json")
    if not os.path.exists(path):
        continue
    rep = int(open(os.path.join(work, name + ".repeat")).read())
    med = {r["command"]: r["median"] / rep for r in json.load(open(path))["results"]}
    floor = med["floor"]
    ratio = lambda key: f"{med[key] / floor:.2f}x" if key in med else "-"
    other = ""
    if "sox" in med:
        other = f"sox / drumrender {med['sox'] / med['drumrender']:.1f}x"
    if "canonical-kick" in med:
        other = f"LIST kick / canonical kick {med['drumrender'] / med['canonical-kick']:.2f}x"
    print(f"{name:16} {floor * 1000:9.2f} {ratio('drumrender'):>12} {ratio('drumrender-1-thread'):>9} "
          f"{ratio('baseline'):>9}  {other}")
if len(peak) == 2:
    big, small = (int(x) for x in peak)
    print(f"peak memory: million-line {big} KB, one-line {small} KB: {big / small:.3f}x")
PY
