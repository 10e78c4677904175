// Structure check of a Standard MIDI File, done before any library sees the bytes.
//
// Walks the MThd header (length, format 0-2, track count, division), every chunk
// (each MTrk length must lie inside the file) and every event of every track:
// delta times as variable-length quantities of at most four bytes, running status,
// channel messages' data bytes, and meta and sysex lengths inside their track. Each
// track comes back re-encoded canonically: every event with its status byte,
// channel messages, tempo changes and the end-of-track event as they are, every
// other meta or sysex event replaced by an empty text event (its delta time kept),
// nothing after the end-of-track event, and one added where it was missing. Other
// chunk types are skipped.
//
// Limits: a track's total time must stay below 2^31 ticks; at most kSmfMaxTracks
// tracks are read. Failure: -1 with a message giving the byte offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace drumrender {

constexpr int kSmfMaxTracks = 1024;
constexpr int64_t kSmfMaxTicks = INT32_MAX;

struct SmfLayout {
  int format = 0;
  int declared_tracks = 0;
  int ppqn = 0;                 // ticks per quarter note; 0 for an SMPTE division
  int frames_per_second = 0;    // SMPTE: 24, 25, 29 (29.97 drop frame) or 30
  int ticks_per_frame = 0;
  std::vector<std::vector<uint8_t>> tracks;   // canonical bytes of each MTrk's events
  std::vector<std::string> warnings;          // things repaired or skipped
};

// Checks size bytes at data. 0 and the layout, or -1 with the reason in *error.
int check_smf(const uint8_t* data, size_t size, SmfLayout* layout, std::string* error);

}  // namespace drumrender
