// The score reader's observer: every piece it is shown, where it stood and how it
// was read, with one thread and with the scanner on a second, and the comment
// lines an observer may leave unseen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "driver/observed_pieces.h"
#include "driver/score.h"
#include "driver/score_input.h"
#include "driver/tricky_lines.h"

namespace drumrender {
namespace {

using O = LineOutcome;

TEST(ScoreObserver, ReportsEveryPieceWithWhereItStoodAndHowItWasRead) {
  const std::string long_head = "a " + std::string(kLineChars - 2, 'y');
  struct Case {
    const char* rule;
    std::string bytes;
    int status;
    std::vector<Seen> pieces;
  };
  const Case cases[] = {
      {"a command", "len 1000 0 0\n", kScoreEnd,
       {{1, 1, "len 1000 0 0\n", false, 0, false, O::kDispatched, 3, 3, {1000, 0, 0}, 12}}},
      {"empty lines, LF and CR LF, count as lines", "\n\r\nab 1 2 x\n", kScoreEnd,
       {{1, 1, "\n", false, 0, false, O::kEmpty, 0, 0, {}, 0},
        {2, 1, "\n", false, 0, false, O::kEmpty, 0, 0, {}, 0},
        {3, 1, "ab 1 2 x\n", false, 0, false, O::kTooFewNumbers, 2, 2, {1, 2}, 6}}},
      {"a CR inside the line is reported by its raw column", "ab\rc 1.5 -2 3e2 more\r\n", kScoreEnd,
       {{1, 1, "abc 1.5 -2 3e2 more\n", false, 3, false, O::kDispatched, 3, 3, {1.5F, -2, 300}, 14}}},
      {"of two CRs the first is dropped, the second kept", "x\r\r 1 2 3\n", kScoreEnd,
       {{1, 1, "x\r 1 2 3\n", false, 2, false, O::kDispatched, 2, 3, {1, 2, 3}, 8}}},
      {"a CR at the end of the input", "x 1 2 3\r", kScoreEnd,
       {{1, 1, "x 1 2 3", false, 8, false, O::kDispatched, 1, 3, {1, 2, 3}, 7}}},
      {"no numbers after the space", " len 1000 0 0\n", kScoreEnd,
       {{1, 1, " len 1000 0 0\n", false, 0, false, O::kTooFewNumbers, 0, 0, {}, 1}}},
      {"a line without a space stops the reader", "len 1 2 3\nnospace\nlen 4 5 6\n", kScoreNoSpace,
       {{1, 1, "len 1 2 3\n", false, 0, false, O::kDispatched, 3, 3, {1, 2, 3}, 9},
        {2, 1, "nospace\n", false, 0, false, O::kNoSpace, 0, 0, {}, 0}}},
      {"a Ctrl-Z right after a line", "len 1 2 3\n\x1alen 4 5 6\n", kScoreEnd,
       {{1, 1, "len 1 2 3\n", false, 0, true, O::kDispatched, 3, 3, {1, 2, 3}, 9}}},
      {"a Ctrl-Z inside a line", "len 1 2\x1a" "3\n", kScoreEnd,
       {{1, 1, "len 1 2", false, 0, true, O::kTooFewNumbers, 3, 2, {1, 2}, 7}}},
      {"a Ctrl-Z after a CR is a character", "a\r\x1a 1 2 3\n", kScoreEnd,
       {{1, 1, "a\x1a 1 2 3\n", false, 2, false, O::kDispatched, 2, 3, {1, 2, 3}, 8}}},
      {"a zero byte ends the text", std::string("len 1000\0 0 0\n", 14), kScoreEnd,
       {{1, 1, std::string("len 1000\0 0 0\n", 14), false, 0, false, O::kTooFewNumbers, 3, 1, {1000}, 8}}},
      {"a long line is read in pieces", long_head + "len 1000 0 0\nb 1 2 3", kScoreEnd,
       {{1, 1, long_head, true, 0, false, O::kTooFewNumbers, 1, 0, {}, 2},
        {1, 16384, "len 1000 0 0\n", false, 0, false, O::kDispatched, 3, 3, {1000, 0, 0}, 12},
        {2, 1, "b 1 2 3", false, 0, false, O::kDispatched, 1, 3, {1, 2, 3}, 7}}},
      {"a full line buffer at the end of the input is not cut", long_head, kScoreEnd,
       {{1, 1, long_head, false, 0, false, O::kTooFewNumbers, 1, 0, {}, 2}}},
      {"nor is one that a Ctrl-Z follows", long_head + "\x1a" "b 1 2 3", kScoreEnd,
       {{1, 1, long_head, false, 0, true, O::kTooFewNumbers, 1, 0, {}, 2}}},
      {"raw columns count the dropped CRs", "\r" + long_head + "\r\rlen 1 2 3\n", kScoreEnd,
       {{1, 1, long_head, true, 1, false, O::kTooFewNumbers, 1, 0, {}, 2},
        {1, 16385, "\rlen 1 2 3\n", false, 16385, false, O::kDispatched, 4, 3, {1, 2, 3}, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    std::vector<Seen> seen;
    EXPECT_EQ(observe(c.bytes, &seen), c.status);
    std::vector<Seen> expected = c.pieces;
    rows_of_names(&expected);
    EXPECT_EQ(describe(seen), describe(expected));
    EXPECT_EQ(seen, expected);
  }
}

TEST(ScoreObserver, FastAndByteByByteReadersSeeTheSameLines) {
  // A random score of about 300 KB (so lines straddle the input buffer's refills),
  // read with LF line ends (mostly in place) and with CR LF (copied whole), and with a
  // CR in front of every line (which sends every line through the byte-by-byte
  // reader and changes nothing but cr_column): the pieces must match.
  std::mt19937 random(8);
  const char* words[] = {"len", "s_bd0", "s_hhc", "x", "", "\t", "1", "-2.5", "3e1", "0.25", "+7", ".5", "1e",
                         "99999999999999999999", "0.1000000000000000055511151231257827"};
  std::string lf;
  for (int line = 0; line < 20000; ++line) {
    const int fields = static_cast<int>(random() % 6);
    for (int f = 0; f < fields; ++f) {
      lf += words[random() % std::size(words)];
      lf += random() % 4 == 0 ? "  " : " ";  // every line that is not empty holds a space
    }
    lf += '\n';
  }
  std::string crlf;
  std::string cr_led = "\r";
  for (char ch : lf) {
    crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    cr_led += ch == '\n' ? std::string("\n\r") : std::string(1, ch);
  }
  cr_led.pop_back();
  std::vector<Seen> from_lf;
  std::vector<Seen> from_crlf;
  std::vector<Seen> from_cr_led;
  const int status_lf = observe(lf, &from_lf);
  EXPECT_EQ(observe(crlf, &from_crlf), status_lf);
  EXPECT_EQ(observe(cr_led, &from_cr_led), status_lf);
  ASSERT_GT(from_lf.size(), 1000U);
  // LF lines are mostly read where they lie, CR LF lines through the line buffer.
  EXPECT_TRUE(from_lf == from_crlf);
  std::vector<Seen> named = from_lf;
  rows_of_names(&named);
  EXPECT_TRUE(named == from_lf);
  // A CR directly before a line feed is not reported; every other leading CR is, at column 1.
  for (Seen& piece : from_lf) piece.cr_column = piece.text == "\n" ? 0 : 1;
  EXPECT_TRUE(from_lf == from_cr_led);
}

// An observer that needs no plain comment lines misses no other piece, with one
// thread or two, and most of the comments are left out.
TEST(ScoreObserver, CommentsLeftOutAreTheOnlyPiecesMissed) {
  std::mt19937 random(5);
  const char* lines[] = {"# a comment 1 2 3\n", "# cr\r\n", "#\tno space but a tab 1\n", " # not first\n",
                         "s_bd0 1 10 1\n", "#1 2 3\n", "\n", "## x\n", "# before a Ctrl-Z\n"};
  std::string score;
  while (score.size() < 150000) score += lines[random() % 8];
  score += lines[8];
  score += "\x1a";
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    setenv("DRUMRENDER_THREADS", threads, 1);
    std::vector<Seen> all;
    const int status_all = observe(score, &all);
    std::vector<Seen> some;
    score_observer_sees_comments = false;
    const int status_some = observe_keeping_flags(score, &some);
    unsetenv("DRUMRENDER_THREADS");
    EXPECT_EQ(status_some, status_all);
    const auto plain_comment = [](const Seen& p) {
      const size_t space = p.text.find(' ');
      return p.text[0] == '#' && space != std::string::npos && space < p.text.size() - 1 && !p.ctrl_z &&
             p.text.find('\r') == std::string::npos && p.cr_column == 0;
    };
    std::vector<Seen> kept;
    for (const Seen& p : all) {
      if (!plain_comment(p)) kept.push_back(p);
    }
    std::vector<Seen> some_kept;
    for (const Seen& p : some) {
      if (!plain_comment(p)) some_kept.push_back(p);
    }
    EXPECT_TRUE(some_kept == kept);
    EXPECT_LT(some.size(), kept.size() + (all.size() - kept.size()) / 2);  // most comments were left out
    EXPECT_TRUE(some.back().ctrl_z);
  }
}

// With an observer set and threads to spare, a second thread reads the pieces and
// hands them over: the observer sees every piece as the one-thread reader shows it,
// whatever way the score ends and however the pieces fill the ring's blocks (long
// lines cut into pieces that start past column 1, carriage returns inside lines).
TEST(ScoreObserver, ASecondThreadHandsOverEveryPieceAsOneThreadReadsIt) {
  std::mt19937 random(21);
  using namespace std::string_literals;  // for the zero byte
  const std::string endings[] = {"", "nospace\nlen 2000 0 0\n", "\x1alen 2000 0 0\n", "s_bd0 1 2\r\x1a 3\n",
                                 "s_bd0\0 0 100 1\nlen 3000 0 0\n"s};
  std::vector<std::string> scores;
  for (const std::string& ending : endings) {
    std::string score;
    while (score.size() < 200000) score += tricky_line(random);
    scores.push_back(score + ending + score.substr(0, 70000));
  }
  std::string long_lines;
  while (long_lines.size() < 400000) {
    long_lines += "s_sd0 " + std::to_string(random() % 9000) + " 3 0.5" + std::string(random() % 40000, ' ') + "1\n";
    for (int i = 0; i < 50; ++i) long_lines += tricky_line(random);
  }
  scores.push_back(long_lines);
  for (size_t i = 0; i < scores.size(); ++i) {
    SCOPED_TRACE(i);
    setenv("DRUMRENDER_THREADS", "1", 1);
    std::vector<Seen> alone;
    const int status_alone = observe(scores[i], &alone);
    setenv("DRUMRENDER_THREADS", "4", 1);
    std::vector<Seen> ahead;
    const int status_ahead = observe(scores[i], &ahead);
    unsetenv("DRUMRENDER_THREADS");
    EXPECT_EQ(status_ahead, status_alone);
    ASSERT_GT(alone.size(), 1000U);
    EXPECT_TRUE(ahead == alone);
  }
}

}  // namespace
}  // namespace drumrender
