#!/usr/bin/env python3
"""Writes the benchmark scenarios of bench/compare.sh into a folder.

    bench/gen_scenarios.py KIT_DIR OUT_DIR

KIT_DIR holds the seven samples (as drumkit writes them). OUT_DIR receives one
score per scenario (NAME.txt) and two kit folders: kit/ (a copy of KIT_DIR) and
kit-list/ (the same, with kick.wav carrying a 2 MB LIST chunk before "data").
Every score starts with "len 10000 0 0", so every run writes the same 882,044
bytes as the I/O floor. The scores are fixed (a seeded generator), so reruns
time the same work.
"""
import os
import random
import shutil
import struct
import sys

SAMPLE_COMMANDS = ["s_bd", "s_hhc", "s_sd", "s_hho", "s_ride", "s_crash", "s_tamb"]
LIST_BYTES = 2 * 1024 * 1024


def write_score(path, lines):
    with open(path, "w", newline="\n") as f:
        f.write("len 10000 0 0\n")
        f.writelines(lines)


def groove():
    """400 synthesized hits on a 16th grid (100 steps of 100 ms) and 100 sample hits."""
    rnd = random.Random(1)
    lines = []
    for step in range(100):
        t = step * 100
        lines.append("s_hhc0 %d 60 %.2f\n" % (t, 0.3 + 0.4 * rnd.random()))
        lines.append("s_bd0 %d 250 %.2f\n" % (t, 0.6 + 0.4 * rnd.random()))
        lines.append("s_sd0 %d 200 %.2f\n" % (t + 50, 0.5 + 0.4 * rnd.random()))
        lines.append("s_hho0 %d 300 %.2f\n" % (t + 75, 0.2 + 0.3 * rnd.random()))
        lines.append("%s %d 0 %.2f\n" % (SAMPLE_COMMANDS[step % 7], t + 25, 0.3 + 0.5 * rnd.random()))
    return lines


def million_lines():
    """1,000,000 closed hats of 2 ms spread over the 10 seconds."""
    return ["s_hhc0 %.2f 2 0.5\n" % (i / 100.0) for i in range(1000000)]


def sample_hits():
    """50 sample hits, all seven samples, 200 ms apart."""
    return ["%s %d 0 0.8\n" % (SAMPLE_COMMANDS[i % 7], i * 200) for i in range(50)]


def kick_hits():
    """20 hits of kick.wav (timed with the canonical and the LIST-chunk kick)."""
    return ["s_bd %d 0 0.9\n" % (i * 500) for i in range(20)]


def snare_10s():
    return ["s_sd0 0 10000 1\n"]


def hits_after_end():
    """1,000,000 sample hits that start at or past the buffer's end: only their log."""
    return ["%s %d 0 1\n" % (SAMPLE_COMMANDS[i % 7], 10000 + i % 1000) for i in range(1000000)]


def unknown_names():
    """1,000,000 lines of a name that is no command: drumrender skips each one."""
    return ["foo %d 2 3\n" % (i % 10000) for i in range(1000000)]


def with_list_chunk(wav):
    """The canonical 44-byte-header file with a zero-filled LIST chunk before "data"."""
    if wav[36:40] != b"data":
        sys.exit("gen_scenarios: kick.wav is not in the 44-byte layout")
    chunk = b"LIST" + struct.pack("<I", LIST_BYTES) + bytes(LIST_BYTES)
    body = wav[:36] + chunk + wav[36:]
    return body[:4] + struct.pack("<I", len(body) - 8) + body[8:]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: gen_scenarios.py KIT_DIR OUT_DIR")
    kit_dir, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    for name in ("kit", "kit-list"):
        shutil.rmtree(os.path.join(out, name), ignore_errors=True)
        shutil.copytree(kit_dir, os.path.join(out, name))
    with open(os.path.join(kit_dir, "kick.wav"), "rb") as f:
        kick = f.read()
    with open(os.path.join(out, "kit-list", "kick.wav"), "wb") as f:
        f.write(with_list_chunk(kick))
    scores = {
        "groove": groove(),
        "million-lines": million_lines(),
        "sample-hits": sample_hits(),
        "kick-hits": kick_hits(),
        "one-line": [],
        "snare-10s": snare_10s(),
        "hits-after-end": hits_after_end(),
        "unknown-names": unknown_names(),
    }
    for name, lines in scores.items():
        write_score(os.path.join(out, name + ".txt"), lines)


if __name__ == "__main__":
    main()
