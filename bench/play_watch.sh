#!/usr/bin/env bash
# Measures `drumscore play --watch` on a 10 s groove, saved as an editor saves (a
# new file renamed over the old one), with a stand-in player that notes when it
# reads its first byte and then swallows the stream:
#
#   latency  from each save to the player's first byte, over the first
#            --latency-saves saves: median, 90th percentile and worst, and the
#            median as a ratio of the 150 ms goal and beyond the settle time
#   memory   the watcher's resident size after 10 saves and after --saves saves
#            (each save waits for its round), and their ratio
#
#   bench/play_watch.sh [--saves N] [--latency-saves N] [--keep DIR]
#
# Builds the Release drumscore and drumkit in $BUILD_DIR (default build/) first.
# Needs bash 5 (EPOCHREALTIME) and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
saves=1000
latency_saves=20
keep=
while (($#)); do
  case $1 in
    --saves) saves=$2; shift 2 ;;
    --latency-saves) latency_saves=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    *) echo "usage: bench/play_watch.sh [--saves N] [--latency-saves N] [--keep DIR]" >&2; exit 2 ;;
  esac
done
((saves >= 10 && latency_saves >= 1)) || { echo "bench/play_watch.sh: --saves at least 10, --latency-saves at least 1" >&2; exit 2; }
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target drumscore drumkit >/dev/null
drumscore=$(realpath "$build/drumscore")
drumkit=$(realpath "$build/drumkit")
if [[ -n $keep ]]; then
  mkdir -p "$keep"
  work=$(realpath "$keep")
else
  work=$(mktemp -d)
fi
watcher=
cleanup() {
  if [[ -n $watcher ]]; then kill -TERM "$watcher" 2>/dev/null || true; wait "$watcher" 2>/dev/null || true; fi
  [[ -n $keep ]] || rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/kit" "$work/song"
"$drumkit" "$work/kit" >/dev/null
firsts=$work/first-bytes
: > "$firsts"
cat > "$work/player" <<EOF
#!/bin/bash
IFS= read -r -d '' -N 1 _
echo "\$EPOCHREALTIME" >> '$firsts'
exec cat > /dev/null
EOF
chmod +x "$work/player"

# A 10 s groove at 120 BPM: sampled kick and crash, synthesized snare and hats;
# each save changes the hats' level, as an edit would.
groove() {
  awk -v level="$1" 'BEGIN {
    print "len 10000 0 0"
    print "s_crash 0 0 0.6"
    for (t = 0; t < 10000; t += 125) printf "s_hhc0 %d 80 %.2f\n", t, level
    for (t = 0; t < 10000; t += 500) print "s_bd " t " 0 1"
    for (t = 250; t < 10000; t += 500) print "s_sd0 " t " 200 0.8"
  }'
}
save() {
  groove "0.$((30 + $1 % 50))" > "$work/song/.groove.txt.swp"
  mv "$work/song/.groove.txt.swp" "$work/song/groove.txt"
}
rounds() { wc -l < "$firsts"; }
wait_rounds() {
  local want=$1 tries=0
  while (($(rounds) < want)); do
    sleep 0.005
    ((++tries < 4000)) || { echo "bench/play_watch.sh: round $want never reached the player" >&2; cat "$work/err" >&2; exit 1; }
  done
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$watcher/status"; }

save 0
(cd "$work/song" && DRUMSCORE_PLAYER=$work/player exec "$drumscore" play --watch --kit "$work/kit" groove.txt 2> "$work/err") &
watcher=$!
wait_rounds 1

saved_at=()
for ((i = 1; i <= saves; ++i)); do
  # Let the last round's settle time pass, so that every save is a round of its own.
  sleep 0.02
  save "$i"
  ((i <= latency_saves)) && saved_at+=("$EPOCHREALTIME")
  wait_rounds $((i + 1))
  ((i == 10)) && rss_10=$(rss_kb)
done
rss_last=$(rss_kb)

python3 - "$firsts" "$latency_saves" "$rss_10" "$rss_last" "$saves" "${saved_at[@]}" <<'EOF'
import statistics, sys
firsts_path, count, rss_10, rss_last, saves = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
saved = [float(t) for t in sys.argv[6:]]
firsts = [float(line) for line in open(firsts_path)][1:1 + count]
ms = sorted((f - s) * 1000 for f, s in zip(firsts, saved))
median = statistics.median(ms)
p90 = ms[min(len(ms) - 1, int(0.9 * len(ms)))]
print(f"save to first byte over {len(ms)} saves: median {median:.1f} ms, p90 {p90:.1f} ms, worst {ms[-1]:.1f} ms")
print(f"  median / 150 ms goal: {median / 150:.2f}; beyond the 100 ms settle time: {median - 100:.1f} ms")
print(f"watcher's resident size: {rss_10} kB after 10 saves, {rss_last} kB after {saves}: ratio {rss_last / rss_10:.3f}")
EOF
