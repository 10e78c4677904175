#include "driver/score.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/console_capture.h"
#include "driver/dispatch.h"
#include "driver/observed_pieces.h"
#include "driver/run.h"
#include "driver/score_lengths.h"
#include "driver/score_number.h"
#include "driver/tricky_lines.h"
#include "e2e/run_binary.h"
#include "mix/mix.h"
#include "render/render.h"

namespace drumrender {
namespace {

// Runs the reader over bytes (no fatal lines) and returns the output length it left.
int32_t length_after(const std::string& bytes) {
  reset_process_state();
  const std::string dir = drumtest::make_scratch_dir();
  const std::string path = dir + "/score";
  drumtest::write_file(path, bytes);
  const int fd = ::open(path.c_str(), O_RDONLY);
  read_score_from(fd);
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  return output_length;
}

TEST(ReadScore, TextRulesOfTheScore) {
  struct Case {
    const char* rule;
    std::string bytes;
    int32_t length;
  };
  const Case cases[] = {
      {"plain line", "len 1000 0 0\n", 44100},
      {"last line without a line feed", "len 1000 0 0", 44100},
      {"CR LF line ends", "\r\nlen 1000 0 0\r\n\r\n", 44100},
      {"a dropped CR takes the next byte as it is", "len\r 2000 0 0\n", 88200},
      {"of two CRs only the first is dropped", "len\r\r 2000 0 0\n", 0},
      {"Ctrl-Z ends the input", std::string("len 1000 0 0\n\x1alen 2000 0 0\n"), 44100},
      {"Ctrl-Z inside a line", std::string("len 1000 0 0\nlen 20 0 0\x1a" "5\n"), 882},
      {"Ctrl-Z after a CR is an ordinary byte", std::string("len 1000 0 0\n\r\x1alen 2000 0 0\nlen 3000 0 0\n"), 132300},
      {"a zero byte ends the line's text", std::string("len 1000\0 0 0\n", 14), 0},
      {"blank line is skipped", "len 1000 0 0\n   \n", 44100},
      {"leading space gives an empty name", " len 1000 0 0\n", 0},
      {"a tab belongs to the name", "len\t1000 0 0 0\n", 0},
      {"two numbers are not enough", "len 1000 0\n", 0},
      {"a unit ends the number", "len 1000ms 0 0\n", 0},
      {"trailing words are ignored", "len 1000 0 0 and more\n", 44100},
      {"several len lines: the last holds", "len 1000 0 0\nlen 2000 0 0\nlen 500 0 0\n", 22050},
      {"unknown names are ignored", "LEN 1000 0 0\nlenx 1000 0 0\nle 1000 0 0\n", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(length_after(c.bytes), c.length) << c.rule;
  }
}

TEST(ReadScore, LongLinesAreReadInPieces) {
  // 16,383 characters holding a space but no numbers, then the rest of the line,
  // which is a command of its own.
  const std::string piece = "a " + std::string(kLineChars - 2, 'y');
  EXPECT_EQ(length_after(piece + "len 1000 0 0\n"), 44100);
  // The same text one character shorter fits one line and is skipped whole.
  EXPECT_EQ(length_after(piece.substr(1) + "len 1000 0 0\n"), 0);
  // A line of exactly 16,383 characters with its line feed is one line.
  const std::string exact = "len 1000 0 0" + std::string(kLineChars - 13, ' ') + "\n";
  EXPECT_EQ(length_after(exact + "len 2000 0 0\n"), 88200);
}

// What a score did: how the reader ended, the log, the output length and the mix.
struct Effect {
  int status;
  std::string log;
  int32_t length;
  std::vector<int16_t> mix;
  bool operator==(const Effect&) const = default;
};

void ignore_piece(const ScoreLineEvent& /*unused*/) {}

// Reads bytes with the observer set (every line through the line buffer) or not
// (plain lines read in place, scanned ahead on a second thread when the machine
// has one and the score fills the input buffer).
Effect effect_of(const std::string& bytes, bool observed) {
  reset_process_state();
  const std::string dir = drumtest::make_scratch_dir();
  const std::string path = dir + "/score";
  drumtest::write_file(path, bytes);
  const int fd = ::open(path.c_str(), O_RDONLY);
  Effect effect;
  {
    drumtest::ConsoleCapture capture;
    if (observed) score_observer = ignore_piece;
    effect.status = read_score_from(fd);
    render_finish();
    effect.log = capture.text();
  }
  effect.length = output_length;
  effect.mix.assign(mix_buffer, mix_buffer + kMixSlots);
  reset_process_state();
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  return effect;
}

TEST(ReadScore, LinesReadInPlaceDoWhatTheLineBufferDoes) {
  // The scores run past several input buffers; each ends in one of the ways a
  // score ends, in the middle of a buffer.
  std::mt19937 random(34);
  // (A space on the line after a line without one must not count for it.)
  using namespace std::string_literals;  // for the zero byte
  const std::string endings[] = {"", "nospace\n1 2\nlen 2000 0 0\n", "\t\t\ns_bd0 0 100 1\n", "\x1alen 2000 0 0\n",
                           "s_bd0 1 2\x1a 3\nlen 3000 0 0\n", "s_bd0 1 2\r\x1a 3\nlen 3000 0 0\n",
                           "s_bd0\0 0 100 1\nlen 3000 0 0\n"s};
  const int statuses[] = {kScoreEnd, kScoreNoSpace, kScoreNoSpace, kScoreEnd, kScoreEnd, kScoreEnd, kScoreNoSpace};
  for (size_t e = 0; e < std::size(endings); ++e) {
    SCOPED_TRACE(testing::PrintToString(endings[e]));
    std::string score;
    while (score.size() < 200000) score += tricky_line(random);
    score += "len 20001 0 0\n";  // its message shows that the reader got this far
    score += endings[e];
    while (score.size() < 220000) score += tricky_line(random);
    const Effect in_place = effect_of(score, false);
    const Effect buffered = effect_of(score, true);
    EXPECT_EQ(buffered.status, statuses[e]);
    EXPECT_NE(buffered.log.find("length 882044 out of range"), std::string::npos);
    EXPECT_EQ(in_place.status, buffered.status);
    EXPECT_EQ(in_place.length, buffered.length);
    EXPECT_EQ(in_place.log, buffered.log);
    EXPECT_TRUE(in_place.mix == buffered.mix);
  }
  // Lines that fit one input buffer, and a last line without a line feed.
  const std::string short_scores[] = {"s_bd0 1 2\n3 4 5 6\n", "s_bd0 1 2 \r\n-5 0 0\nlen 20000 0 0",
                                      "s_hhc0 10 2\r\n\r\n.5 1 1\n", "len\r 20000 0 0\r\n", "  \n\r\n \r\n"};
  for (const std::string& score : short_scores) {
    EXPECT_EQ(effect_of(score, false), effect_of(score, true)) << score;
  }
}

// The reader scans the numbers of a line from its line buffer: each must round like
// strtof of its digits, end where the digits end (a terminator, a line feed, any
// other byte) and never take bytes a longer earlier line left behind the terminator.
TEST(ReadScore, NumbersOfScoreLinesRoundLikeStrtof) {
  std::vector<std::string> texts = {"0", "-0", "7", "12345678", "123456789", "1234567812345678", "0.5", "-0.25",
                                    "10000", "0.01", ".5", "5.", "99999999.99999999", "000000000000000001",
                                    "12345678901234567890123", "1.00000000000000000000001", "16777217", "3e2",
                                    "4.5e-3", "1e", "2.5E+1x", "8388607.5", "0.00000000001"};
  std::mt19937_64 random(8);
  for (int i = 0; i < 3000; ++i) {
    std::string t = (random() & 1) != 0 ? "-" : "";
    for (size_t d = 0, n = 1 + random() % 12; d < n; ++d) t += static_cast<char>('0' + random() % 10);
    if ((random() & 1) != 0) {
      t += '.';
      for (size_t d = 0, n = random() % 12; d < n; ++d) t += static_cast<char>('0' + random() % 10);
    }
    texts.push_back(t);
  }
  // Each text as the third number of a line; every other line a long one first, so
  // that digits stand in the line buffer past the next line's end. The last line has
  // no line feed.
  std::string score;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i % 2 == 0) score += "zz 1 2 " + std::string(40, '3') + "\n";
    score += "zz " + texts[i] + " " + texts[i] + (i + 1 < texts.size() ? "\t" + texts[i] + "\n" : " " + texts[i]);
  }
  std::vector<Seen> seen;
  ASSERT_EQ(observe(score, &seen), kScoreEnd);
  size_t at = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i % 2 == 0) ++at;
    ASSERT_LT(at, seen.size());
    const Seen& line = seen[at++];
    float reference = 0.0F;
    const size_t used = scan_number(texts[i].c_str(), &reference);
    const float expected = std::strtof(texts[i].substr(0, used).c_str(), nullptr);
    ASSERT_EQ(line.numbers_read, used == texts[i].size() ? 3 : 1) << texts[i];
    for (int n = 0; n < line.numbers_read; ++n) {
      EXPECT_EQ(std::bit_cast<uint32_t>(line.numbers[static_cast<size_t>(n)]), std::bit_cast<uint32_t>(expected))
          << texts[i] << " #" << n;
    }
  }
  // Digits up to the last byte of a full line buffer.
  seen.clear();
  ASSERT_EQ(observe("zz 1 2 " + std::string(kLineChars - 7, '9') + "\n", &seen), kScoreEnd);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].numbers_read, 3);
  EXPECT_TRUE(std::isinf(seen[0].numbers[2]));
}

