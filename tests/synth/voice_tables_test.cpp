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
#include <utility>
#include <vector>

#include "driver/run.h"
#include "mix/mix.h"
#include "synth/hat_block.h"
#include "synth/noise.h"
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
  void TearDown() override {
    reset_process_state();
    hat_use_avx2 = hat_lanes_available(HatLanes::kAvx2);
  }
};

// The hi-hat block loops this processor can run, by index: 0 is SSE2 (or the
// scalar loop off x86), 1 is AVX2 where the processor has it.
struct HatKernels {
  int count = 1;
  const char* name(int k) const { return k == 0 ? "sse2" : "avx2"; }
};

HatKernels hat_kernels() {
  HatKernels kernels;
  if (hat_lanes_available(HatLanes::kAvx2)) kernels.count = 2;
  return kernels;
}

// Makes the hi-hats run block loop k.
void use_hat_kernel(int k) { hat_use_avx2 = k == 1; }

// The slots of the buffer the hit reaches, after the hit is added into zeros (a
// write outside them would leave the vector, which the sanitizers catch).
std::vector<int16_t> render(const SynthHit& hit) {
  const SlotRange in = hit_slots(hit.start, hit.count);
  std::vector<int16_t> slots(static_cast<size_t>(in.hi - in.lo));
  SlotSink sink{slots.data(), in.lo};
  render_hit_slots(hit, 0, kMixSlots, sink);
  return slots;
}

// The same slots from the reference per-sample loops.
std::vector<int16_t> render_reference(const SynthHit& hit) {
  const SlotRange in = hit_slots(hit.start, hit.count);
  std::vector<int16_t> slots(static_cast<size_t>(in.hi - in.lo));
  SlotSink sink{slots.data(), in.lo};
  render_hit_slots_reference(hit, 0, kMixSlots, sink);
  return slots;
}

// Every value a hit gives a sink, in order, as add_to_mix (and mix_watch) sees them.
struct RecordingSink {
  std::vector<std::pair<int64_t, int32_t>> adds;
  void add(int64_t slot, int32_t value) { adds.emplace_back(slot, value); }
};

