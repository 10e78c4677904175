// Standard MIDI File reader: the drum notes of one channel become a groove.
//
// The bytes are first checked and re-encoded by check_smf (which also reads the
// tempo changes and time signatures), then read by libsmf one piece of a track at a
// time (libsmf aborts on a track without an end-of-track event and knows neither
// SMPTE divisions nor format 2, so it only ever sees the checked, canonical form).
// Every track the header declares is read; format 2 reads only the first pattern,
// with a warning. Times are worked out here from the ticks and the tempo map
// (midi_clock.h), exactly, in integers. Notes map by the General MIDI percussion
// map; other notes are counted and reported once each.
//
// The groove's length ends on a whole bar of the file's time signatures: the bar
// that holds the last note-on of the drum channel (notes on other channels and
// note-offs never lengthen it). A groove that ends with a crash or an open hat rings
// on to 2 s after that hit when that is later than its bar's end. The bar and beat
// of a position map to its sample index through the clock that read_midi can hand
// back (bar_beat_to_sample in midi_clock.h).
//
// Time and memory are linear in the file: libsmf holds one piece (at most
// kSmfPieceEvents events) at a time and is freed without its quadratic teardown.
// Built without libsmf, read_midi says so and fails. Failure: -1 with a message
// (with the byte offset for a broken file); never a crash. Memory that a load of
// libsmf's would need and cannot have ends the run through exit_out_of_memory
// before libsmf is called (GLib, which it allocates through, would abort).
#pragma once

#include <cstddef>
#include <cstdint>

#include "import/groove.h"
#include "import/midi_clock.h"

namespace drumrender {

constexpr int kDrumChannel = 10;   // 1-based, as musicians count channels

struct MidiOptions {
  int channel = kDrumChannel;   // 1 .. 16
};

// True when the MIDI library was built in.
bool midi_supported();

// Reads the file's bytes into groove (emptied first) and, when clock is given, the
// file's tempo map and bars into it. 0, or -1 with a message.
int read_midi(const uint8_t* data, size_t size, const MidiOptions& options, const Source& source,
              Groove* groove, MidiClock* clock = nullptr);

}  // namespace drumrender
