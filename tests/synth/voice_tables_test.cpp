// The fast paths of the synthesized voices against the reference formulas, bit for
// bit: hits read from per-count tables, and hits rendered in pieces of slots.
#include "synth/voice_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/run.h"
#include "mix/mix.h"
#include "synth/voice_levels.h"
#include "synth/voice_render.h"

namespace drumrender {
namespace {

constexpr VoiceKind kKinds[] = {VoiceKind::kKick, VoiceKind::kSnare, VoiceKind::kClosedHat, VoiceKind::kOpenHat};
constexpr const char* kKindNames[] = {"kick", "snare", "closed hat", "open hat"};
constexpr uint64_t kMidSequence = 0x1B185D5692ACE2BFULL;

const char* name_of(VoiceKind kind) { return kKindNames[static_cast<int>(kind)]; }

class VoiceTablesTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_process_state(); }
  void TearDown() override { reset_process_state(); }
};

// The slots of the buffer the hit reaches, after the hit is added into zeros (a
// write outside them would leave the vector, which the sanitizers catch).
std::vector<int16_t> render(const SynthHit& hit) {
  const SlotRange in = hit_slots(hit.start, hit.count);
  std::vector<int16_t> slots(static_cast<size_t>(in.hi - in.lo));
  SlotSink sink{slots.data(), in.lo};
  render_hit_slots(hit, 0, kMixSlots, sink);
  return slots;
}

// The first slot where two buffers differ, or -1.
int64_t first_difference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  for (size_t j = 0; j < a.size(); ++j) {
    if (a[j] != b[j]) return static_cast<int64_t>(j);
  }
  return -1;
}

struct OwnedTable {
  std::vector<double> values;
  VoiceTable table;
};

OwnedTable table_for(VoiceKind kind, int32_t count) {
  OwnedTable t;
  t.values.resize(static_cast<size_t>(voice_table_length(kind, count)));
  t.table.release_start = fill_voice_table(kind, count, t.values.data());
  t.table.values = t.values.data();
  return t;
}