TEST(ReadScore, ReportsHowTheInputEnded) {
  drumtest::ConsoleCapture capture;
  std::vector<Seen> seen;
  EXPECT_EQ(observe("len 1 2 3\n", &seen), kScoreEnd);
  EXPECT_EQ(observe("len 1 2 3\nno-space", &seen), kScoreNoSpace);
  reset_process_state();
  const std::string dir = drumtest::make_scratch_dir();
  const int fd = ::open(dir.c_str(), O_RDONLY);  // reading a directory fails
  EXPECT_EQ(read_score_from(fd), kScoreReadError);
  ::close(fd);
  ::rmdir(dir.c_str());
  EXPECT_EQ(capture.text(), "error : data missing\nError: cannot read the score.\n");
}

// score_largest_len of bytes: the largest length and how the score ended.
struct Lengths {
  int64_t largest;
  int status;
};

Lengths lengths_of(const std::string& bytes) {
  const std::string dir = drumtest::make_scratch_dir();
  const std::string path = dir + "/score";
  drumtest::write_file(path, bytes);
  const int fd = ::open(path.c_str(), O_RDONLY);
  Lengths lengths{-1, -1};
  lengths.largest = score_largest_len(fd, &lengths.status);
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  return lengths;
}

TEST(ScoreLargestLen, TheLargestLengthAnyLenSets) {
  using namespace std::string_literals;  // for the Ctrl-Z
  struct Case {
    const char* rule;
    std::string bytes;
    int64_t largest;
    int status;
  };
  const std::string piece = "a " + std::string(kLineChars - 2, 'y');
  const Case cases[] = {
      {"no len", "s_bd0 100000 10 1\ns_bd 200000 0 1\n", 0, kScoreEnd},
      {"the largest, not the last", "len 1000 0 0\nlen 3000 0 0\nlen 2000 0 0\n", 132300, kScoreEnd},
      {"an hour", "len 3600000 0 0", 158760000, kScoreEnd},
      {"past the largest buffer, not cut", "len 48695772 0 0\n", 2147483545, kScoreEnd},
      {"a negative len sets 0", "len -5 0 0\n", 0, kScoreEnd},
      {"a refused len sets nothing", "len 1e30 0 0\nlen 10 0 0\n", 441, kScoreEnd},
      {"two numbers are not a len", "len 2000 0\n", 0, kScoreEnd},
      {"other names", "LEN 2000 0 0\nlen\t2000 0 0 0\nlenx 2000 0 0\n len 2000 0 0\n", 0, kScoreEnd},
      {"a dropped CR takes the next byte", "len\r 2000 0 0\r\n", 88200, kScoreEnd},
      {"the rest of a long line is a line", piece + "len 1000 0 0\n", 44100, kScoreEnd},
      {"a Ctrl-Z ends the score", "len 1000 0 0\n\x1alen 5000 0 0\n"s, 44100, kScoreEnd},
      {"a line without a space ends it", "len 1000 0 0\nnospace\nlen 5000 0 0\n", 44100, kScoreNoSpace},
  };
  drumtest::ConsoleCapture capture;
  for (const Case& c : cases) {
    reset_process_state();
    const Lengths got = lengths_of(c.bytes);
    EXPECT_EQ(got.largest, c.largest) << c.rule;
    EXPECT_EQ(got.status, c.status) << c.rule;
    EXPECT_EQ(output_length, 0) << c.rule;  // nothing was carried out
  }
  const std::string dir = drumtest::make_scratch_dir();
  const int fd = ::open(dir.c_str(), O_RDONLY);  // reading a directory fails
  int status = -1;
  EXPECT_EQ(score_largest_len(fd, &status), 0);
  EXPECT_EQ(status, kScoreReadError);
  ::close(fd);
  ::rmdir(dir.c_str());
  EXPECT_EQ(capture.text(), "");  // and nothing was said
}