// The state whose next draw lands on `target` (the multiplier's inverse mod 2^64
// by Newton's iteration).
uint64_t state_before(uint64_t target) {
  uint64_t inv = kNoiseMultiplier;
  for (int i = 0; i < 5; ++i) inv *= 2 - kNoiseMultiplier * inv;
  return (target - kNoiseIncrement) * inv;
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
          case VoiceKind::kNone: break;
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

// The snare leaves out the samples of its quiet tail: only samples that add 0 may
// go. Volumes around the ordinary ones (where the tail's last nonzero values are
// +-1 next to skipped ones), tiny and huge ones, those that wrap or saturate, and
// the non-numbers, with and without the table, from a few noise states.
TEST_F(VoiceTablesTest, TheSnareSkipsOnlySamplesThatAddZero) {
  const int32_t counts[] = {1, 2, 3, 10, 441, 4409, 8820};
  const double volumes[] = {0.0,     -0.0,   1.0,  -1.0,  0.9f,   0.35f,   1e-3,      -2.5e-5,     FLT_TRUE_MIN,
                            3.62f,   100.0,  1e5,  -2.4e5, 1e30,  -FLT_MAX, INFINITY, -INFINITY, NAN};
  std::mt19937_64 random(18);
  for (int32_t count : counts) {
    const OwnedTable t = table_for(VoiceKind::kSnare, count);
    for (int32_t start : {0, -(count / 2), kMixSlots - count / 2 - 1}) {
      for (uint64_t noise : {kMidSequence, uint64_t{0}, static_cast<uint64_t>(random())}) {
        for (double v : volumes) {
          for (const VoiceTable* table : {static_cast<const VoiceTable*>(nullptr), &t.table}) {
            const SynthHit hit{VoiceKind::kSnare, start, count, v, noise, table};
            ASSERT_EQ(first_difference(render_reference(hit), render(hit)), -1)
                << "count " << count << " start " << start << " v " << v << " table " << (table != nullptr);
          }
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
  const HatKernels kernels = hat_kernels();
  for (int kernel = 0; kernel < kernels.count; ++kernel) {
    use_hat_kernel(kernel);
    std::mt19937 random(5);
    const int32_t counts[] = {1, 2, 10, 15, 100, 257, 4410};
    for (VoiceKind kind : kKinds) {
      for (int32_t count : counts) {
        const OwnedTable t = table_for(kind, count);
        for (int32_t start : starts_for(kind, count)) {
          for (const VoiceTable* table : {static_cast<const VoiceTable*>(nullptr), &t.table}) {
            const SynthHit hit{kind, start, count, 1.0, kMidSequence, table};
            const std::vector<int16_t> whole = render_reference(hit);
            // Cuts at every slot of short hits, at the phase boundary, and at random.
            std::vector<int64_t> cuts = {0, kMixSlots};
            const int64_t d = start + open_hat_decay_last(count);
            for (int64_t c : {d - 1, d, d + 1, int64_t{start} + 1, int64_t{start} + 257, d + 258}) {
              cuts.push_back(std::clamp<int64_t>(c, 0, kMixSlots));
            }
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
                << kernels.name(kernel) << " " << name_of(kind) << " count " << count << " start " << start << " table "
                << (table != nullptr);
          }
        }
      }
    }
  }
}

// The hi-hats' blocked loop against their per-sample loops: counts around its
// block and lane sizes, volumes at every edge of the saturating conversions (the
// limit 67108.864 where k reaches 2^31, wraps, infinities, not-a-number), positions
// across both ends of the buffer, from random noise states and from states whose
// first draw is -1 or 1.
TEST_F(VoiceTablesTest, BlockedHatLoopGivesTheReferenceBits) {
  const double limit = 67108.864;
  const double volumes[] = {0.0, -0.0, 1.0, -1.0, 1e-30, -1e-30, FLT_TRUE_MIN, 0.800000011920928955078125, 1.5, -1.5,
                            1.02396875, 1.0239688, limit, std::nextafter(limit, 0.0), std::nextafter(limit, INFINITY),
                            -limit, -std::nextafter(limit, 0.0), -std::nextafter(limit, INFINITY),
                            static_cast<float>(limit), std::nextafter(static_cast<float>(limit), 0.0f),
                            std::nextafter(static_cast<float>(limit), INFINITY), 1e30, -1e30, -FLT_MAX, INFINITY,
                            -INFINITY, NAN};
  const int32_t counts[] = {1, 2, 3, 7, 8, 9, 10, 11, 17, 88, 255, 256, 257, 263, 441, 997, 4409};
  const HatKernels kernels = hat_kernels();
  for (int kernel = 0; kernel < kernels.count; ++kernel) {
    use_hat_kernel(kernel);
    std::mt19937_64 random(11);
    // n = -1 or 1 (r = 0 or 2^31 - 1) at the first draw, and at the second, where the
    // gain is below 1 and a wrongly saturated k shows.
    const uint64_t edge_states[] = {0, state_before(0xFFFF7FFFFFFF0000ULL), state_before(state_before(0)),
                                    state_before(state_before(0xFFFF7FFFFFFF0000ULL))};
    for (VoiceKind kind : {VoiceKind::kClosedHat, VoiceKind::kOpenHat}) {
      for (int32_t count : counts) {
        const OwnedTable t = table_for(kind, count);
        for (int32_t start : starts_for(kind, count)) {
          std::vector<uint64_t> states(std::begin(edge_states), std::end(edge_states));
          states.push_back(random());
          for (uint64_t noise : states) {
            for (double v : volumes) {
              for (const VoiceTable* table : {static_cast<const VoiceTable*>(nullptr), &t.table}) {
                const SynthHit hit{kind, start, count, v, noise, table};
                ASSERT_EQ(first_difference(render_reference(hit), render(hit)), -1)
                    << kernels.name(kernel) << " " << name_of(kind) << " count " << count << " start " << start << " v "
                    << v << " noise " << noise << " table " << (table != nullptr);
              }
            }
          }
        }
      }
    }
    // Long hits, at fewer volumes: their reference loops are slow.
    for (VoiceKind kind : {VoiceKind::kClosedHat, VoiceKind::kOpenHat}) {
      for (int32_t count : {44100, 65521, kMixSlots}) {
        const OwnedTable t = table_for(kind, count);
        for (double v : {1.0, -limit, double{NAN}, -1e30}) {
          for (int32_t start : {0, -(count / 2), kMixSlots - count / 2 - 1}) {
            const SynthHit hit{kind, start, count, v, random(), &t.table};
            ASSERT_EQ(first_difference(render_reference(hit), render(hit)), -1)
                << kernels.name(kernel) << " " << name_of(kind) << " count " << count << " start " << start << " v "
                << v;
            if (count == 44100) {
              SynthHit direct = hit;
              direct.table = nullptr;
              ASSERT_EQ(first_difference(render_reference(direct), render(direct)), -1)
                  << kernels.name(kernel) << " " << name_of(kind) << " count " << count << " start " << start << " v "
                  << v << " direct";
            }
          }
        }
      }
    }
  }
}

// A sink other than the slot buffer (the mix itself, which also keeps the wide
// values) gets the same values in the same order, piece by piece.
TEST_F(VoiceTablesTest, BlockedHatLoopGivesAnySinkTheReferenceValues) {
  const HatKernels kernels = hat_kernels();
  for (int kernel = 0; kernel < kernels.count; ++kernel) {
    use_hat_kernel(kernel);
    for (VoiceKind kind : {VoiceKind::kClosedHat, VoiceKind::kOpenHat}) {
      for (int32_t count : {1, 10, 88, 300}) {
        const OwnedTable t = table_for(kind, count);
        for (double v : {1.0, 1.5, -1e30}) {
          const SynthHit hit{kind, -3, count, v, kMidSequence, &t.table};
          for (int64_t lo : {0, 1, 2, 5, 100}) {
            RecordingSink fast;
            RecordingSink reference;
            render_hit_slots(hit, lo, kMixSlots, fast);
            render_hit_slots_reference(hit, lo, kMixSlots, reference);
            ASSERT_EQ(fast.adds, reference.adds)
                << kernels.name(kernel) << " " << name_of(kind) << " count " << count << " v " << v << " lo " << lo;
          }
        }
      }
    }
  }
}

// The lane conversions at every edge of the int32 range, against the scalar one,
// each value beside others in the same vector.
TEST_F(VoiceTablesTest, LaneConversionsSaturateAsTheScalarOne) {
  if (!hat_lanes_available(HatLanes::kSse2)) GTEST_SKIP() << "no vector lanes in this build";
  const double values[] = {0.0, -0.0, 0.5, -0.5, 1.9, -1.9, 2147483647.0, 2147483647.5, 2147483647.9999998,
                           2147483648.0, 2147483649.0, -2147483648.0, -2147483648.5, -2147483648.9999998,
                           -2147483649.0, -2147483650.0, 1e300, -1e300, DBL_MAX, -DBL_MAX, DBL_TRUE_MIN,
                           -DBL_TRUE_MIN, INFINITY, -INFINITY, NAN, -NAN, 48000.7, -32000.2};
  const bool avx2 = hat_lanes_available(HatLanes::kAvx2);
  for (double a : values) {
    for (double b : {0.0, double{NAN}, -1e300, 7.5}) {
      int32_t lanes[4];
      const double pair[2] = {a, b};
      ASSERT_TRUE(hat_lanes_saturate(HatLanes::kSse2, pair, lanes));
      EXPECT_EQ(lanes[0], to_int32_saturating(a)) << a << " beside " << b;
      EXPECT_EQ(lanes[1], to_int32_saturating(b)) << b << " beside " << a;
      if (!avx2) continue;
      const double in[4] = {b, a, -a, INFINITY};
      ASSERT_TRUE(hat_lanes_saturate(HatLanes::kAvx2, in, lanes));
      for (int k = 0; k < 4; ++k) EXPECT_EQ(lanes[k], to_int32_saturating(in[k])) << in[k] << " in four lanes";
      // In range, truncating in place gives the same integer (a zero may be -0.0).
      if (std::fabs(a) < 2147483648.0 && std::fabs(b) < 2147483648.0) {
        const double small[4] = {a, b, -a, -b};
        double truncated[4];
        ASSERT_TRUE(hat_lanes_truncate_in_range(small, truncated));
        for (int k = 0; k < 4; ++k) {
          EXPECT_EQ(truncated[k], static_cast<double>(to_int32_saturating(small[k]))) << small[k];
        }
      }
    }
  }
}

// Draws from lanes: bits 16..46 of each state and none of its other bits, and (in
// AVX2) the step from 32-bit products and the doubled draw as an exact double.
TEST_F(VoiceTablesTest, LaneDrawsAreTheScalarDraws) {
  if (!hat_lanes_available(HatLanes::kSse2)) GTEST_SKIP() << "no vector lanes in this build";
  std::mt19937_64 random(3);
  std::vector<uint64_t> states = {0, ~0ULL, 0xFFFF7FFFFFFF0000ULL, 0x0000800000000000ULL, 0x000000000000FFFFULL,
                                  0xFFFF000000000000ULL, 0x00007FFFFFFF0000ULL};
  for (int k = 0; k < 64; ++k) states.push_back(random());
  for (uint64_t a : states) {
    for (uint64_t b : states) {
      int32_t lanes[2];
      ASSERT_TRUE(hat_lanes_draws(a, b, lanes));
      ASSERT_EQ(lanes[0], noise_bits(a)) << a << " " << b;
      ASSERT_EQ(lanes[1], noise_bits(b)) << a << " " << b;
    }
  }
  if (!hat_lanes_available(HatLanes::kAvx2)) return;
  const NoiseJump jumps[] = {noise_jump(1), noise_jump(8), {~0ULL, ~0ULL}, {0xFFFFFFFF00000001ULL, 1}};
  for (size_t j = 0; j + 4 <= states.size(); j += 3) {
    for (const NoiseJump& jump : jumps) {
      uint64_t next[4];
      double doubled[4];
      ASSERT_TRUE(hat_lanes_step_and_draw(&states[j], jump, next, doubled));
      for (size_t k = 0; k < 4; ++k) {
        const uint64_t s = states[j + k];
        ASSERT_EQ(next[k] & 0xFFFFFFFFFFFFULL, (s * jump.mul + jump.add) & 0xFFFFFFFFFFFFULL) << s;
        ASSERT_TRUE(same_bits(doubled[k], static_cast<double>(noise_bits(s)) * 2.0)) << s;
      }
    }
  }
}

// The eight-lane narrowing and division by 3 for every 16-bit value, and for wraps.
TEST_F(VoiceTablesTest, LaneDivisionIsTheScalarOneForEveryValue) {
  if (!hat_lanes_available(HatLanes::kSse2)) GTEST_SKIP() << "no vector lanes in this build";
  std::vector<int32_t> ws;
  for (int32_t w = -32768; w <= 32767; ++w) ws.push_back(w);
  for (int32_t w : {48000, -48000, 65536 + 3, -65536 - 3, INT32_MAX, INT32_MIN, 98303, -98304}) ws.push_back(w);
  while (ws.size() % 8 != 0) ws.push_back(0);
  const bool avx2 = hat_lanes_available(HatLanes::kAvx2);
  for (size_t j = 0; j < ws.size(); j += 8) {
    int16_t x[8];
    ASSERT_TRUE(hat_lanes_divide(HatLanes::kSse2, &ws[j], x));
    for (size_t k = 0; k < 8; ++k) ASSERT_EQ(x[k], hat_divided(ws[j + k])) << ws[j + k];
    if (!avx2) continue;
    ASSERT_TRUE(hat_lanes_divide(HatLanes::kAvx2, &ws[j], x));
    for (size_t k = 0; k < 8; ++k) ASSERT_EQ(x[k], hat_divided(ws[j + k])) << ws[j + k] << " ssse3";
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
