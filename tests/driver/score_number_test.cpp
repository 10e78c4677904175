#include "driver/score_number.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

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
  const std::string one = std::string(1, '1') + std::string(300, '0') + "e-300";
  float value = 0.0F;
  EXPECT_EQ(scan_number(one.c_str(), &value), one.size());
  EXPECT_EQ(value, 1.0F);
  // A long fraction just above the midpoint between two floats must round up.
  const std::string above = "16777217." + std::string(100, '0') + "1";
  EXPECT_EQ(scan_number(above.c_str(), &value), above.size());
  EXPECT_EQ(value, 16777218.0F);
}

// Scans text and checks that the value is what strtof gives for the matched text.
void expect_like_strtof(const std::string& text) {
  float value = 0.0F;
  const size_t used = scan_number(text.c_str(), &value);
  ASSERT_GT(used, 0U) << text;
  const float reference = std::strtof(text.substr(0, used).c_str(), nullptr);
  ASSERT_EQ(std::bit_cast<uint32_t>(value), std::bit_cast<uint32_t>(reference)) << '"' << text << '"';
}

TEST(ScanNumber, PlainDecimalsRoundExactlyLikeStrtof) {
  // Edge texts: signed zeros, the limits of the exact integer range, and decimals
  // whose double quotient lies on or next to a midpoint between two floats.
  const char* edges[] = {"0", "-0", "+0", "0.0", "-0.000", ".0", "0.", "9007199254740991", "9007199254740992",
                         "9007199254740993", "18446744073709551615", "9999999999999999999", "1000000000000000000",
                         "0.0000000000000000000001", "0.00000000000000000000001", "1.0000000000000000000001",
                         "16777217", "16777216.5", "16777217.0000000001", "33554434", "0.1", "0.2", "0.3",
                         "3.4028235", "1.17549435", "0.000000000000000000001", "123456789.123456789"};
  for (const char* text : edges) expect_like_strtof(text);
  // Integers and short decimals at and around float midpoints for every binade
  // from 2^24 up: 2^k + 2^(k-24) lies halfway between two floats.
  for (int k = 24; k < 64; ++k) {
    const long double mid = std::ldexp(1.0L, k) + std::ldexp(1.0L, k - 24);
    for (int delta = -2; delta <= 2; ++delta) {
      char text[64];
      std::snprintf(text, sizeof text, "%.0Lf", mid + delta);
      expect_like_strtof(text);
      std::snprintf(text, sizeof text, "%.0Lf.5", mid + delta);
      expect_like_strtof(text);
    }
  }
  // Exact midpoints of random floats written in full, and the same texts cut short.
  std::mt19937_64 random(20261222);
  for (int i = 0; i < 20000; ++i) {
    const float low = std::bit_cast<float>(static_cast<uint32_t>(random() % 0x7F000000U));
    const double mid = (static_cast<double>(low) + static_cast<double>(std::nextafter(low, INFINITY))) / 2;
    char text[128];
    std::snprintf(text, sizeof text, "%.40f", mid);
    std::string full = text;
    for (size_t cut : {full.size(), size_t{20}, size_t{12}, size_t{9}}) expect_like_strtof(full.substr(0, cut));
  }
  // Short decimals (below 2^24 as an integer, at most ten decimals), the shape of
  // nearly every number in a score, at the edges of that range and at random.
  for (const char* text : {"16777215", "-16777215", "1677721.5", "0.0016777215", "16777216", "1677721.6",
                           "0.00000000001", "0.0000000001", "-0.0000000001", "8388607.5", "0.3", "99.99"}) {
    expect_like_strtof(text);
  }
  for (int i = 0; i < 200000; ++i) {
    const uint64_t mantissa = random() % (1ULL << 24);
    const int fraction = static_cast<int>(random() % 11);
    uint64_t scale = 1;
    for (int d = 0; d < fraction; ++d) scale *= 10;
    char text[48];
    if (fraction == 0) {
      std::snprintf(text, sizeof text, "%s%llu", (i & 1) != 0 ? "-" : "", static_cast<unsigned long long>(mantissa));
    } else {
      std::snprintf(text, sizeof text, "%s%llu.%0*llu", (i & 1) != 0 ? "-" : "",
                    static_cast<unsigned long long>(mantissa / scale), fraction,
                    static_cast<unsigned long long>(mantissa % scale));
    }
    expect_like_strtof(text);
  }
  // Random plain decimals of every shape the grammar allows.
  for (int i = 0; i < 300000; ++i) {
    std::string text;
    const uint64_t shape = random();
    if (shape % 3 == 0) text += (shape & 8) != 0 ? '-' : '+';
    const size_t int_digits = (shape >> 4) % 21;
    const size_t frac_digits = (shape >> 12) % 25;
    for (size_t d = 0; d < int_digits; ++d) text += static_cast<char>('0' + random() % 10);
    if ((shape & 16) != 0 || int_digits == 0) text += '.';
    for (size_t d = 0; d < frac_digits; ++d) text += static_cast<char>('0' + random() % 10);
    if (int_digits + frac_digits == 0) text += '7';
    text += (shape & 32) != 0 ? " 1" : "";
    expect_like_strtof(text);
  }
}

TEST(ScanNumber, InALineStopsAtTheLineFeedAndReadsLikeTheLineBuffer) {
  // Each text ends at a line feed, with the start of a next line after it that a
  // scan running past the line feed would take; the reference is scan_number on
  // the text and its line feed alone.
  std::vector<std::string> texts = {"", "   ", " \t\v\f\r", "5", "  \t5", "\r 5", "\v\f1.5e3", "+.5", "-", "+", ".",
                                    "-.", "e5", "5e", "5e+", "5e+1", "5E-2x", "1.2.3", "0x10", "inf", "nan", "-0",
                                    "0.01", "10000", "16777217", "16777216.5", "1e-50", "1e39", "-3.4028235e38",
                                    "12345678901234567890", "1234567890123456789",
                                    "0.1000000000000000055511151231257827",
                                    "99999999.99999999", "00000000000000000000001", "7,5", "8 9"};
  std::mt19937_64 random(55);
  for (int i = 0; i < 2000; ++i) {
    std::string t = (random() % 4 == 0) ? " " : "";
    if (random() % 3 == 0) t += random() % 2 == 0 ? "-" : "+";
    for (size_t d = 0, n = random() % 10; d < n; ++d) t += static_cast<char>('0' + random() % 10);
    if (random() % 2 == 0) {
      t += '.';
      for (size_t d = 0, n = random() % 10; d < n; ++d) t += static_cast<char>('0' + random() % 10);
    }
    if (random() % 8 == 0) {
      t += 'e';
      t += std::to_string(static_cast<int>(random() % 80) - 40);
    }
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    float expected = -1.0F;
    const size_t used = scan_number((t + "\n").c_str(), &expected);
    for (const char* next : {"", "7", "-1", ".5", " 3"}) {
      const std::string line = t + "\n" + next;
      float value = -1.0F;
      ASSERT_EQ(scan_number_in_line(line.c_str(), &value), used) << t << "|" << next;
      if (used != 0) {
        EXPECT_EQ(std::bit_cast<uint32_t>(value), std::bit_cast<uint32_t>(expected)) << t;
      }
    }
  }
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

}  // namespace
}  // namespace drumrender
