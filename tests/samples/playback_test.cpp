/*
 * Checks sample playback from the outside, by the text it prints and by what it adds to the mix.
 * Records built by hand test the info lines alone. The fixture tests write WAV files to a scratch
 * directory and play them by name, so a hit runs through load, table slot, printed lines and mix.
 * Console text is compared with literal strings, and the mix through mix_differences, where an
 * empty string means that the listed slots match. Table, mix and printed ids are process-wide
 * state, so these tests rely on the reset in ScratchDirTest, and the order of hits within a test
 * matters.
 */
#include "samples/playback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/console_capture.h"
#include "mix/mix.h"
#include "mix/mix_differences.h"
#include "mix/scaled_mix.h"
#include "samples/sample_table.h"
#include "samples/wav_fixture.h"

namespace drumtest {
namespace {

using drumrender::kMixSlots;
using drumrender::mix_buffer;
using drumrender::play_sample;

// Expected info lines for a 44100 Hz mono file. The braces text is pasted in unchanged, so callers
// must pad it to four values themselves, as in "7 0 0 0" for a file of one value.
std::string info(const std::string& name, int id, int length, const std::string& braces) {
  return "name=" + name + "  length: " + std::to_string(length) + "\n  id=" + std::to_string(id) +
         "  samplerate=44100  channels=1  length=" + std::to_string(length) + "  {" + braces + "}\n";
}

struct InfoCase {
  const char* rule;
  // Initialised in the order name, id, samplerate, channels, length, stored, data. Length is what
  // gets printed, while stored limits how many values may be read.
  drumrender::SampleRecord record;
  std::vector<int16_t> values;
  std::string out;
};

TEST(PrintSampleInfo, TwoLinesWithZeroForMissingValues) {
  // The filler 9 differs from the four leading values, so printing one value too many or from the
  // wrong place would show.
  std::vector<int16_t> kick(8000, 9);
  kick[0] = 0, kick[1] = -3, kick[2] = 12, kick[3] = 5;
  InfoCase cases[] = {
      {"kick in slot 0", {"kick.wav", 0, 44100, 1, 8000, 8000, nullptr}, kick,
       "name=kick.wav  length: 8000\n  id=0  samplerate=44100  channels=1  length=8000  {0 -3 12 5}\n"},
      {"two values", {"sd.wav", 3, 44100, 1, 2, 2, nullptr}, {7, -32768},
       "name=sd.wav  length: 2\n  id=3  samplerate=44100  channels=1  length=2  {7 -32768 0 0}\n"},
      {"fewer values held than claimed", {"ohh.wav", 6, 48000, 2, 1000, 1, nullptr}, {5},
       "name=ohh.wav  length: 1000\n  id=6  samplerate=48000  channels=2  length=1000  {5 0 0 0}\n"},
      {"no values", {"tamb.wav", 1, 44100, 1, 0, 0, nullptr}, {},
       "name=tamb.wav  length: 0\n  id=1  samplerate=44100  channels=1  length=0  {0 0 0 0}\n"},
      {"numbers at the int32 and int16 limits, a name of 31 characters",
       {"abcdefghijklmnopqrstuvwxyz01234", 127, INT32_MIN, -1, INT32_MAX, 4, nullptr}, {32767, -32768, -1, 10},
       "name=abcdefghijklmnopqrstuvwxyz01234  length: 2147483647\n  id=127  samplerate=-2147483648  "
       "channels=-1  length=2147483647  {32767 -32768 -1 10}\n"},
  };
  for (InfoCase& c : cases) {
    SCOPED_TRACE(c.rule);
    // The rows leave data null because each vector's address is settled once its case sits in the
    // array. This is why the loop takes cases by non-const reference.
    c.record.data = c.values.data();
    ConsoleCapture console;
    EXPECT_EQ(drumrender::print_sample_info(&c.record), 0);
    EXPECT_EQ(console.text(), c.out);
  }
  // A null record also returns 0, but prints nothing.
  ConsoleCapture console;
  EXPECT_EQ(drumrender::print_sample_info(nullptr), 0);
  EXPECT_EQ(console.text(), "");
}

TEST(PrintSampleInfo, LinesFollowTheRecordFromCallToCall) {
  // The same record, changed between calls, and another record in the same slot:
  // each call prints what the record holds at that moment.
  std::vector<int16_t> values = {1, 2, 3, 4};
  drumrender::SampleRecord record = {"kick.wav", 5, 44100, 1, 4, 4, values.data()};
  // Shares both id 5 and the values with the first record, so text remembered by slot or by data
  // address would come out under the wrong name.
  drumrender::SampleRecord other = {"sd.wav", 5, 44100, 1, 4, 4, values.data()};
  ConsoleCapture console;
  drumrender::print_sample_info(&record);
  // Changes the data behind the record without touching the record itself. Writing in place keeps
  // the data pointers valid; growing the vector might not.
  values[3] = -9;
  drumrender::print_sample_info(&record);
  record.samplerate = 8000;
  // Length stays 4 while stored drops to 2, so the line still says length=4 but the braces become
  // {1 2 0 0}. The other record keeps stored at 4 and shows -9 again.
  record.stored = 2;
  drumrender::print_sample_info(&record);
  drumrender::print_sample_info(&other);
  EXPECT_EQ(console.text(),
            "name=kick.wav  length: 4\n  id=5  samplerate=44100  channels=1  length=4  {1 2 3 4}\n"
            "name=kick.wav  length: 4\n  id=5  samplerate=44100  channels=1  length=4  {1 2 3 -9}\n"
            "name=kick.wav  length: 4\n  id=5  samplerate=8000  channels=1  length=4  {1 2 0 0}\n"
            "name=sd.wav  length: 4\n  id=5  samplerate=44100  channels=1  length=4  {1 2 3 -9}\n");
}

using PlaySampleTest = ScratchDirTest;

TEST_F(PlaySampleTest, FirstHitLoadsLaterHitsOnlyPrintInfo) {
  put("kick.wav", wav_of({0, -3, 12, 5, 100}));
  ConsoleCapture console;
  EXPECT_EQ(play_sample("kick.wav", 10, 999, 1.0), 0);
  EXPECT_EQ(console.text(), kTagLog + info("kick.wav", 0, 5, "0 -3 12 5"));
  // Slot 10 receives the sample's leading 0 and is therefore not listed. All five values are mixed
  // although the third argument is 999 here and 0 in the later calls.
  EXPECT_EQ(mix_differences({{11, -3}, {12, 12}, {13, 5}, {14, 100}}), "");
  // Same start again adds twice; volume 0 prints its lines and adds nothing.
  EXPECT_EQ(play_sample("kick.wav", 10, 0, 1.0), 0);
  EXPECT_EQ(play_sample("kick.wav", 10, 0, 0.0), 0);
  const std::string line = info("kick.wav", 0, 5, "0 -3 12 5");
  EXPECT_EQ(console.text(), kTagLog + line + line + line);
  // Two hits at volume 1 add up, for example -3 twice gives -6 in slot 11.
  EXPECT_EQ(mix_differences({{11, -6}, {12, 24}, {13, 10}, {14, 200}}), "");
  EXPECT_EQ(drumrender::sample_count, 1);
}

TEST_F(PlaySampleTest, UnloadableFileIsReportedOnEveryHitAndTriedAgain) {
  ConsoleCapture console;
  EXPECT_EQ(play_sample("ride.wav", 0, 0, 1.0), -1);
  EXPECT_EQ(play_sample("ride.wav", 0, 0, 1.0), -1);
  // An empty file can be opened but runs out at its first tag, so the loader's format error comes
  // before the not-found line.
  put("ride.wav", "");
  EXPECT_EQ(play_sample("ride.wav", 0, 0, 1.0), -1);
  const std::string missing = "Error: sample ride.wav not found.\n";
  EXPECT_EQ(console.text(), missing + missing + "Error: file format error\n" + missing);
  EXPECT_EQ(drumrender::sample_count, 0);
  EXPECT_EQ(mix_differences({}), "");

  // A missing or empty file is not remembered as refused, so the same name loads once its content
  // is good. The failures took no slot, which leaves id 0 for it.
  put("ride.wav", wav_of({7}));
  EXPECT_EQ(play_sample("ride.wav", 0, 0, 1.0), 0);
  EXPECT_EQ(console.text(), missing + missing + "Error: file format error\n" + missing + kTagLog +
                                info("ride.wav", 0, 1, "7 0 0 0"));
  EXPECT_EQ(mix_differences({{0, 7}}), "");
}

TEST_F(PlaySampleTest, IdsFollowFirstUse) {
  const char* order[] = {"tamb.wav", "kick.wav", "chh.wav", "crash.wav", "sd.wav", "ride.wav", "ohh.wav"};
  for (int i = 0; i < 7; ++i) put(order[i], wav_of({static_cast<int16_t>(i + 1)}));
  ConsoleCapture console;
  for (int i = 0; i < 7; ++i) {
    play_sample(order[i], 0, 0, 1.0);
    play_sample("tamb.wav", 0, 0, 1.0);  // a repeat takes no new slot
  }
  // These are assertions because the loop below dereferences the table entries.
  ASSERT_EQ(drumrender::sample_count, 7);
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(order[i]);
    ASSERT_NE(drumrender::sample_table[i], nullptr);
    EXPECT_EQ(drumrender::sample_table[i]->id, i);
    EXPECT_EQ(std::string(drumrender::sample_table[i]->name), order[i]);
  }
  EXPECT_EQ(drumrender::sample_table[7], nullptr);
}

// prepare_sample_hit with its hit mixed at once, as the dispatcher has it mixed.
int play_with_memo(const char* name, drumrender::SampleMemo& memo, int32_t start, double volume) {
  // The hit starts zeroed because it is mixed without looking at the status first; with a count of
  // 0 a failed prepare has nothing to add.
  drumrender::SampleHit hit{};
  const int status = drumrender::prepare_sample_hit(name, memo, start, volume, &hit);
  drumrender::mix_scaled(hit.start, hit.values, hit.count, hit.volume);
  return status;
}

// A memo serves its record (and the lines formatted for it) only while the table's
// epoch lasts: after a reset the same memo loads the file again, as it now is. A
// failed load leaves the memo empty, so the next hit tries the file again.
TEST_F(PlaySampleTest, MemoHoldsUntilTheTableIsReset) {
  put("kick.wav", wav_of({1, 2, 3, 4}));
  drumrender::SampleMemo memo{};
  drumrender::SampleMemo ride{};
  ConsoleCapture console;
  EXPECT_EQ(play_with_memo("kick.wav", memo, 0, 1.0), 0);
  EXPECT_EQ(memo.record, drumrender::sample_table[0]);
  // Volume -1 at slot 4 places the negated values behind the first hit, so slots 4 to 7 hold -1 to
  // -4.
  EXPECT_EQ(play_with_memo("kick.wav", memo, 4, -1.0), 0);
  EXPECT_EQ(play_with_memo("ride.wav", ride, 0, 1.0), -1);
  EXPECT_EQ(ride.record, nullptr);
  const std::string kick = info("kick.wav", 0, 4, "1 2 3 4");
  EXPECT_EQ(console.text(), kTagLog + kick + kick + "Error: sample ride.wav not found.\n");
  EXPECT_EQ(mix_differences({{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, -1}, {5, -2}, {6, -3}, {7, -4}}), "");

  // Both memos are kept across the reset on purpose: memo still holds a record from the old table
  // and ride is empty after its failed load.
  drumrender::reset_process_state();
  put("kick.wav", wav_of({5, 6, 7, 8, 9}));
  put("ride.wav", wav_of({-7}));
  ConsoleCapture again;
  // Playing ride first gives it id 0 and moves kick to id 1, so a stale kick record would show by
  // its id as well as by its values.
  EXPECT_EQ(play_with_memo("ride.wav", ride, 0, 1.0), 0);
  EXPECT_EQ(play_with_memo("kick.wav", memo, 0, 1.0), 0);
  EXPECT_EQ(play_with_memo("kick.wav", memo, 0, 0.0), 0);
  const std::string kick_now = info("kick.wav", 1, 5, "5 6 7 8");
  EXPECT_EQ(again.text(), kTagLog + info("ride.wav", 0, 1, "-7 0 0 0") + kTagLog + kick_now + kick_now);
  EXPECT_EQ(drumrender::sample_count, 2);
  // The reset also cleared the mix: slot 0 holds -7 + 5 = -2, with nothing left from the earlier
  // hits. The hit at volume 0 adds only its lines.
  EXPECT_EQ(mix_differences({{0, -2}, {1, 6}, {2, 7}, {3, 8}, {4, 9}}), "");
}

// The dispatcher mixes what prepare_sample_hit returns, so the hit carries the held
// values of every hit that reaches the buffer and nothing for one that does not,
// while the lines are printed for each; the mix itself is left alone.
TEST_F(PlaySampleTest, PreparedHitHoldsWhatReachesTheBufferAndMixesNothing) {
  put("kick.wav", wav_of({1, 2, 3, 4, 5}));
  put("sd.wav", wav_of({}));
  struct Case {
    const char* rule;
    const char* name;
    int32_t start;
    int32_t count;  // of the returned hit
  };
  // With five values, start -4 puts the last one on slot 0 and start -5 puts it on slot -1. A
  // partly visible hit keeps its full count and negative start, so clipping is left to the mixing
  // step. At INT32_MAX, start plus count would not fit in 32 bits.
  const Case cases[] = {
      {"inside the buffer", "kick.wav", 10, 5},
      {"the last value on slot 0", "kick.wav", -4, 5},
      {"ends before slot 0", "kick.wav", -5, 0},
      {"starts at the end of the buffer", "kick.wav", kMixSlots, 0},
      {"starts at the largest index", "kick.wav", INT32_MAX, 0},
      {"a file without values", "sd.wav", 0, 0},
  };
  ConsoleCapture console;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // A new memo for each case sends the lookup through the table, which still holds kick.wav
    // after the first case.
    drumrender::SampleMemo memo{};
    drumrender::SampleHit hit{};
    // The capture spans all cases, so the search starts where this case's output begins; otherwise
    // an earlier kick.wav line would satisfy it.
    const size_t before = console.text().size();
    ASSERT_EQ(drumrender::prepare_sample_hit(c.name, memo, c.start, 0.5, &hit), 0);
    EXPECT_EQ(hit.start, c.start);
    EXPECT_EQ(hit.count, c.count);
    EXPECT_EQ(hit.volume, 0.5);
    EXPECT_EQ(hit.values, c.count > 0 ? memo.record->data : nullptr);
    EXPECT_NE(console.text().find("name=" + std::string(c.name), before), std::string::npos);
  }
  EXPECT_EQ(mix_differences({}), "");
}

TEST_F(PlaySampleTest, ShortDataPlaysWhatWasRead) {
  // The header claims 8 bytes, or 4 values, but 4 bytes follow. The record therefore prints length
  // 4 and holds 2 values, which volume 2 turns into 10 and 12 at slots 3 and 4.
  put("sd.wav", wav_file(fmt_chunk(), 8, values_bytes({5, 6})));
  ConsoleCapture console;
  EXPECT_EQ(play_sample("sd.wav", 3, 0, 2.0), 0);
  EXPECT_EQ(console.text(), kTagLog + "Error: not all data could be read of sd.wav\n" + info("sd.wav", 0, 4, "5 6 0 0"));
  EXPECT_EQ(mix_differences({{3, 10}, {4, 12}}), "");
}

}  // namespace
}  // namespace drumtest
