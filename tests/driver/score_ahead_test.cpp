#include "driver/score_ahead.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace drumrender {
namespace {

// What the scanner of a run hands over: `lines` commands numbered in order, then
// the end. A slow side sleeps now and then, so that the other one runs out of
// work, spins and falls asleep on the condition (a full ring, an empty one).
struct Plan {
  uint32_t lines;
  bool slow_scanner;
  bool slow_reader;
};
Plan g_plan;

constexpr useconds_t kNap = 2000;

void scan_plan() {
  for (uint32_t i = 0; i < g_plan.lines; ++i) {
    if (g_plan.slow_scanner && i % 700 == 0) usleep(kNap);
    const auto n = static_cast<float>(i);
    ahead_push({{n, -n, n / 4}, static_cast<int8_t>(i % 12), AheadKind::kCommand});
  }
  ahead_push({{}, -1, AheadKind::kEnd});
}

TEST(ReadScoreAhead, RingHandsEveryLineOverOnceAndInOrder) {
  constexpr uint32_t kBlock = kAheadBlockLines;
  const Plan plans[] = {
      {0, false, false},                      // the end alone
      {kBlock - 1, false, false},             // the end fills the first block
      {kBlock, false, false},                 // the end starts a block
      {kBlock * kAheadBlocks, false, true},   // the whole ring full while the reader sleeps
      {kBlock * kAheadBlocks * 3 + 7, false, true},
      {kBlock * kAheadBlocks * 3 + 7, true, false},
      {20000, false, false},
  };
  for (const Plan& plan : plans) {
    SCOPED_TRACE(testing::Message() << plan.lines << " lines" << (plan.slow_scanner ? ", slow scanner" : "")
                                    << (plan.slow_reader ? ", slow reader" : ""));
    g_plan = plan;
    pthread_t scanner;
    ASSERT_TRUE(ahead_start(scan_plan, &scanner));
    uint32_t next = 0;
    uint32_t wrong = 0;
    uint64_t blocks = 0;
    bool ended = false;
    // Every block is taken and given back, whatever it holds: a reader that stopped
    // early would leave the scanner waiting for a free block.
    while (!ended) {
      const AheadBlock& block = ahead_take();
      EXPECT_GE(block.count, 1U);
      EXPECT_LE(block.count, kBlock);
      for (uint32_t i = 0; i < block.count && i < kBlock; ++i) {
        const AheadLine& line = block.lines[i];
        if (line.kind == AheadKind::kEnd) {
          ended = true;
          EXPECT_EQ(i + 1, block.count) << "the end is the last line handed over";
          break;
        }
        const auto n = static_cast<float>(next);
        if (line.kind != AheadKind::kCommand || line.row != static_cast<int8_t>(next % 12) || line.numbers[0] != n ||
            line.numbers[1] != -n || line.numbers[2] != n / 4) {
          ++wrong;
        }
        ++next;
      }
      ahead_release();
      ++blocks;
      if (plan.slow_reader && blocks % 3 == 1) usleep(kNap);
    }
    ahead_join(scanner);
    EXPECT_EQ(next, plan.lines);
    EXPECT_EQ(wrong, 0U);
    EXPECT_EQ(blocks, plan.lines / kBlock + 1);  // the scanner hands over full blocks but its last
    EXPECT_FALSE(g_ahead_scanning);
  }
}

// Pieces: piece i has a text of i % 97 characters (every 300th one a whole line
// buffer, so that texts fill blocks before their pieces do), and every 7th one a
// column and a carriage-return column of its own.
uint32_t g_pieces = 0;

std::string piece_text(uint32_t i) {
  const size_t chars = i % 300 == 299 ? kLineChars : i % 97;
  return std::string(chars, static_cast<char>('a' + i % 26));
}

void scan_pieces() {
  for (uint32_t i = 0; i < g_pieces; ++i) {
    const std::string text = piece_text(i);
    ScoreLineEvent e{};
    e.line = int64_t{i} * 3 + 1;
    e.column = i % 7 == 0 ? int64_t{1} << 40 : 1;
    e.cr_column = i % 7 == 0 ? i + 2 : 0;
    e.text = text.c_str();
    e.length = text.size();
    e.cut = i % 2 == 0;
    e.ctrl_z = i % 3 == 0;
    e.outcome = static_cast<LineOutcome>(i % 4);
    e.space_pos = i % 11;
    e.numbers_read = static_cast<int>(i % 4);
    e.numbers[0] = static_cast<float>(i);
    e.numbers[2] = -0.5F;
    e.scan_end = i % 13;
    e.row = static_cast<int>(i % 13) - 1;
    ahead_push_piece(e, AheadKind::kCommand);
  }
  ahead_push_piece({}, AheadKind::kEnd);
}

TEST(ReadScoreAhead, PiecesComeOverWholeOnceAndInOrder) {
  for (const uint32_t pieces : {0U, kAheadBlockPieces, kAheadBlockPieces * kAheadPieceBlocks * 3 + 5, 5000U}) {
    for (const bool slow : {false, true}) {
      SCOPED_TRACE(testing::Message() << pieces << " pieces" << (slow ? ", slow reader" : ""));
      g_pieces = pieces;
      pthread_t scanner;
      ASSERT_TRUE(ahead_start_pieces(scan_pieces, &scanner));
      uint32_t next = 0;
      uint32_t wrong = 0;
      bool ended = false;
      for (uint64_t blocks = 0; !ended; ++blocks) {
        const AheadPieceBlock& block = ahead_take_pieces();
        EXPECT_GE(block.count, 1U);
        size_t text_at = 0;
        for (uint32_t i = 0; i < block.count && i < kAheadBlockPieces && !ended; ++i) {
          if (block.pieces[i].kind == AheadKind::kEnd) {
            ended = true;
            EXPECT_EQ(i + 1, block.count) << "the end is the last piece handed over";
            break;
          }
          ScoreLineEvent e{};
          ahead_piece_event(block, i, &text_at, &e);
          const uint32_t n = next++;
          const bool placed = n % 7 == 0;
          if (e.line != int64_t{n} * 3 + 1 || e.column != (placed ? int64_t{1} << 40 : 1) ||
              e.cr_column != (placed ? n + 2 : 0) || std::string(e.text, e.length) != piece_text(n) ||
              e.text[e.length] != '\0' || e.cut != (n % 2 == 0) || e.ctrl_z != (n % 3 == 0) ||
              e.outcome != static_cast<LineOutcome>(n % 4) || e.space_pos != n % 11 ||
              e.numbers_read != static_cast<int>(n % 4) || e.numbers[0] != static_cast<float>(n) ||
              e.numbers[1] != 0.0F || e.numbers[2] != -0.5F || e.scan_end != n % 13 ||
              e.row != static_cast<int>(n % 13) - 1) {
            ++wrong;
          }
        }
        ahead_release();
        if (slow && blocks % 5 == 1) usleep(kNap);
      }
      ahead_join(scanner);
      EXPECT_EQ(next, pieces);
      EXPECT_EQ(wrong, 0U);
      EXPECT_FALSE(g_ahead_scanning || g_ahead_pieces);
    }
  }
}

}  // namespace
}  // namespace drumrender
