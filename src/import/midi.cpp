#include "import/midi.h"

#include <algorithm>
#include <cinttypes>
#include <string>
#include <vector>

#include "import/midi_clock.h"
#include "import/smf_check.h"
#include "common/exit_status.h"
#include "common/headroom.h"
#include "mix/mix.h"

#ifdef DRUMRENDER_HAVE_SMF
#include <smf.h>
#endif

namespace drumrender {

namespace {

constexpr int kNotes = 128;
constexpr int kFirstPercussion = 35;
constexpr int kLastPercussion = 81;
constexpr double kMaxVelocity = 127;

// The General MIDI percussion map, keys 35 to 81.
const char* const kPercussionNames[kLastPercussion - kFirstPercussion + 1] = {
    "acoustic bass drum", "bass drum", "side stick", "acoustic snare", "hand clap",
    "electric snare", "low floor tom", "closed hi-hat", "high floor tom", "pedal hi-hat",
    "low tom", "open hi-hat", "low-mid tom", "hi-mid tom", "crash cymbal 1",
    "high tom", "ride cymbal 1", "Chinese cymbal", "ride bell", "tambourine",
    "splash cymbal", "cowbell", "crash cymbal 2", "vibraslap", "ride cymbal 2",
    "hi bongo", "low bongo", "mute hi conga", "open hi conga", "low conga",
    "high timbale", "low timbale", "high agogo", "low agogo", "cabasa",
    "maracas", "short whistle", "long whistle", "short guiro", "long guiro",
    "claves", "hi wood block", "low wood block", "mute cuica", "open cuica",
    "mute triangle", "open triangle"};

struct NoteRow {
  int key;
  Drum drum;
};

constexpr NoteRow kNoteMap[] = {
    {35, Drum::kKick},      {36, Drum::kKick},      {38, Drum::kSnare},     {40, Drum::kSnare},
    {42, Drum::kClosedHat}, {44, Drum::kClosedHat}, {46, Drum::kOpenHat},   {49, Drum::kCrash},
    {52, Drum::kCrash},     {55, Drum::kCrash},     {57, Drum::kCrash},     {51, Drum::kRide},
    {53, Drum::kRide},      {59, Drum::kRide},      {54, Drum::kTambourine},
};

[[maybe_unused]] bool drum_of(int key, Drum* drum) {
  for (const NoteRow& row : kNoteMap) {
    if (row.key == key) {
      *drum = row.drum;
      return true;
    }
  }
  return false;
}

[[maybe_unused]] const char* note_name(int key) {
  return key >= kFirstPercussion && key <= kLastPercussion ? kPercussionNames[key - kFirstPercussion] : "not a drum";
}

#ifdef DRUMRENDER_HAVE_SMF

// A groove that ends with a crash or an open hat rings this long after that hit at
// least, even past the end of its bar.
constexpr int64_t kRingSamples = 2 * int64_t{kSampleRate};

// The len of a groove: the end of the bar that holds its last drum note, or for a
// groove that ends with a crash or an open hat (struck at the last hit's sample),
// 2 s past that hit when that is later. hits is sorted by sample and not empty.
int64_t groove_length(const MidiClock& clock, int64_t last_drum_tick, const std::vector<Hit>& hits) {
  const int64_t bar_end = bar_end_sample(clock, last_drum_tick);
  const int64_t last = hits.back().sample;
  for (auto hit = hits.rbegin(); hit != hits.rend() && hit->sample == last; ++hit) {
    if (hit->drum == Drum::kCrash || hit->drum == Drum::kOpenHat) return std::max(bar_end, last + kRingSamples);
  }
  return bar_end;
}

constexpr int kLibraryDivision = 96;   // the division libsmf is told for an SMPTE file

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The file handed to libsmf for one piece: a format 0 file of that one track under a
// tick division (an SMPTE file's ticks are passed as they are; times are worked out
// here). Written into out, whose memory is reused from piece to piece.
void library_bytes(int ppqn, const SmfPiece& piece, std::vector<uint8_t>* out) {
  const int division = ppqn != 0 ? ppqn : kLibraryDivision;
  out->assign({'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, static_cast<uint8_t>(division >> 8),
               static_cast<uint8_t>(division), 'M', 'T', 'r', 'k'});
  put32(*out, static_cast<uint32_t>(piece.events.size()));
  out->insert(out->end(), piece.events.begin(), piece.events.end());
}

// libsmf reports through GLib's log; its messages become our notes on the input.
const Source* g_log_source = nullptr;

void library_log(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  if (g_log_source != nullptr) report(*g_log_source, 0, "note", "MIDI library: %s", message);
}

// GLib, through which libsmf allocates, aborts the process when an allocation fails
// (and its message's own allocation can recurse into a crash). So the most a load
// of one piece can take is asked of the address space first and given back: memory
// that is not there ends the run as the engine's other needs do (drumscore: "out of
// memory", status 2), never in an abort inside the library. A canonical event takes
// at least 3 bytes (delta time, status, data); libsmf keeps about 112 bytes an event
// and 8 to 24 in its array of them while that array grows.
constexpr size_t kSmallestEventBytes = 3;
constexpr size_t kLibraryBytesPerEvent = 144;
constexpr size_t kLibraryFixedBytes = size_t{1} << 20;

void ensure_library_room(size_t file_bytes) {
  const size_t events = std::min(file_bytes / kSmallestEventBytes, kSmfPieceEvents) + 2;
  if (!have_headroom(events * kLibraryBytesPerEvent + 2 * file_bytes + kLibraryFixedBytes)) exit_out_of_memory();
}

// Frees a file that libsmf loaded, in time linear in its events. smf_delete frees a
// track's events from the last one on, and for each it finds the event in the
// track's array by a linear search from the front (g_ptr_array_remove), which makes
// it quadratic: minutes for a track of a million notes. The events are freed here
// first, detached from their track so that no search runs, and the emptied arrays
// leave smf_delete only the tracks themselves to free.
void free_library_file(smf_t* smf) {
  for (int t = 1; t <= smf->number_of_tracks; ++t) {
    smf_track_t* track = smf_get_track_by_number(smf, t);
    if (track == nullptr) continue;
    for (guint e = 0; e < track->events_array->len; ++e) {
      auto* event = static_cast<smf_event_t*>(g_ptr_array_index(track->events_array, e));
      event->track = nullptr;
      smf_event_delete(event);
    }
    g_ptr_array_set_size(track->events_array, 0);
    track->number_of_events = 0;
  }
  smf_delete(smf);
}

// What the pieces of a file add up to while they are read.
struct Notes {
  int channel;                      // 0-based
  int64_t last_drum_tick = -1;      // the last note-on of the drum channel, mapped or not
  int64_t unmapped[kNotes] = {};
  int64_t other_channels[16] = {};
};

// Adds the note-ons of one loaded piece, whose ticks count from start_tick.
void read_piece(smf_t* smf, int64_t start_tick, const MidiClock& clock, Notes* notes, Groove* groove) {
  smf_track_t* track = smf_get_track_by_number(smf, 1);
  if (track == nullptr) return;
  for (int e = 1; e <= track->number_of_events; ++e) {
    const smf_event_t* event = smf_track_get_event_by_number(track, e);
    if (event == nullptr || event->midi_buffer_length < 3) continue;
    const unsigned char* m = event->midi_buffer;
    if ((m[0] & 0xF0) != 0x90 || m[2] == 0) continue;
    if ((m[0] & 0x0F) != notes->channel) {
      ++notes->other_channels[m[0] & 0x0F];
      continue;
    }
    const int64_t tick = start_tick + event->time_pulses;
    const int key = m[1] & 0x7F;
    notes->last_drum_tick = std::max(notes->last_drum_tick, tick);
    Drum drum;
    if (!drum_of(key, &drum)) {
      ++notes->unmapped[key];
      continue;
    }
    groove->hits.push_back({tick_to_sample(clock, tick), drum, (m[2] & 0x7F) / kMaxVelocity, 0});
  }
}

#endif

}  // namespace

bool midi_supported() {
#ifdef DRUMRENDER_HAVE_SMF
  return true;
#else
  return false;
#endif
}

int read_midi(const uint8_t* data, size_t size, const MidiOptions& options, const Source& source,
              Groove* groove, MidiClock* clock_out) {
  *groove = Groove{};
#ifndef DRUMRENDER_HAVE_SMF
  (void)clock_out;
  (void)data;
  (void)size;
  (void)options;
  report(source, 0, "error", "this drumscore was built without MIDI support (libsmf)");
  return -1;
#else
  SmfLayout layout;
  std::string error;
  if (check_smf(data, size, &layout, &error) != 0) {
    report(source, 0, "error", "%s", error.c_str());
    return -1;
  }
  for (const std::string& warning : layout.warnings) report(source, 0, "warning", "%s", warning.c_str());
  int tracks = layout.tracks;
  if (layout.format == 2 && tracks > 1) {
    report(source, 0, "warning", "format 2 file of %d patterns: only the first is read", tracks);
    tracks = 1;
  }
  MidiClock clock;
  make_midi_clock(layout, tracks, &clock);

  static const guint log_handler =
      g_log_set_handler("libsmf", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                        library_log, nullptr);
  (void)log_handler;
  Notes notes;
  notes.channel = options.channel - 1;
  // Memory: the hits are reserved at once (no vector doubling on a file of millions
  // of notes), and each piece is freed as soon as libsmf has it.
  groove->hits.reserve(static_cast<size_t>(layout.note_ons[notes.channel]));
  std::vector<uint8_t> bytes;
  for (SmfPiece& piece : layout.pieces) {
    if (piece.track > tracks) break;
    library_bytes(layout.ppqn, piece, &bytes);
    std::vector<uint8_t>().swap(piece.events);
    ensure_library_room(bytes.size());
    g_log_source = &source;
    smf_t* smf = smf_load_from_memory(bytes.data(), static_cast<int>(bytes.size()));
    g_log_source = nullptr;
    if (smf == nullptr) {
      report(source, 0, "error", "the MIDI library could not read the checked file");
      return -1;
    }
    read_piece(smf, piece.start_tick, clock, &notes, groove);
    free_library_file(smf);
  }

  for (int key = 0; key < kNotes; ++key) {
    if (notes.unmapped[key] == 0) continue;
    report(source, 0, "warning", "note %d (%s) has no sound in the kit: %" PRId64 " hit%s left out", key,
           note_name(key), notes.unmapped[key], notes.unmapped[key] == 1 ? "" : "s");
  }
  if (groove->hits.empty()) {
    std::string elsewhere;
    for (int c = 0; c < 16; ++c) {
      if (notes.other_channels[c] == 0) continue;
      elsewhere += (elsewhere.empty() ? "" : ", ") + std::to_string(c + 1);
    }
    if (elsewhere.empty()) {
      report(source, 0, "error", "no drum notes to play on channel %d", options.channel);
    } else {
      report(source, 0, "error", "no drum notes to play on channel %d; notes are on channel %s (try --channel)",
             options.channel, elsewhere.c_str());
    }
    return -1;
  }
  // The pieces come track by track, each in time order: one stable sort puts the
  // hits in time order, the tracks' order kept at one sample. A file whose hits are
  // in order already (one track of drums) needs no sort and its buffer.
  const auto earlier = [](const Hit& a, const Hit& b) { return a.sample < b.sample; };
  if (!std::is_sorted(groove->hits.begin(), groove->hits.end(), earlier)) {
    std::stable_sort(groove->hits.begin(), groove->hits.end(), earlier);
  }
  groove->length = groove_length(clock, notes.last_drum_tick, groove->hits);
  if (clock_out != nullptr) *clock_out = std::move(clock);
  return 0;
#endif
}

}  // namespace drumrender
