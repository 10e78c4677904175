#include "driver/score.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/console_capture.h"
#include "driver/run.h"
#include "e2e/run_binary.h"
#include "mix/mix.h"

namespace drumrender {
namespace {

TEST(ScanNumber, ReadsTheLongestDecimalPrefix) {
  struct Case {
    const char* text;
    size_t used;  // 0: no number
    float value;
  };
  const Case cases[] = {
      {"12", 2, 12.0F},
      {"-12.5", 5, -12.5F},
      {"+3", 2, 3.0F},
      {"1e3", 3, 1000.0F},
      {"1E+2x", 4, 100.0F},
      {"2.5e-1", 6, 0.25F},
      {".5", 2, 0.5F},
      {"5.", 2, 5.0F},
      {"-.5", 3, -0.5F},
      {" \t\v\f\r\n7", 7, 7.0F},   // any white space before a number
      {"1.2.3", 3, 1.2F},          // a second point starts the next number
      {"1e", 1, 1.0F},             // an exponent letter without digits stays behind
      {"1e+", 1, 1.0F},
      {"1ex", 1, 1.0F},
      {"0x10", 1, 0.0F},           // no hexadecimal: the x ends the number
      {"1,5", 1, 1.0F},            // a comma is no decimal point
      {"100ms", 3, 100.0F},
      {"0.1", 3, 0.1F},
      {"16777217", 8, 16777216.0F},  // rounded once, to nearest even
      {"16777219", 8, 16777220.0F},
      {"1e39", 4, INFINITY},         // beyond single precision
      {"-1e39", 5, -INFINITY},
      {".", 0, 0.0F},
      {"+", 0, 0.0F},
      {"-.", 0, 0.0F},
      {"e5", 0, 0.0F},
      {"inf", 0, 0.0F},
      {"nan", 0, 0.0F},
      {"infinity", 0, 0.0F},
      {"+ 1", 0, 0.0F},            // the sign must touch the digits
      {"", 0, 0.0F},
  };
  for (const Case& c : cases) {
    float value = -999.0F;
    EXPECT_EQ(scan_number(c.text, &value), c.used) << '"' << c.text << '"';
    if (c.used != 0) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(ScanNumber, NumbersOfAnyLengthRoundCorrectly) {
  // 1 followed by 300 zeros, scaled back by the exponent: exactly 1.
  const std::string one = "1" + std::string(300, '0') + "e-300";
  float value = 0.0F;
  EXPECT_EQ(scan_number(one.c_str(), &value), one.size());
  EXPECT_EQ(value, 1.0F);
  // A long fraction just above the midpoint between two floats must round up.
  const std::string above = "16777217." + std::string(100, '0') + "1";
  EXPECT_EQ(scan_number(above.c_str(), &value), above.size());
  EXPECT_EQ(value, 16777218.0F);
}

TEST(ScanThree, CountsTheNumbersBeforeTheFirstNonNumber) {
  struct Case {
    const char* text;
    int read;
    float n0, n1, n2;
  };
  const Case cases[] = {
      {"1 2 3", 3, 1, 2, 3},
      {"1 2 3 4 words", 3, 1, 2, 3},
      {"  1\t\t2   3", 3, 1, 2, 3},
      {"1.2.3 4", 3, 1.2F, 0.3F, 4},
      {"1 2 0x10", 3, 1, 2, 0},
      {"1 2 3ms", 3, 1, 2, 3},
      {"100ms 50ms 1", 1, 100, 0, 0},
      {"1 2", 2, 1, 2, 0},
      {"kick 1 2 3", 0, 0, 0, 0},
      {"", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    float n[3] = {0, 0, 0};
    ASSERT_EQ(scan_three(c.text, n), c.read) << c.text;
    const float expected[3] = {c.n0, c.n1, c.n2};
    for (int i = 0; i < c.read; ++i) EXPECT_EQ(n[i], expected[i]) << c.text << " #" << i;
  }
}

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

TEST(PrintLine, AddsALineFeed) {
  drumtest::ConsoleCapture capture;
  print_line("end\n");
  print_line("error : data missing");
  EXPECT_EQ(capture.text(), "end\n\nerror : data missing\n");
}

}  // namespace
}  // namespace drumrender
