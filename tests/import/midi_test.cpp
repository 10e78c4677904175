// The MIDI reader: times through the tempo map, the percussion map, channels, and
// a clear message with the byte offset for every broken file.
#include <gtest/gtest.h>

#include <string>

#include "import/groove.h"
#include "import/import_fixture.h"
#include "import/midi.h"
#include "import/midi_fixture.h"

namespace drumtest {
namespace {

using drumrender::Groove;

// What one call of read_midi left behind, held by value so that a test can look at it after the
// message stream is gone.
struct Read {
  // The return value of read_midi as it stands: the tests expect 0 for a groove, warnings or not,
  // and -1 for a file that is refused.
  int status;
  Groove groove;
  std::string messages;
};

// Runs read_midi over a file held in a string, under the name t.mid that begins the expected
// messages. The channel counts from 1, while a status byte counts from 0: the default 10 matches
// notes written with 0x99, and channel 1 those with 0x90.
Read read(const std::string& file, int channel = 10) {
  MemoryStream err;
  Read r;
  drumrender::MidiOptions options;
  options.channel = channel;
  r.status = drumrender::read_midi(reinterpret_cast<const uint8_t*>(file.data()), file.size(), options,
                                   {"t.mid", err.stream}, &r.groove);
  // The text has to be taken here, while err is alive: text() flushes the stream and returns a
  // copy, and the destructor of err frees the buffer on return.
  r.messages = err.text();
  return r;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper, and the test would go on without a MIDI reader. Use it as
// the first statement of a test body.
#define SKIP_WITHOUT_MIDI() \
  if (!drumrender::midi_supported()) GTEST_SKIP() << "built without libsmf"

// 96 ticks a quarter at the default 120 BPM: 48 ticks are 0.25 s, 11025 samples.
const std::string kTwoKicks = header(0, 1, 96) + track(ev(0, {0x99, 36, 127}) + ev(48, {0x99, 36, 64}) + end_of_track(48));

// Reads small files and compares their hits as text. Positions are truncated to whole samples, not
// rounded: with the tempo track below, a hit at tick 144 has 96 ticks at 0.5 s a quarter (22050)
// and 48 at 0.25 s (5512.5), which gives 27562. Levels are velocity / 127 as %g prints them, so 64
// reads 0.503937.
TEST(MidiRead, TimesFollowTheTempoMap) {
  SKIP_WITHOUT_MIDI();
  struct Case {
    const char* rule;
    std::string file;
    int channel;
    const char* hits;
  };
  // Delta times add up, so the second tempo takes effect at tick 96, one quarter into the song. It
  // stands in a track without notes and must still time the notes of the other track.
  const std::string tempo_track = track(tempo(0, 500000) + tempo(96, 250000) + end_of_track());
  // The high byte of an SMPTE division is the negated frame rate and the low byte the ticks in a
  // frame. 0xE728 is -25 and 40, so 500 ticks are 0.5 s or 22050 samples; 0xE364 is -29 and 100,
  // where 29 stands for 29.97, so 2997 ticks are exactly one second.
  const Case cases[] = {
      {"format 0, default tempo", kTwoKicks, 10, "kick 0 1, kick 11025 0.503937"},
      {"format 1, a tempo change halves the quarter",
       header(1, 2, 96) + tempo_track + track(ev(0, {0x99, 38, 127}) + ev(96, {0x99, 38, 127}) + ev(48, {0x99, 38, 127}) + end_of_track()),
       10, "snare 0 1, snare 22050 1, snare 27562 1"},
      {"a tempo change in another track",
       header(1, 2, 480) + track(end_of_track()) +
           track(ev(0, {0x99, 42, 127}) + tempo(960, 250000) + ev(480, {0x99, 42, 127}) + end_of_track()),
       10, "hhc 0 1, hhc 55125 1"},
      {"running status", header(0, 1, 96) + track(ev(0, {0x99, 36, 127}) + ev(24, {38, 127}) + ev(24, {46, 127}) + end_of_track()),
       10, "kick 0 1, snare 5512 1, hho 11025 1"},
      {"note-on with velocity 0 is a note-off",
       header(0, 1, 96) + track(ev(0, {0x99, 36, 127}) + ev(24, {36, 0}) + ev(0, {0x89, 36, 64}) + end_of_track()),
       10, "kick 0 1"},
      {"other channels are not drums", header(0, 1, 96) + track(ev(0, {0x90, 60, 127}) + ev(0, {0x99, 49, 127}) + end_of_track()),
       10, "crash 0 1"},
      {"--channel picks another channel", header(0, 1, 96) + track(ev(0, {0x90, 51, 127}) + ev(0, {0x99, 49, 127}) + end_of_track()),
       1, "ride 0 1"},
      {"SMPTE 25 frames of 40 ticks: 1000 ticks a second",
       header(0, 1, 0xE728) + track(ev(0, {0x99, 54, 127}) + ev(500, {0x99, 54, 127}) + end_of_track()), 10,
       "tamb 0 1, tamb 22050 1"},
      {"SMPTE 29.97 frames of 100 ticks", header(0, 1, 0xE364) + track(ev(2997, {0x99, 36, 127}) + end_of_track()), 10,
       "kick 44100 1"},
      {"format 2 reads its first pattern",
       header(2, 2, 96) + track(ev(0, {0x99, 36, 127}) + end_of_track()) + track(ev(0, {0x99, 38, 127}) + end_of_track()),
       10, "kick 0 1"},
      {"sysex and meta events keep their delta times",
       header(0, 1, 96) + track(ev(24, {0xF0, 0x02, 0x7E, 0xF7}) + ev(24, {0xF7, 0x01, 0x01}) + ev(0, {0xFF, 0x58, 0x00}) +
                                 ev(0, {0x99, 36, 127}) + end_of_track()),
       10, "kick 11025 1"},
  };
  for (const Case& c : cases) {
    const Read r = read(c.file, c.channel);
    EXPECT_EQ(r.status, 0) << c.rule << "\n" << r.messages;
    // The whole groove is compared as one string, so a missing hit, an extra one or a changed
    // order fails as surely as a wrong time.
    EXPECT_EQ(describe(r.groove), c.hits) << c.rule;
  }
}

TEST(MidiRead, ThePercussionMap) {
  SKIP_WITHOUT_MIDI();
  std::string events;
  // The keys stand in the order of the expected text, grouped by drum: two kicks, two snares, two
  // closed hats, one open hat, four crashes, three rides and a tambourine. With delta 0 they all
  // fall on sample 0, so the check also needs hits at the same time to keep their file order.
  for (int key : {35, 36, 38, 40, 42, 44, 46, 49, 52, 55, 57, 51, 53, 59, 54}) events += ev(0, {0x99, key, 127});
  const Read r = read(header(0, 1, 96) + track(events + end_of_track()));
  EXPECT_EQ(describe(r.groove),
            "kick 0 1, kick 0 1, snare 0 1, snare 0 1, hhc 0 1, hhc 0 1, hho 0 1, crash 0 1, crash 0 1, crash 0 1, "
            "crash 0 1, ride 0 1, ride 0 1, ride 0 1, tamb 0 1");
  EXPECT_EQ(r.messages, "");
}

// Keys the kit cannot play give no hit, but one warning for each key with its number of hits, in
// rising key order: 37 is named before 45 although 45 comes first in the file. The kick behind
// them keeps its time: tick 10 is 10/96 of 0.5 s, 2296.875 samples, cut to 2296.
TEST(MidiRead, NotesWithoutASoundAreCountedOnce) {
  SKIP_WITHOUT_MIDI();
  const Read r = read(header(0, 1, 96) + track(ev(0, {0x99, 45, 100}) + ev(10, {45, 100}) + ev(0, {37, 1}) +
                                               ev(0, {36, 127}) + end_of_track()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(describe(r.groove), "kick 2296 1");
  EXPECT_EQ(r.messages,
            "t.mid: warning: note 37 (side stick) has no sound in the kit: 1 hit left out\n"
            "t.mid: warning: note 45 (low tom) has no sound in the kit: 2 hits left out\n");
}

// At 96 ticks a quarter and 120 BPM a 4/4 bar is 384 ticks, 2 s, 88200 samples.
TEST(MidiRead, TheGrooveEndsOnAWholeBar) {
  SKIP_WITHOUT_MIDI();
  struct Case {
    const char* rule;
    std::string events;
    // Expected Groove::length in samples, counted from the start of the song to its end, not from
    // the last hit.
    int64_t length;
  };
  const std::string h = header(0, 1, 96);
  const std::string fast = tempo(0, 250000);   // a 4/4 bar of 1 s
  // Rows worth tracing: in the change inside a bar, 3/4 starts at tick 96 with bars of 288 ticks,
  // the last note at tick 400 lies in the bar from 384 to 672, and 672 ticks are 3.5 s, 154350
  // samples. The tempo change inside the bar gives half a bar at each tempo, 1 s + 0.5 s, 66150.
  // In the ringing rows tick 288 is 0.75 s (33075), and 2 s more pass the bar line at 44100; in
  // the last row the bar of 4 s is the later end.
  const Case cases[] = {
      {"a one-bar loop lasts its bar, not to its last note-off",
       ev(0, {0x99, 36, 127}) + ev(360, {0x99, 42, 127}) + ev(12, {0x89, 42, 0}) + end_of_track(), 88200},
      {"a note on the bar line starts the next bar", ev(384, {0x99, 36, 127}) + end_of_track(), 176400},
      {"notes on other channels never lengthen it",
       ev(0, {0x99, 36, 127}) + ev(1000, {0x90, 60, 100}) + ev(100, {0x80, 60, 0}) + end_of_track(), 88200},
      {"nor does the end of the track", ev(0, {0x99, 36, 127}) + end_of_track(2000), 88200},
      {"a drum note without a sound in the kit counts", ev(0, {0x99, 36, 127}) + ev(400, {0x99, 45, 127}) + end_of_track(),
       176400},
      {"3/4", time_signature(0, 3, 2) + ev(300, {0x99, 36, 127}) + end_of_track(), 132300},
      {"7/8", time_signature(0, 7, 3) + ev(0, {0x99, 36, 127}) + end_of_track(), 77175},
      {"a change inside a bar starts a bar where it stands",
       ev(0, {0x99, 36, 127}) + time_signature(96, 3, 2) + ev(304, {0x99, 36, 127}) + end_of_track(), 154350},
      {"a tempo change inside the bar", ev(0, {0x99, 36, 127}) + tempo(192, 250000) + end_of_track(), 66150},
      {"a crash at the end rings 2 s past it", fast + ev(288, {0x99, 49, 127}) + end_of_track(), 33075 + 88200},
      {"so does an open hat struck with the last kick",
       fast + ev(288, {0x99, 46, 127}) + ev(0, {0x99, 36, 127}) + end_of_track(), 33075 + 88200},
      {"a crash before the last hit keeps only its bar",
       fast + ev(288, {0x99, 49, 127}) + ev(12, {0x99, 36, 127}) + end_of_track(), 44100},
      {"a bar longer than the ring", tempo(0, 1000000) + ev(0, {0x99, 57, 127}) + end_of_track(), 176400},
  };
  for (const Case& c : cases) {
    const Read r = read(h + track(c.events));
    EXPECT_EQ(r.status, 0) << c.rule << "\n" << r.messages;
    EXPECT_EQ(r.groove.length, c.length) << c.rule;
  }
  // Time signatures in a conductor track; SMPTE bars at the tempo of tick 0.
  EXPECT_EQ(read(header(1, 2, 96) + track(time_signature(0, 3, 2) + end_of_track()) +
                 track(ev(0, {0x99, 36, 127}) + end_of_track()))
                .groove.length,
            66150);
  // At 1000 ticks a second the kick falls at 1.5 s. Bars last 1 s at this tempo, so it lies in the
  // second bar, which ends at 2 s.
  EXPECT_EQ(read(header(0, 1, 0xE728) + track(fast + ev(1500, {0x99, 36, 127}) + end_of_track())).groove.length, 88200);
}

// Faults the reader can work around: the status stays 0, the hits are still right and the warning
// names what was ignored or added. The messages are compared whole, so a second warning or another
// byte offset fails the row.
TEST(MidiRead, RepairsAreWarnings) {
  SKIP_WITHOUT_MIDI();
  struct Case {
    const char* rule;
    std::string file;
    const char* hits;
    const char* messages;
  };
  const std::string h = header(0, 1, 96);
  // The kick stands one quarter in, not at tick 0, so that its time shows the tempo in force:
  // 22050 means that the default 0.5 s a quarter survived the ignored event.
  const std::string kick = ev(96, {0x99, 36, 127});
  // Byte 23 is the first event: 14 bytes of header, 8 of chunk header and a delta time of one byte
  // come before it. The second signature is at 35, after 7 bytes of signature, a delta and 3 bytes
  // of note, and its own delta. The check after the loop takes the last row by its index 4, so
  // adding or moving rows means changing that index.
  const Case cases[] = {
      {"a track without its end", h + track(ev(0, {0x99, 36, 127})), "kick 0 1",
       "t.mid: warning: track 1 has no end-of-track event; one is added\n"},
      {"fewer tracks than declared", header(1, 3, 96) + track(ev(0, {0x99, 36, 127}) + end_of_track()), "kick 0 1",
       "t.mid: warning: the header declares 3 tracks but the file holds 1\n"},
      {"a tempo of 0", h + track(tempo(0, 0) + kick + end_of_track()), "kick 22050 1",
       "t.mid: warning: track 1: the tempo event at byte 23 makes a quarter note last 0 microseconds; it is ignored\n"},
      {"a tempo of two bytes", h + track(ev(0, {0xFF, 0x51, 0x02, 1, 1}) + kick + end_of_track()), "kick 22050 1",
       "t.mid: warning: track 1: the tempo event at byte 23 holds 2 bytes, not 3; it is ignored\n"},
      {"a time signature of no beats",
       h + track(time_signature(0, 0, 2) + ev(0, {0x99, 36, 127}) + time_signature(0, 3, 7) + end_of_track()), "kick 0 1",
       "t.mid: warning: track 1: the time signature at byte 23 (0/2^2) has no bars to count; it is ignored\n"
       "t.mid: warning: track 1: the time signature at byte 35 (3/2^7) has no bars to count; it is ignored\n"},
  };
  for (const Case& c : cases) {
    const Read r = read(c.file);
    EXPECT_EQ(r.status, 0) << c.rule;
    EXPECT_EQ(describe(r.groove), c.hits) << c.rule;
    EXPECT_EQ(r.messages, c.messages) << c.rule;
  }
  // The ignored signatures leave 4/4.
  EXPECT_EQ(read(cases[4].file).groove.length, 88200);
}

// 1500 empty tracks come before the only one with a note, so a limit on tracks below 1501 would
// lose the hit. Tick 7 is 7/96 of 22050 samples, 1607.8, cut to 1607.
TEST(MidiRead, EveryTrackIsRead) {
  SKIP_WITHOUT_MIDI();
  std::string file = header(1, 1501, 96);
  for (int t = 1; t < 1501; ++t) file += track(end_of_track());
  file += track(ev(7, {0x99, 38, 127}) + end_of_track());
  const Read r = read(file);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(describe(r.groove), "snare 1607 1");
  EXPECT_EQ(r.messages, "");
}

// Tracks far longer than what the library is handed at once (kSmfPieceEvents
// events): every hit keeps its exact tick across the pieces. The rows are the
// million-note files of bench/midi_time.sh, made smaller.
TEST(MidiRead, LongTracksKeepEveryTick) {
  SKIP_WITHOUT_MIDI();
  struct Case {
    const char* rule;
    // Ticks between neighbouring notes; 0 puts the whole track on one tick.
    uint32_t delta;
    uint32_t us_per_quarter;
  };
  const Case cases[] = {
      {"notes at one tick", 0, 500000},
      {"notes a tick apart under 1 us a quarter", 1, 1},
      {"notes a tick apart at 120 BPM", 1, 500000},
  };
  // More than two full pieces with a few events left over, so the notes cross piece boundaries
  // more than once and the last piece is a short one.
  const size_t count = 2 * drumrender::kSmfPieceEvents + 3;
  for (const Case& c : cases) {
    const Read r = read(header(0, 1, 96) + track(tempo(0, c.us_per_quarter) + kicks(count, c.delta) + end_of_track()));
    // ASSERT here and on the count, because the loop below indexes hits up to count and would read
    // past the end of a shorter vector.
    ASSERT_EQ(r.status, 0) << c.rule << "\n" << r.messages;
    ASSERT_EQ(r.groove.hits.size(), count) << c.rule;
    // Misplaced hits are counted and checked once, so a shifted track gives one failure and not
    // thousands.
    size_t wrong = 0;
    for (size_t i = 0; i < count; ++i) {
      const int64_t tick = static_cast<int64_t>(i) * c.delta;   // < 2^18: the product fits
      // The expected sample in integers alone, truncated like the reader's: tick * microseconds /
      // 96 is the time, times 44100 / 1000000. Multiplying first keeps the fractions: at 1 us a
      // quarter, ticks up to 2176 are sample 0 and 2177 is the first on sample 1. The largest
      // product stays below 2^53, well inside int64_t.
      wrong += r.groove.hits[i].sample != tick * c.us_per_quarter * 44100 / (96 * 1000000);
    }
    EXPECT_EQ(wrong, 0u) << c.rule;
  }
}

// A file that cannot be read gives -1 and exactly one line of error, without warnings beside it.
// Where an offset is named, it counts from the start of the file, not of the track.
TEST(MidiRead, BrokenFilesGiveTheByteOffset) {
  SKIP_WITHOUT_MIDI();
  struct Case {
    const char* rule;
    std::string file;
    const char* message;
  };
  const std::string h = header(0, 1, 96);
  // In these files the first track's chunk header is at byte 14, its first delta time at 22 and,
  // after a delta of one byte, its first event at 23. In the row beyond 2^31 ticks each delta is
  // 2^28 - 1: eight add up to 2^31 - 8, which still fits, and the ninth goes over. Its event is at
  // 75, because the first note takes 7 bytes, the next seven 6 each, and its own delta 4.
  const Case cases[] = {
      {"empty", "", "t.mid: error: the file is empty\n"},
      {"not a MIDI file", "RIFF....WAVEfmt ", "t.mid: error: not a MIDI file (no MThd header at byte 0)\n"},
      {"cut inside the header", kTwoKicks.substr(0, 10), "t.mid: error: the file is cut short at byte 10, inside its MThd header\n"},
      {"cut inside a chunk header", h + "MTr", "t.mid: error: the file is cut short at byte 14, inside a chunk header\n"},
      {"cut inside a track", kTwoKicks.substr(0, kTwoKicks.size() - 3),
       "t.mid: error: the chunk at byte 14 says 12 bytes but the file has 9 after its header\n"},
      {"a header length too short", "MThd" + be(4, 4) + be(0, 2) + be(1, 2) + be(96, 2),
       "t.mid: error: MThd header at byte 0 says 4 bytes; it needs 6\n"},
      {"format 3", header(3, 1, 96) + track(end_of_track()), "t.mid: error: MIDI file format 3 at byte 8 is unknown (0, 1 or 2)\n"},
      {"no tracks declared", header(0, 0, 96), "t.mid: error: the MThd header at byte 10 declares no tracks\n"},
      {"division 0", header(0, 1, 0) + track(end_of_track()), "t.mid: error: the division at byte 12 is 0 ticks per quarter note\n"},
      {"a bad SMPTE rate", header(0, 1, 0xE028) + track(end_of_track()),
       "t.mid: error: SMPTE division 0xE028 at byte 12 is not valid (24, 25, 29 or 30 frames a second, at least one tick a frame)\n"},
      {"no track chunk", h + "XTRA" + be(0, 4), "t.mid: error: the file has no MTrk track chunk (it ends at byte 22)\n"},
      {"a five-byte delta time", h + track(bytes({0x80, 0x80, 0x80, 0x80, 0x00}) + end_of_track()),
       "t.mid: error: track 1: delta time at byte 22 is longer than four bytes\n"},
      {"data without running status", h + track(ev(0, {36, 100}) + end_of_track()),
       "t.mid: error: track 1: data byte 0x24 at byte 23 without a status byte (no running status)\n"},
      {"a meta event cancels running status", h + track(ev(0, {0x99, 36, 100}) + ev(0, {0xFF, 0x01, 0x00}) + ev(0, {38, 100})),
       "t.mid: error: track 1: data byte 0x26 at byte 31 without a status byte (no running status)\n"},
      {"a meta length past the track", h + track(ev(0, {0xFF, 0x01, 0x7F, 'a', 'b'})),
       "t.mid: error: track 1: event at byte 23 says 127 bytes but the track has 2 left\n"},
      {"a message cut by its track's end", h + track(ev(0, {0x99, 36})),
       "t.mid: error: track 1: the message at byte 23 is cut short\n"},
      {"a status byte where data belongs", h + track(ev(0, {0x99, 36, 0x90}) + end_of_track()),
       "t.mid: error: track 1: byte 25 (0x90) should be a data byte of the message at byte 23\n"},
      {"a system message in a track", h + track(ev(0, {0xF2, 0, 0}) + end_of_track()),
       "t.mid: error: track 1: status byte 0xF2 at byte 23 is not allowed in a MIDI file\n"},
      {"a time beyond 2^31 ticks", h + track(ev(0x0FFFFFFF, {0x99, 36, 1}) + ev(0x0FFFFFFF, {36, 1}) + ev(0x0FFFFFFF, {36, 1}) +
                                             ev(0x0FFFFFFF, {36, 1}) + ev(0x0FFFFFFF, {36, 1}) + ev(0x0FFFFFFF, {36, 1}) +
                                             ev(0x0FFFFFFF, {36, 1}) + ev(0x0FFFFFFF, {36, 1}) + ev(0x0FFFFFFF, {36, 1})),
       "t.mid: error: track 1: the event at byte 75 lies beyond 2^31 ticks\n"},
      {"no drum notes", h + track(ev(0, {0x90, 60, 100}) + end_of_track()),
       "t.mid: error: no drum notes to play on channel 10; notes are on channel 1 (try --channel)\n"},
  };
  for (const Case& c : cases) {
    const Read r = read(c.file);
    EXPECT_EQ(r.status, -1) << c.rule;
    EXPECT_EQ(r.messages, c.message) << c.rule;
  }
}

// Found by fuzzing: libsmf asserted on a valid sysex escape event (F7). Every cut of a
// file full of event kinds must give a message or a groove, never a crash.
TEST(MidiRead, EveryCutOfAFileIsHandled) {
  SKIP_WITHOUT_MIDI();
  // The sysex event ends running status, so the snare after it states 0x99 again, while the hat
  // after the snare relies on it. 0xC9 carries one data byte where a note carries two.
  const std::string file =
      header(1, 2, 0xE728) + track(tempo(0, 600000) + ev(0, {0xF7, 0x02, 0x01, 0x02}) + end_of_track()) +
      track(ev(0, {0x99, 36, 100}) + ev(0, {0xF0, 0x01, 0xF7}) + ev(10, {0xC9, 5}) + ev(10, {0x99, 38, 90}) +
            ev(5, {42, 0}) + ev(0, {0xFF, 0x58, 0x04, 4, 2, 24, 8}) + end_of_track());
  // From the empty file to the whole one, both ends included.
  for (size_t n = 0; n <= file.size(); ++n) {
    const Read r = read(file.substr(0, n));
    // A cut may still leave a readable file, so either outcome passes; but a failure must come
    // with an error message, and a warning alone is not enough.
    EXPECT_TRUE(r.status == 0 || r.messages.find("error") != std::string::npos) << n;
  }
  // The uncut file must still give its groove: at 1000 ticks a second the snare at tick 20 is 882
  // samples in, whatever the tempo event says, and the hat with velocity 0 is no hit.
  EXPECT_EQ(describe(read(file).groove), "kick 0 0.787402, snare 882 0.708661");
}

}  // namespace
}  // namespace drumtest
