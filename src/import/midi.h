// Standard MIDI File reader: the drum notes of one channel become a groove.
//
// The bytes are first checked and re-encoded by check_smf, then read by libsmf
// (which aborts on a track without an end-of-track event and knows neither SMPTE
// divisions nor format 2, so it only ever sees the checked, canonical form: the
// tracks to read, a tick division). Times are worked out here from the ticks and
// the tempo map (every tempo change of the tracks read; SMPTE divisions run at
// their frame rate), exactly, in integers. Notes map by the General MIDI
// percussion map; other notes are counted and reported once each. Format 2 reads
// only the first pattern, with a warning.
//
// Built without libsmf, read_midi says so and fails. Failure: -1 with a message
// (with the byte offset for a broken file); never a crash.
#pragma once

#include <cstddef>
#include <cstdint>

#include "import/groove.h"

namespace drumrender {

constexpr int kDrumChannel = 10;   // 1-based, as musicians count channels

struct MidiOptions {
  int channel = kDrumChannel;   // 1 .. 16
};

// True when the MIDI library was built in.
bool midi_supported();

// Reads the file's bytes into groove (emptied first). 0, or -1 with a message.
int read_midi(const uint8_t* data, size_t size, const MidiOptions& options, const Source& source,
              Groove* groove);

}  // namespace drumrender