// Every position of a hit in and around the buffer that a table must not change:
// wholly inside, straddling slot 0, straddling the end, and for the open hat its
// release starting just inside and just outside either edge.
std::vector<int32_t> starts_for(VoiceKind kind, int32_t count) {
  std::vector<int32_t> starts = {0, -(count / 2), kMixSlots - count / 2 - 1, kMixSlots - 1};
  if (kind == VoiceKind::kOpenHat) {
    const auto d = static_cast<int32_t>(open_hat_decay_last(count));
    starts.insert(starts.end(), {kMixSlots - d - 1, kMixSlots - d, -d, -d - 1, -d + 1});
  }
  return starts;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Each entry is the reference formula's double, bit for bit (a renderer may hide a
// last-bit change behind its truncation, so the entries are compared too).
TEST_F(VoiceTablesTest, TableEntriesAreTheReferenceValues) {
  const int32_t counts[] = {1, 2, 3, 10, 13, 441, 997, 44100, 65521, kMixSlots};
  for (int32_t count : counts) {
    for (VoiceKind kind : kKinds) {
      const OwnedTable t = table_for(kind, count);
      const int64_t decay = open_hat_decay_last(count) + 1;
      int64_t wrong = 0;
      for (int64_t i = 0; i < static_cast<int64_t>(t.values.size()); ++i) {
        double want = 0;
        switch (kind) {
          case VoiceKind::kKick: want = kick_level(i, count, 1.0); break;
          case VoiceKind::kSnare: want = std::pow(0.5, (static_cast<double>(i) * 18) / count); break;
          case VoiceKind::kClosedHat: want = fast_decay_gain(i, count); break;
          case VoiceKind::kOpenHat: want = i < decay ? slow_decay_gain(i, count) : fast_decay_gain(i - decay, count); break;
        }
        if (!same_bits(t.values[static_cast<size_t>(i)], want)) ++wrong;
      }
      EXPECT_EQ(wrong, 0) << name_of(kind) << " count " << count;
      const double g1 = kind == VoiceKind::kOpenHat ? release_start_gain(count) : 0.0;
      EXPECT_TRUE(same_bits(t.table.release_start, g1)) << name_of(kind) << " count " << count;
    }
  }
}

// A table handed out unfilled and filled in parts of any size (as the threads fill
// it, each part on its own) holds the entries of the whole table.
TEST_F(VoiceTablesTest, ATableFilledInPartsHoldsTheWholeTable) {
  std::mt19937 random(3);
  const int32_t counts[] = {1, 2, 11, 1000, 13231};
  for (VoiceKind kind : kKinds) {
    for (int32_t count : counts) {
      SCOPED_TRACE(std::string(name_of(kind)) + " count " + std::to_string(count));
      const OwnedTable whole = table_for(kind, count);
      double* fill = nullptr;
      ASSERT_EQ(voice_table_unfilled(kind, count, &fill), nullptr);  // first use
      ASSERT_EQ(fill, nullptr);
      const VoiceTable* table = voice_table_unfilled(kind, count, &fill);
      ASSERT_NE(table, nullptr);
      ASSERT_EQ(fill, table->values);
      const int64_t length = voice_table_length(kind, count);
      for (int64_t first = 0; first < length;) {
        const int64_t last = std::min<int64_t>(length, first + 1 + static_cast<int64_t>(random() % 3000));
        fill_voice_table_part(kind, count, fill, first, last);
        first = last;
      }
      EXPECT_EQ(std::memcmp(table->values, whole.values.data(), sizeof(double) * whole.values.size()), 0);
      EXPECT_TRUE(same_bits(table->release_start, whole.table.release_start));
      // Made once: later uses hand out the same table with nothing to fill.
      EXPECT_EQ(voice_table_unfilled(kind, count, &fill), table);
      EXPECT_EQ(fill, nullptr);
      EXPECT_EQ(voice_table(kind, count), table);
    }
  }
}

TEST_F(VoiceTablesTest, TablesGiveTheReferenceBitsForEveryCountAndVolume) {
  const int32_t counts[] = {1, 2, 3, 7, 10, 13, 441, 997, 4409, 44100, 65521};
  const double volumes[] = {0.0, 1.0, -1.0, 0.800000011920928955078125, FLT_TRUE_MIN, -FLT_MIN, 3.0, 1e30, -FLT_MAX,
                            INFINITY, -INFINITY, NAN};
  for (VoiceKind kind : kKinds) {
    for (int32_t count : counts) {
      const OwnedTable t = table_for(kind, count);
      for (int32_t start : starts_for(kind, count)) {
        for (double v : volumes) {
          const SynthHit direct{kind, start, count, v, kMidSequence, nullptr};
          SynthHit fast = direct;
          fast.table = &t.table;
          ASSERT_EQ(first_difference(render(direct), render(fast)), -1)
              << name_of(kind) << " count " << count << " start " << start << " v " << v;
        }
      }
    }
  }
}

// One buffer-long count, and a few volumes, since the direct path is slow here.
TEST_F(VoiceTablesTest, TablesGiveTheReferenceBitsForTheLongestCount) {
  constexpr int32_t kCount = kMixSlots;
  for (VoiceKind kind : kKinds) {
    const OwnedTable t = table_for(kind, kCount);
    for (double v : {1.0, -1e30}) {
      for (int32_t start : {0, -kCount / 2}) {
        const SynthHit direct{kind, start, kCount, v, kMidSequence, nullptr};
        SynthHit fast = direct;
        fast.table = &t.table;
        ASSERT_EQ(first_difference(render(direct), render(fast)), -1) << name_of(kind) << " start " << start;
      }
    }
  }
}

// Any cut of a hit into slot ranges adds up to the whole hit: a hi-hat piece starts
// from the smoothing value of the sample before it, and the open hat's shared slot
// gets both phases whichever piece it falls in.
TEST_F(VoiceTablesTest, PiecesOfAHitAddUpToTheWholeHit) {
  std::mt19937 random(5);
  const int32_t counts[] = {1, 2, 10, 15, 100, 4410};
  for (VoiceKind kind : kKinds) {
    for (int32_t count : counts) {
      const OwnedTable t = table_for(kind, count);
      for (int32_t start : starts_for(kind, count)) {
        for (const VoiceTable* table : {static_cast<const VoiceTable*>(nullptr), &t.table}) {
          const SynthHit hit{kind, start, count, 1.0, kMidSequence, table};
          const std::vector<int16_t> whole = render(hit);
          // Cuts at every slot of short hits, at the phase boundary, and at random.
          std::vector<int64_t> cuts = {0, kMixSlots};
          const int64_t d = start + open_hat_decay_last(count);
          for (int64_t c : {d - 1, d, d + 1, int64_t{start} + 1}) cuts.push_back(std::clamp<int64_t>(c, 0, kMixSlots));
          if (count <= 15) {
            for (int64_t i = 0; i <= count; ++i) cuts.push_back(std::clamp<int64_t>(start + i, 0, kMixSlots));
          }
          for (int k = 0; k < 8; ++k) {
            cuts.push_back(std::clamp<int64_t>(start + static_cast<int64_t>(random() % (count + 1)), 0, kMixSlots));
          }
          std::sort(cuts.begin(), cuts.end());
          std::vector<int16_t> pieces(whole.size());
          SlotSink sink{pieces.data(), hit_slots(start, count).lo};
          for (size_t k = 0; k + 1 < cuts.size(); ++k) render_hit_slots(hit, cuts[k], cuts[k + 1], sink);
          ASSERT_EQ(first_difference(whole, pieces), -1)
              << name_of(kind) << " count " << count << " start " << start << " table " << (table != nullptr);
        }
      }
    }
  }
}

TEST_F(VoiceTablesTest, ACountGetsItsTableOnItsSecondHit) {
  EXPECT_EQ(voice_table(VoiceKind::kKick, 100), nullptr);
  const VoiceTable* kick = voice_table(VoiceKind::kKick, 100);
  ASSERT_NE(kick, nullptr);
  EXPECT_EQ(voice_table(VoiceKind::kKick, 100), kick);
  // Another voice of the same count starts over.
  EXPECT_EQ(voice_table(VoiceKind::kSnare, 100), nullptr);
  // The open hat's table ends with its release gains and carries g1.
  voice_table(VoiceKind::kOpenHat, 10);
  const VoiceTable* open = voice_table(VoiceKind::kOpenHat, 10);
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(same_bits(open->release_start, release_start_gain(10)));
  EXPECT_EQ(open->values[9], slow_decay_gain(9, 10));
  EXPECT_EQ(open->values[10], fast_decay_gain(0, 10));
  // Counts without tables: none, negative, and longer than the buffer.
  for (int32_t count : {0, -5, kTableMaxCount + 1, INT32_MAX}) {
    voice_table(VoiceKind::kKick, count);
    EXPECT_EQ(voice_table(VoiceKind::kKick, count), nullptr) << count;
  }
  voice_tables_reset();
  EXPECT_EQ(voice_tables_bytes(), 0U);
  EXPECT_EQ(voice_table(VoiceKind::kKick, 100), nullptr);
}

TEST_F(VoiceTablesTest, TheOldestTablesAreDroppedFirstToStayWithinTheLimit) {
  voice_table_limit = 3 * 8 * 1000;  // about three tables of 1000 entries
  const int32_t counts[] = {1000, 1001, 1002, 1003, 1004};
  for (int32_t count : counts) {
    voice_table(VoiceKind::kSnare, count);
    ASSERT_NE(voice_table(VoiceKind::kSnare, count), nullptr) << count;
    if (voice_tables_over_limit()) voice_tables_trim();
    EXPECT_LE(voice_tables_bytes(), voice_table_limit) << count;
  }
  // The newest are kept, the oldest are gone (their counts start over).
  EXPECT_NE(voice_table(VoiceKind::kSnare, 1004), nullptr);
  EXPECT_EQ(voice_table(VoiceKind::kSnare, 1000), nullptr);
  reset_process_state();
  EXPECT_EQ(voice_table_limit, kTableMemoryLimit);
}

// More counts than the tables remember: lookups stay right while the oldest counts
// are dropped and the index closes their gaps.
TEST_F(VoiceTablesTest, ManyCountsDropTheOldestAndKeepTheRestFindable) {
  const int32_t total = static_cast<int32_t>(kMaxTableCounts) + 5000;
  for (int32_t count = total; count >= 1; --count) {
    if (voice_tables_over_limit()) voice_tables_trim();
    ASSERT_EQ(voice_table(VoiceKind::kClosedHat, count), nullptr) << count;  // first use
  }
  EXPECT_LE(voice_tables_bytes(), kMaxTableCounts * kTableEntryBytes);
  // The newest (smallest) counts are remembered: their second use has a table.
  for (int32_t count = 1; count <= 200; ++count) {
    const VoiceTable* table = voice_table(VoiceKind::kClosedHat, count);
    ASSERT_NE(table, nullptr) << count;
    ASSERT_EQ(table->values[count - 1], fast_decay_gain(count - 1, count)) << count;
  }
  // The oldest are forgotten: their next use is a first use again.
  EXPECT_EQ(voice_table(VoiceKind::kClosedHat, total), nullptr);
  if (voice_tables_over_limit()) voice_tables_trim();
  EXPECT_NE(voice_table(VoiceKind::kClosedHat, total), nullptr);
}

}  // namespace
}  // namespace drumrender
