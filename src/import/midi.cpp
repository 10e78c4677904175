#include "import/midi.h"

#include <algorithm>
#include <cinttypes>
#include <string>
#include <vector>

#include "import/smf_check.h"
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

__extension__ typedef __int128 Wide;

struct TempoChange {
  int64_t tick;
  uint32_t us_per_quarter;
  Wide before = 0;   // sum of ticks x microseconds per quarter up to this change
};

// Turns ticks into samples through the tempo map, exactly: with a tick division,
// the time in microseconds times the division is the sum over the tempo segments
// of ticks x microseconds per quarter; samples = that x 44100 / (division x 10^6).
struct Clock {
  int ppqn;
  int frames_per_second;
  int ticks_per_frame;
  std::vector<TempoChange> tempo;   // sorted by tick, the first at tick 0, sums filled in

  int64_t samples(int64_t tick) const {
    if (ppqn == 0) {
      // SMPTE: a fixed number of ticks per second; 29 stands for 29.97 drop frame.
      const Wide rate = (frames_per_second == 29 ? Wide{2997} : Wide{frames_per_second} * 100) * ticks_per_frame;
      return static_cast<int64_t>(Wide{tick} * (kSampleRate * 100) / rate);
    }
    auto after = std::upper_bound(tempo.begin(), tempo.end(), tick,
                                  [](int64_t t, const TempoChange& c) { return t < c.tick; });
    const TempoChange& at = *(after - 1);   // tempo[0].tick is 0 <= tick
    const Wide sum = at.before + Wide{tick - at.tick} * at.us_per_quarter;
    return static_cast<int64_t>(sum * kSampleRate / (Wide{ppqn} * 1000000));
  }
};

constexpr uint32_t kDefaultTempo = 500000;   // 120 BPM until a tempo event says otherwise
// A file whose tracks end right at (or before) their last note still lets it sound.
constexpr int64_t kLastHitTail = kSampleRate / 4;

#ifdef DRUMRENDER_HAVE_SMF

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The file handed to libsmf: the tracks to read, canonical, under a tick division
// (an SMPTE file's ticks are passed as they are; its times are worked out here).
std::vector<uint8_t> library_bytes(const SmfLayout& layout, size_t tracks) {
  std::vector<uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
  const int format = tracks == 1 ? 0 : 1;
  const int division = layout.ppqn != 0 ? layout.ppqn : 96;
  out.insert(out.end(), {0, static_cast<uint8_t>(format), static_cast<uint8_t>(tracks >> 8),
                         static_cast<uint8_t>(tracks), static_cast<uint8_t>(division >> 8),
                         static_cast<uint8_t>(division)});
  for (size_t i = 0; i < tracks; ++i) {
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    put32(out, static_cast<uint32_t>(layout.tracks[i].size()));
    out.insert(out.end(), layout.tracks[i].begin(), layout.tracks[i].end());
  }
  return out;
}

// libsmf reports through GLib's log; its messages become our notes on the input.
const Source* g_log_source = nullptr;

void library_log(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  if (g_log_source != nullptr) report(*g_log_source, 0, "note", "MIDI library: %s", message);
}

struct NoteOn {
  int64_t tick;
  int key;
  int velocity;
};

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
              Groove* groove) {
  *groove = Groove{};
#ifndef DRUMRENDER_HAVE_SMF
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
  size_t tracks = layout.tracks.size();
  if (layout.format == 2 && tracks > 1) {
    report(source, 0, "warning", "format 2 file of %zu patterns: only the first is read", tracks);
    tracks = 1;
  }
  const std::vector<uint8_t> bytes = library_bytes(layout, tracks);

  g_log_source = &source;
  g_log_set_handler("libsmf", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                    library_log, nullptr);
  smf_t* smf = smf_load_from_memory(bytes.data(), static_cast<int>(bytes.size()));
  g_log_source = nullptr;
  if (smf == nullptr) {
    report(source, 0, "error", "the MIDI library could not read the checked file");
    return -1;
  }

  Clock clock{layout.ppqn, layout.frames_per_second, layout.ticks_per_frame, {}};
  std::vector<NoteOn> notes;
  int64_t end_tick = 0;
  int64_t other_channels[16] = {};
  const int channel = options.channel - 1;
  for (int t = 1; t <= smf->number_of_tracks; ++t) {
    smf_track_t* track = smf_get_track_by_number(smf, t);
    if (track == nullptr) continue;
    for (int e = 1; e <= track->number_of_events; ++e) {
      const smf_event_t* event = smf_track_get_event_by_number(track, e);
      if (event == nullptr || event->midi_buffer_length < 1) continue;
      const unsigned char* m = event->midi_buffer;
      const int64_t tick = event->time_pulses;
      end_tick = std::max(end_tick, tick);
      if (m[0] == 0xFF && event->midi_buffer_length >= 6 && m[1] == 0x51 && m[2] == 3) {
        const uint32_t us = (uint32_t{m[3]} << 16) | (uint32_t{m[4]} << 8) | m[5];
        if (us > 0) clock.tempo.push_back({tick, us, 0});
        continue;
      }
      if ((m[0] & 0xF0) != 0x90 || event->midi_buffer_length < 3 || m[2] == 0) continue;
      if ((m[0] & 0x0F) != channel) {
        ++other_channels[m[0] & 0x0F];
        continue;
      }
      notes.push_back({tick, m[1] & 0x7F, m[2] & 0x7F});
    }
  }
  smf_delete(smf);

  std::stable_sort(clock.tempo.begin(), clock.tempo.end(),
                   [](const TempoChange& a, const TempoChange& b) { return a.tick < b.tick; });
  if (clock.tempo.empty() || clock.tempo.front().tick > 0) clock.tempo.insert(clock.tempo.begin(), {0, kDefaultTempo, 0});
  // Several tempo events at one tick: the last one holds.
  std::vector<TempoChange> map;
  for (const TempoChange& change : clock.tempo) {
    if (!map.empty() && map.back().tick == change.tick) {
      map.back() = change;
    } else {
      map.push_back(change);
    }
  }
  for (size_t i = 1; i < map.size(); ++i) {
    map[i].before = map[i - 1].before + Wide{map[i].tick - map[i - 1].tick} * map[i - 1].us_per_quarter;
  }
  clock.tempo = std::move(map);

  int64_t unmapped[kNotes] = {};
  for (const NoteOn& note : notes) {
    Drum drum;
    if (!drum_of(note.key, &drum)) {
      ++unmapped[note.key];
      continue;
    }
    groove->hits.push_back({clock.samples(note.tick), drum, note.velocity / kMaxVelocity, 0});
  }
  for (int key = 0; key < kNotes; ++key) {
    if (unmapped[key] == 0) continue;
    report(source, 0, "warning", "note %d (%s) has no sound in the kit: %" PRId64 " hit%s left out", key,
           note_name(key), unmapped[key], unmapped[key] == 1 ? "" : "s");
  }
  std::stable_sort(groove->hits.begin(), groove->hits.end(),
                   [](const Hit& a, const Hit& b) { return a.sample < b.sample; });
  groove->length = clock.samples(end_tick);
  if (!groove->hits.empty() && groove->length <= groove->hits.back().sample) {
    groove->length = groove->hits.back().sample + kLastHitTail;
  }
  if (groove->hits.empty()) {
    std::string elsewhere;
    for (int c = 0; c < 16; ++c) {
      if (other_channels[c] == 0) continue;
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
  return 0;
#endif
}

}  // namespace drumrender
