// Text escaped for a terminal: what acts on one is shown, everything else passes.
#include "common/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace drumtest {
namespace {

using drumrender::escape_text;
using drumrender::escape_to_buffer;
using drumrender::escaped;

// One input for escaped() and the exact bytes it must give; rule only labels a failure, through
// SCOPED_TRACE.
struct Row {
  const char* rule;
  // A std::string, not a C string, so that a NUL can sit inside: the row with ESC and NUL passes
  // its length, 8, because a plain literal would end at the NUL.
  std::string text;
  std::string shown;
};

// Some literals are split, as in "\x9b" "31m", because a hex escape swallows every hex digit after
// it and would take the 31 as well.
const Row kRows[] = {
    {"printable ASCII and a backslash pass", "a b\\c~", "a b\\c~"},
    {"tab", "a\tb", "a\\tb"},
    {"line feed, carriage return, ESC, NUL, DEL", std::string("\n\r\x1b[2J\0\x7f", 8), "\\x0A\\x0D\\x1B[2J\\x00\\x7F"},
    {"a raw C1 byte (CSI) outside UTF-8", "a\x9b" "31m", "a\\x9B31m"},
    {"other bytes outside UTF-8 pass", "\xff\xfe\xa0", "\xff\xfe\xa0"},
    {"UTF-8 letters pass", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa5\x81", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa5\x81"},
    {"C1 controls in UTF-8: U+0080, U+0085, U+009F", "\xc2\x80\xc2\x85\xc2\x9f", "\\u0080\\u0085\\u009F"},
    {"U+00A0 after them passes", "\xc2\xa0", "\xc2\xa0"},
    {"bidirectional embeddings and overrides U+202A..U+202E", "\xe2\x80\xaa" "x\xe2\x80\xae",
     "\\u202Ax\\u202E"},
    {"bidirectional isolates U+2066..U+2069", "\xe2\x81\xa6\xe2\x81\xa9", "\\u2066\\u2069"},
    {"their neighbours U+2029, U+202F, U+2065, U+206A pass", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
     "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    {"an overlong form is no UTF-8: its C1 byte is escaped", "\xc0\x85", "\xc0\\x85"},
    {"a cut sequence: its lead passes, its C1 byte is escaped", "\xe2\x80", "\xe2\\x80"},
    {"a surrogate is no UTF-8", "\xed\xa0\x80", "\xed\xa0\\x80"},
};

TEST(EscapeText, WhatActsOnATerminalIsShown) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.rule);
    EXPECT_EQ(escaped(row.text), row.shown);
    // This holds because a backslash passes unchanged: the "\x1B" already shown is four printable
    // characters and gains no second backslash.
    EXPECT_EQ(escaped(row.shown), row.shown);  // escaping twice changes nothing
  }
}

// A limit (the checker shows 40 bytes of a line) never splits a character.
TEST(EscapeText, LimitAndBufferStopBetweenCharacters) {
  struct Case {
    std::string text;
    // Counts bytes of text, not of the output: ESC under a limit of 1 still comes out as four
    // characters.
    size_t limit;
    std::string shown;
    // Bytes of text used up, which may stay below the limit: with limit 2 the two-byte letter
    // after "a" would be cut, so only 1 is consumed.
    size_t consumed;
  };
  const Case cases[] = {
      {"abcdef", 3, "abc", 3},
      {"a\xc3\xa9", 2, "a", 1},
      {"a\xc3\xa9", 3, "a\xc3\xa9", 3},
      {"\x1b" "x", 1, "\\x1B", 1},
      {"abc", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    EXPECT_EQ(escape_text(c.text, c.limit, &out), c.consumed);
    EXPECT_EQ(out, c.shown);
  }
  // Seven bytes make the first call an exact fit: six characters and the terminator. The returned
  // length leaves the terminator out.
  char buffer[7];
  EXPECT_EQ(escape_to_buffer("ab\x1b" "c", buffer, sizeof buffer), 6U);  // "ab\x1B" and its terminator
  EXPECT_STREQ(buffer, "ab\\x1B");
  // After "abc" four bytes are left, but the escape needs four and the terminator a fifth, so it
  // is dropped whole, not cut.
  EXPECT_EQ(escape_to_buffer("abc\x1b", buffer, sizeof buffer), 3U);  // "\x1B" does not fit after "abc"
  EXPECT_STREQ(buffer, "abc");
}

}  // namespace
}  // namespace drumtest
