// The wrap scan on synthetic mixes: a window of one block, so that every slot past
// it is found through its block's carries and a replay of the same adds.
#include "check/wrap_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver/run.h"
#include "mix/mix.h"

namespace drumrender {
namespace {

struct Add {
  int64_t slot;
  int32_t value;
};

std::vector<Add> g_adds;
int g_replays = 0;

// The "score" carried out again: the same adds, which the watch keeps to its window.
bool replay(void* /*context*/, MixWatch* /*watch*/) {
  ++g_replays;
  for (const Add& a : g_adds) add_to_mix(a.slot, a.value);
  return true;
}

TEST(WrapScan, CarriesFindEveryWrapAndOnlyThose) {
  struct Span {
    int32_t first;
    int32_t last;
    int64_t peak;
  };
  struct Case {
    const char* rule;
    std::vector<Add> adds;
    std::vector<Span> spans;
    int replays;
  };
  const Case cases[] = {
      {"carries that cancel in one slot do not wrap", {{100000, 70000}, {100000, -70000}}, {}, 1},
      {"two slots of one block that carry apart both wrap", {{100000, 40000}, {100100, -40000}},
       {{100000, 100100, 40000}}, 1},
      {"a wrap inside the first window needs no replay", {{10, 30000}, {10, 10000}}, {{10, 10, 40000}}, 0},
      {"loud without a carry: no replay", {{200000, 32767}, {200001, -32768}}, {}, 0},
      {"windows far apart are filled apart", {{100000, 40000}, {kMixSlots - 1, -50000}},
       {{100000, 100000, 40000}, {kMixSlots - 1, kMixSlots - 1, 50000}}, 2},
      {"sums past 32 bits", {{300000, INT32_MIN}, {300000, INT32_MIN}}, {{300000, 300000, int64_t{1} << 32}}, 1},
      {"a wrap back into range is no wrap", {{150000, 30000}, {150000, 30000}, {150000, -40000}}, {}, 1},
  };
  for (const Case& c : cases) {
    reset_process_state();
    WrapScan scan;
    ASSERT_EQ(wrap_scan_begin(&scan, kMixSlots, kWatchBlockSlots), 0);
    g_adds = c.adds;
    g_replays = 0;
    for (const Add& a : c.adds) add_to_mix(a.slot, a.value);
    watch_settle(scan.watch);
    // The mix is what 16-bit adds give, watched or not.
    for (const Add& a : c.adds) {
      int16_t expected = 0;
      for (const Add& b : c.adds) {
        if (b.slot == a.slot) expected = static_cast<int16_t>(static_cast<uint16_t>(expected + b.value));
      }
      EXPECT_EQ(mix_buffer[a.slot], expected) << c.rule;
    }
    std::vector<WrapSpan> spans;
    int64_t dropped = 0;
    EXPECT_TRUE(find_wrap_spans(&scan, kMixSlots, replay, nullptr, &spans, &dropped)) << c.rule;
    wrap_scan_end(&scan);
    EXPECT_EQ(mix_watch, nullptr);
    EXPECT_EQ(g_replays, c.replays) << c.rule;
    ASSERT_EQ(spans.size(), c.spans.size()) << c.rule;
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].first, c.spans[i].first) << c.rule;
      EXPECT_EQ(spans[i].last, c.spans[i].last) << c.rule;
      EXPECT_EQ(spans[i].peak, c.spans[i].peak) << c.rule;
    }
  }
  reset_process_state();
}

}  // namespace
}  // namespace drumrender
