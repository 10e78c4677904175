// The --from and --to times of drumscore render and the slots of the output they select.
#include <gtest/gtest.h>

#include <string>

#include "song/section.h"

namespace drumtest {
namespace {

TEST(SongSection, TimesAndTheSlotsTheySelect) {
  struct Case {
    const char* from;    // nullptr: not given
    const char* to;
    int64_t first;       // -1: refused
    int64_t count;
    const char* reason = nullptr;  // a refusal's reason, where it matters
  };
  const int64_t length = 441000;
  const Case cases[] = {
      {nullptr, nullptr, 0, length},
      {"1", "2.5", 44100, 66150},
      {"2.3", nullptr, 101430, length - 101430},  // 2.3 x 44100 falls a hair short of 101430 in doubles
      {nullptr, "20", 0, length},                 // cut to the output
      {".5", "1", 22050, 22050},
      {"2", "2", -1, 0},                          // nothing between
      {"10", nullptr, -1, 0},                     // at the end
      {"1:1", nullptr, -1, 0},                    // a score has no bars
      {nullptr, "0", -1, 0, "--to 0 is not after the song's start"},
  };
  const drumrender::SongScore score;
  for (const Case& c : cases) {
    drumrender::SongTime from;
    drumrender::SongTime to;
    std::string reason;
    if (c.from != nullptr) {
      ASSERT_EQ(drumrender::parse_song_time(c.from, &from, &reason), 0) << c.from;
    }
    if (c.to != nullptr) {
      ASSERT_EQ(drumrender::parse_song_time(c.to, &to, &reason), 0) << c.to;
    }
    int64_t first = 0;
    int64_t count = 0;
    const int status = drumrender::select_section(from, to, score, length, &first, &count, &reason);
    EXPECT_EQ(status, c.first < 0 ? -1 : 0) << (c.from ? c.from : "-") << " " << reason;
    if (c.reason != nullptr) {
      EXPECT_EQ(reason, c.reason);
    }
    if (c.first >= 0) {
      EXPECT_EQ(first, c.first) << c.from;
      EXPECT_EQ(count, c.count) << c.from;
    }
  }
  for (const char* bad : {"", "-1", "1e3", "inf", "0x10", "1.2.3", "2:0", "0:1", "1:", ":1", "a:b", "12s"}) {
    drumrender::SongTime time;
    std::string reason;
    EXPECT_EQ(drumrender::parse_song_time(bad, &time, &reason), -1) << bad;
  }
}

}  // namespace
}  // namespace drumtest
