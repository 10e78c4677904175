// End-to-end runs with recorded samples: the loader's log, the information lines,
// the not-found message, and the samples' values in the output file.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/run_binary.h"

namespace drumtest {
namespace {

// Log of one load whose four tags match: the tag wanted, the tag read, and 0 for no difference. It
// appears once per file rather than once per hit, so the three kick.wav hits below share one
// block.
const std::string kTags = "[c,RIFF,4]:RIFF,0\n[c,WAVE,4]:WAVE,0\n[c,fmt ,4]:fmt ,0\n[c,data,4]:data,0\n";

// Both lengths count samples, not bytes; braces holds the first four sample values separated by
// spaces.
std::string info(const std::string& name, int id, int length, const std::string& braces) {
  return "name=" + name + "  length: " + std::to_string(length) + "\n  id=" + std::to_string(id) +
         "  samplerate=44100  channels=1  length=" + std::to_string(length) + "  {" + braces + "}\n";
}

TEST(SamplesRun, LogMessagesAndMixedValues) {
  const std::string dir = make_scratch_dir();
  const std::vector<int16_t> kick = {1000, -1000, 500, 7, 8, 9, 10, 11};
  write_file(dir + "/kick.wav", make_wav(kick));
  write_file(dir + "/sd.wav", "");  // present but empty
  // 9999.9 ms is slot 440995: only the first five values fit the buffer.
  const auto r = run_drumrender({"out.wav"}, dir,
                                "len 10000 0 0\ns_bd 0 0 1\ns_ride 10 0 1\ns_bd 0.03 50 0.5\n"
                                "s_sd 0 0 1\ns_ride 20 0 1\ns_bd 9999.9 0 1\n");
  EXPECT_EQ(r.status, 0);
  const std::string line = info("kick.wav", 0, 8, "1000 -1000 500 7");
  const std::string ride = "Error: sample ride.wav not found.\n";
  // Every hit prints its own line, so the absent ride.wav is reported twice. The empty sd.wav
  // fails before any tag is logged.
  EXPECT_EQ(r.out, kTags + line + ride + line + "Error: file format error\nError: sample sd.wav not found.\n" +
                       ride + line + "end\n\n");
  const std::string out = read_file(dir + "/out.wav");
  ASSERT_EQ(out.size(), 882044U);
  // 0.03 ms is 1.323 samples, so the half-volume hit starts at slot 1. Slot 4 holds 8 + 3 = 11,
  // because 7 x 0.5 truncates to 3; slot 8 holds only the second hit's last value, 5.
  for (int64_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    const int32_t first = i < 8 ? kick[static_cast<size_t>(i)] : 0;
    const int32_t second = i >= 1 ? static_cast<int32_t>(kick[static_cast<size_t>(i - 1)] * 0.5) : 0;
    EXPECT_EQ(wav_slot(out, i), first + second);
  }
  for (int64_t i = 0; i < 5; ++i) EXPECT_EQ(wav_slot(out, 440995 + i), kick[static_cast<size_t>(i)]);
}

TEST(SamplesRun, RenderedFileLoadsBackWithItsValues) {
  std::vector<int16_t> values;
  // Steps of 23 climb from -32768 to 32759 at i = 2849, then the cast wraps: 32782 becomes -32754.
  // The top value 32767 is not on that grid, so it is added by itself.
  for (int i = 0; i < 3000; ++i) values.push_back(static_cast<int16_t>(i * 23 - 32768));
  values.push_back(32767);
  const std::string first = make_scratch_dir();
  write_file(first + "/kick.wav", make_wav(values));
  ASSERT_EQ(run_drumrender({"out.wav"}, first, "len 100 0 0\ns_bd 0 0 1\n").status, 0);
  const std::string rendered = read_file(first + "/out.wav");
  ASSERT_EQ(rendered.size(), 44U + 2 * 4410);

  const std::string second = make_scratch_dir();
  write_file(second + "/sd.wav", rendered);
  const auto r = run_drumrender({"again.wav"}, second, "len 100 0 0\ns_sd 0 0 1\n");
  EXPECT_EQ(r.status, 0);
  // The length is 4410, not 3001: the silence that filled the first run's 100 ms is now part of
  // the sample.
  EXPECT_EQ(r.out, kTags + info("sd.wav", 0, 4410, "-32768 -32745 -32722 -32699") + "end\n\n");
  EXPECT_TRUE(read_file(second + "/again.wav") == rendered);
}

}  // namespace
}  // namespace drumtest