int32_t g_largest_seen = 0;
void note_length(const ScoreLineEvent& /*unused*/) { g_largest_seen = std::max(g_largest_seen, output_length); }

// Over the reader's tricky lines, the largest length is what the reader itself sets
// at some point of the score (read line by line through the observer, into a buffer
// that cuts no length).
TEST(ScoreLargestLen, AgreesWithTheReaderOnEveryLine) {
  std::mt19937 random(35);
  drumtest::ConsoleCapture capture;
  for (int score_number = 0; score_number < 12; ++score_number) {
    std::string score;
    const size_t size = score_number % 3 == 0 ? 100000 : 2000;
    while (score.size() < size) score += tricky_line(random);
    if (score_number % 4 == 1) score += "len 3600000.5 0 0\nnospace\nlen 3600001 0 0\n";
    const Lengths dry = lengths_of(score);

    reset_process_state();
    ASSERT_EQ(set_mix_capacity(kMixCapacityMax), 0);
    const std::string dir = drumtest::make_scratch_dir();
    const std::string path = dir + "/score";
    drumtest::write_file(path, score);
    const int fd = ::open(path.c_str(), O_RDONLY);
    g_largest_seen = 0;
    score_observer = note_length;
    const int status = read_score_from(fd);
    note_length({});
    ::close(fd);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    reset_process_state();
    EXPECT_EQ(dry.status, status) << score_number;
    EXPECT_EQ(dry.largest, g_largest_seen) << score_number;
  }
}

TEST(PrintLine, AddsALineFeed) {
  drumtest::ConsoleCapture capture;
  print_line("end\n");
  print_line("error : data missing");
  EXPECT_EQ(capture.text(), "end\n\nerror : data missing\n");
}

}  // namespace
}  // namespace drumrender
