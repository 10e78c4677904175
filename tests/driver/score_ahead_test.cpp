#include "driver/score_ahead.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>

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

}  // namespace
}  // namespace drumrender
