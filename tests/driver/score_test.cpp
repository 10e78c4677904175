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
#include "driver/run.h"
#include "driver/score_lengths.h"
#include "driver/score_number.h"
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

// Everything the observer saw of one piece, with its text copied.
struct Seen {
  int64_t line, column;
  std::string text;
  bool cut;
  int64_t cr_column;
  bool ctrl_z;
  LineOutcome outcome;
  size_t space_pos;
  int numbers_read;
  std::vector<float> numbers;
  size_t scan_end;
  int row = -1;  // the tables leave it out: rows_of_names fills it in
  bool operator==(const Seen&) const = default;
};

// The row a piece's name must be reported with: command_row of the text before its
// first space, for a piece that has one.
void rows_of_names(std::vector<Seen>* pieces) {
  for (Seen& p : *pieces) {
    const bool named = p.outcome == LineOutcome::kTooFewNumbers || p.outcome == LineOutcome::kDispatched;
    p.row = named ? command_row(p.text.substr(0, p.space_pos).c_str()) : -1;
  }
}

std::vector<Seen>* g_seen = nullptr;

void record_piece(const ScoreLineEvent& e) {
  const bool parsed = e.outcome == LineOutcome::kTooFewNumbers || e.outcome == LineOutcome::kDispatched;
  g_seen->push_back({e.line, e.column, std::string(e.text, e.length), e.cut, e.cr_column, e.ctrl_z, e.outcome,
                     parsed ? e.space_pos : 0, e.numbers_read, std::vector<float>(e.numbers, e.numbers + e.numbers_read),
                     parsed ? e.scan_end : 0, e.row});
}

std::string describe(const std::vector<Seen>& pieces) {
  std::string out;
  for (const Seen& p : pieces) {
    out += std::to_string(p.line) + ":" + std::to_string(p.column) + " len=" + std::to_string(p.text.size()) +
           " cut=" + std::to_string(p.cut) + " cr=" + std::to_string(p.cr_column) + " z=" + std::to_string(p.ctrl_z) +
           " outcome=" + std::to_string(static_cast<int>(p.outcome)) + " space=" + std::to_string(p.space_pos) +
           " n=" + std::to_string(p.numbers_read) + " end=" + std::to_string(p.scan_end) + "\n";
  }
  return out;
}

// Runs the reader over bytes with the observer set, after a reset when asked;
// returns its status and the pieces.
int observe_with(const std::string& bytes, std::vector<Seen>* seen, bool reset) {
  if (reset) reset_process_state();
  render_reset();
  const std::string dir = drumtest::make_scratch_dir();
  const std::string path = dir + "/score";
  drumtest::write_file(path, bytes);
  const int fd = ::open(path.c_str(), O_RDONLY);
  g_seen = seen;
  score_observer = record_piece;
  const int status = read_score_from(fd);
  reset_process_state();
  EXPECT_EQ(score_observer, nullptr);  // the reset clears the observer
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  return status;
}

int observe(const std::string& bytes, std::vector<Seen>* seen) { return observe_with(bytes, seen, true); }

// observe with the reader's flags as the caller set them.
int observe_keeping_flags(const std::string& bytes, std::vector<Seen>* seen) {
  return observe_with(bytes, seen, false);
}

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

// A random score line for the in-place reader: hits whose numbers show in the mix,
// "len" lines whose lengths show in the log, and the bytes that send a line to the
// byte-by-byte reader or change how it reads (CRs anywhere, zero bytes, a name that
// starts like a number right after a line with too few numbers, padding that moves
// a CR onto the edges of the 16-byte chunks), now and then one near 16,383 characters.
std::string tricky_line(std::mt19937& random) {
  if (random() % 400 == 0) {
    const size_t chars = kLineChars - 2 + random() % 4;
    const std::string head = "s_sd0 " + std::to_string(random() % 9000) + " 3 0.7";
    return head + std::string(chars - head.size() - 1, ' ') + (random() % 2 == 0 ? "\n" : "\r\n");
  }
  const char* names[] = {"s_bd0", "s_sd0", "s_hhc0", "s_hho0", "len", "s_bd0x", "x", "1", "-2", ".5", "", "s_hhc0\t"};
  const char* gaps[] = {" ", " ", " ", "  ", "\t", " \t", "\r", " \r", "\v", "\r\r"};
  const char* ends[] = {"\n", "\n", "\n", "\r\n", "\r\r\n", " \n", "\n\n", "\r\n\r\n"};
  const char* odd_numbers[] = {"1e3", "-0", ".5", "5.", "+7", "1e", "2.5E+1x", "12345678901234567890",
                               "0.1000000000000000055511151231257827"};
  const std::string name = names[random() % std::size(names)];
  auto number = [&](int field) {
    if (random() % 10 == 0) return std::string(odd_numbers[random() % std::size(odd_numbers)]);
    if (name == "len") return std::to_string(10000 + random() % 500) + "." + std::to_string(random() % 100);
    if (field == 0) return std::to_string(random() % 9900) + "." + std::to_string(random() % 1000);
    if (field == 1) return std::to_string(1 + random() % 4);
    return std::string(random() % 2 == 0 ? "-" : "") + "0." + std::to_string(random() % 100000);
  };
  std::string line = name + " ";
  const int fields = random() % 8 == 0 ? static_cast<int>(random() % 3) : 3;
  for (int f = 0; f < fields; ++f) {
    if (f > 0) line += gaps[random() % std::size(gaps)];
    line += number(f);
  }
  // A zero byte after the first space (one before it would leave no space and end the score).
  if (random() % 30 == 0) line.insert(name.size() + 1 + random() % (line.size() - name.size()), 1, '\0');
  if (random() % 3 == 0) line += std::string(random() % 17, ' ');
  return line + ends[random() % std::size(ends)];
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
