// Structure check of a Standard MIDI File, done before any library sees the bytes.
//
// Walks the MThd header (length, format 0-2, track count, division), every chunk
// (each MTrk length must lie inside the file) and every event of every track:
// delta times as variable-length quantities of at most four bytes, running status,
// channel messages' data bytes, and meta and sysex lengths inside their track.
//
// The timing meta events are read here: tempo changes (FF 51 03) and time
// signatures (FF 58 04) come back as lists with their track and absolute tick; one
// that no time can be built from (a tempo of 0, a signature of 0 beats or of a
// beat shorter than a 64th, a wrong length) is left out with a warning. Each track
// comes back re-encoded canonically, in pieces of at most kSmfPieceEvents events
// that each form a whole track body: every event with its status byte, channel
// messages as they are, every meta or sysex event (timing ones included) replaced
// by an empty text event that keeps its delta time, and each piece closed by an
// empty end-of-track event (in its last piece, the track's own delta time).
// Pieces keep the MIDI library's work and memory per load bounded whatever the
// track's size. Other chunk types are skipped.
//
// Limits: a track's total time must stay below 2^31 ticks; every track the header
// declares is read (at most 65,535). Failure: -1 with a message giving the byte
// offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace drumrender {

constexpr int64_t kSmfMaxTicks = INT32_MAX;
constexpr size_t kSmfPieceEvents = size_t{1} << 16;
constexpr int kSmfMaxBeatPower = 6;   // a time signature's beat: 2^0 (whole) .. 2^6 (64th)

// A run of one track's events, canonical, as a whole track body.
struct SmfPiece {
  int track;                     // 1-based
  int64_t start_tick;            // the absolute tick its first delta time counts from
  std::vector<uint8_t> events;
};

struct SmfTempo {
  int track;
  int64_t tick;
  uint32_t us_per_quarter;       // 1 .. 2^24 - 1
};

struct SmfMeter {
  int track;
  int64_t tick;
  int beats;                     // the numerator, 1 .. 255
  int beat_power;                // the denominator is 2^beat_power, 0 .. kSmfMaxBeatPower
};

struct SmfLayout {
  int format = 0;
  int declared_tracks = 0;
  int ppqn = 0;                 // ticks per quarter note; 0 for an SMPTE division
  int frames_per_second = 0;    // SMPTE: 24, 25, 29 (29.97 drop frame) or 30
  int ticks_per_frame = 0;
  int tracks = 0;               // MTrk chunks read
  std::vector<SmfPiece> pieces;     // track by track, in order
  std::vector<SmfTempo> tempo;      // in file order
  std::vector<SmfMeter> meters;     // in file order
  int64_t note_ons[16] = {};        // note-ons with a velocity, by channel (for reserving)
  std::vector<std::string> warnings;   // things repaired or skipped
};

// Checks size bytes at data. 0 and the layout, or -1 with the reason in *error.
int check_smf(const uint8_t* data, size_t size, SmfLayout* layout, std::string* error);

}  // namespace drumrender
