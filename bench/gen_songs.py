#!/usr/bin/env python3
"""Writes the MIDI files bench/song.sh times (fixed, seeded):

  song.mid          a 3-minute drum song, format 1: a conductor track (a tempo map of
                    three tempos, 4/4), kick and snare, hi-hats and ride, cymbals and
                    tambourine on channel 10, and a bass line on channel 1 that the
                    drum reader leaves out; about 1,100 drum notes with their note-offs
  grooves/gNNNN.mid COUNT two-bar grooves, format 0, each at its own tempo (90-140 BPM)
  hour.txt          a score of one hour: a kick every 500 ms (7,200 hits)

  gen_songs.py DIR [COUNT]
"""
import os
import random
import struct
import sys

PPQN = 480


def vlq(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out)


def track(events):
    """events: (tick, bytes) in any order; written in time order with an end of track."""
    data = bytearray()
    now = 0
    for tick, message in sorted(events, key=lambda e: e[0]):
        data += vlq(tick - now) + message
        now = tick
    data += vlq(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + bytes(data)


def smf(fmt, tracks):
    return b"MThd" + struct.pack(">IHHH", 6, fmt, len(tracks), PPQN) + b"".join(tracks)


def tempo(bpm):
    return b"\xff\x51\x03" + struct.pack(">I", round(60_000_000 / bpm))[1:]


def note(events, tick, key, velocity, length=PPQN // 8, channel=9):
    events.append((tick, bytes([0x90 | channel, key, velocity])))
    events.append((tick + length, bytes([0x80 | channel, key, 0])))


def song(rng):
    bar = 4 * PPQN
    bars = 90
    conductor = [(0, b"\xff\x58\x04\x04\x02\x18\x08"), (0, tempo(120)), (32 * bar, tempo(126)),
                 (64 * bar, tempo(112))]
    kit, hats, cymbals, bass = [], [], [], []
    eighth = PPQN // 2
    for b in range(bars):
        start = b * bar
        note(kit, start, 36, 96)
        note(kit, start + 5 * eighth, 36, 84)
        note(kit, start + 2 * eighth, 38, 96)
        note(kit, start + 6 * eighth, 38, 104)
        ride = 48 <= b < 64
        for i in range(8):
            key = 51 if ride else (46 if i == 7 and b % 4 == 3 else 42)
            note(hats, start + i * eighth, key, 60 + rng.randrange(25))
        if b % 8 == 0:
            note(cymbals, start, 49, 84, PPQN)
        for i in range(4):
            note(bass, start + i * PPQN, 36 + rng.choice([0, 3, 5, 7]), 90, PPQN // 2, channel=0)
    note(cymbals, bars * bar, 49, 90, PPQN)  # the last crash rings on
    return smf(1, [track(conductor), track(kit), track(hats), track(cymbals), track(bass)])


def groove(rng):
    events = [(0, tempo(rng.randrange(90, 141)))]
    sixteenth = PPQN // 4
    for step in range(32):
        tick = step * sixteenth
        if step % 2 == 0:
            note(events, tick, 42, 60 + rng.randrange(40))
        if step % 8 == 4:
            note(events, tick, 38, 100 + rng.randrange(27))
        if step % 8 == 0 or rng.random() < 0.12:
            note(events, tick, 36, 80 + rng.randrange(30))
    if rng.random() < 0.3:
        note(events, 0, 49, 90, PPQN)
    return smf(0, [track(events)])


def main():
    work = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    rng = random.Random(20260101)
    with open(os.path.join(work, "song.mid"), "wb") as out:
        out.write(song(rng))
    os.makedirs(os.path.join(work, "grooves"), exist_ok=True)
    for i in range(count):
        with open(os.path.join(work, "grooves", f"g{i:04d}.mid"), "wb") as out:
            out.write(groove(rng))
    with open(os.path.join(work, "hour.txt"), "w") as out:
        out.write("len 3600000 0 0\n")
        for i in range(7200):
            out.write(f"s_bd {i * 500} 0 0.7\n")


if __name__ == "__main__":
    main()
