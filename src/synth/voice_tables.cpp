#include "synth/voice_tables.h"

#include <algorithm>
#include <cstdlib>

#include "synth/voice_levels.h"

// Plain C storage (malloc, an open-addressing index, a ring of ages) rather than
// standard containers, so that the engine needs nothing of the C++ runtime library
// and the program starts without loading it. The bookkeeping for all counts is
// allocated at once but never filled in advance: an empty index slot is 0 and
// unused entries are handed out by a counter. Blocks this large come straight from
// the kernel, already zero (calloc then writes nothing), so a score with few counts
// touches (and holds in memory) only the few pages it uses.

namespace drumrender {

size_t voice_table_limit = kTableMemoryLimit;

namespace {

constexpr uint32_t kIndexSlots = 2 * kMaxTableCounts;  // a power of two, half full at most
constexpr uint32_t kNoEntry = UINT32_MAX;
constexpr uint32_t kEmptySlot = 0;  // index slots hold entry number + 1

struct TableEntry {
  uint64_t key;
  int32_t uses;
  uint32_t next_free;  // while dropped: the next dropped entry, or kNoEntry
  double* data;        // owned; nullptr until the second use
  size_t data_bytes;
  VoiceTable table;
};

// Entries never move once made, so a VoiceTable handed out stays where it is.
struct Tables {
  TableEntry* entries;  // kMaxTableCounts of them
  uint32_t* index;      // kIndexSlots entry numbers + 1, or kEmptySlot
  uint32_t* ages;       // entry numbers in a ring, oldest at `oldest`
  uint32_t never_used;  // entries from here on have never been handed out
  uint32_t free_head;   // the last dropped entry, or kNoEntry
  uint32_t oldest;
  uint32_t count;
  size_t bytes;
  uint64_t last_key;
  uint32_t last_entry;
};

Tables g_tables;
bool g_tables_ready = false;

uint64_t key_of(VoiceKind kind, int32_t count) {
  return (uint64_t{static_cast<uint8_t>(kind)} << 32) | static_cast<uint32_t>(count);
}

uint32_t slot_of(uint64_t key) {
  return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ULL) >> 40) & (kIndexSlots - 1);
}

bool tables_ready() {
  if (g_tables_ready) return true;
  Tables& t = g_tables;
  t.entries = static_cast<TableEntry*>(std::calloc(kMaxTableCounts, sizeof(TableEntry)));
  t.index = static_cast<uint32_t*>(std::calloc(kIndexSlots, sizeof(uint32_t)));
  t.ages = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * kMaxTableCounts));
  if (t.entries == nullptr || t.index == nullptr || t.ages == nullptr) {
    std::free(t.entries);
    std::free(t.index);
    std::free(t.ages);
    t = Tables{};
    return false;
  }
  t.never_used = 0;
  t.free_head = kNoEntry;
  t.oldest = 0;
  t.count = 0;
  t.bytes = 0;
  t.last_key = ~uint64_t{0};
  t.last_entry = kNoEntry;
  g_tables_ready = true;
  return true;
}

// The index slot holding key, or the empty slot where it would go.
uint32_t find_slot(const Tables& t, uint64_t key) {
  uint32_t s = slot_of(key);
  while (t.index[s] != kEmptySlot && t.entries[t.index[s] - 1].key != key) s = (s + 1) & (kIndexSlots - 1);
  return s;
}

// Takes the oldest entry out of the index (closing the gap of linear probing) and
// frees it and its table.
void drop_oldest(Tables& t) {
  const uint32_t e = t.ages[t.oldest];
  t.oldest = (t.oldest + 1) % kMaxTableCounts;
  --t.count;
  TableEntry& entry = t.entries[e];
  uint32_t hole = find_slot(t, entry.key);
  t.index[hole] = kEmptySlot;
  for (uint32_t s = (hole + 1) & (kIndexSlots - 1); t.index[s] != kEmptySlot; s = (s + 1) & (kIndexSlots - 1)) {
    const uint32_t home = slot_of(t.entries[t.index[s] - 1].key);
    // The entry at s may move into the hole unless its home lies cyclically in (hole, s].
    const bool stays = hole <= s ? (hole < home && home <= s) : (hole < home || home <= s);
    if (stays) continue;
    t.index[hole] = t.index[s];
    t.index[s] = kEmptySlot;
    hole = s;
  }
  std::free(entry.data);
  t.bytes -= entry.data_bytes + kTableEntryBytes;
  entry = TableEntry{};
  entry.next_free = t.free_head;
  t.free_head = e;
  t.last_key = ~uint64_t{0};
  t.last_entry = kNoEntry;
}

}  // namespace

int64_t voice_table_length(VoiceKind kind, int32_t count) {
  return kind == VoiceKind::kOpenHat ? int64_t{count} + 1 : int64_t{count};
}

void fill_voice_table_part(VoiceKind kind, int32_t count, double* out, int64_t first, int64_t last) {
  switch (kind) {
    case VoiceKind::kKick:
      for (int64_t i = first; i < last; ++i) out[i] = kick_wave(i, count);
      return;
    case VoiceKind::kSnare:
      for (int64_t i = first; i < last; ++i) out[i] = snare_gain(i, count);
      return;
    case VoiceKind::kClosedHat:
      for (int64_t i = first; i < last; ++i) out[i] = fast_decay_gain(i, count);
      return;
    case VoiceKind::kOpenHat: {
      // D + 1 decay gains, then the release gains from index 0 of the release on.
      const int64_t decay = open_hat_decay_last(count) + 1;
      for (int64_t i = first; i < std::min(last, decay); ++i) out[i] = slow_decay_gain(i, count);
      for (int64_t i = std::max(first, decay); i < last; ++i) out[i] = fast_decay_gain(i - decay, count);
      return;
    }
    case VoiceKind::kNone:
      return;
  }
}

double fill_voice_table(VoiceKind kind, int32_t count, double* out) {
  fill_voice_table_part(kind, count, out, 0, voice_table_length(kind, count));
  return kind == VoiceKind::kOpenHat ? release_start_gain(count) : 0;
}

const VoiceTable* voice_table_unfilled(VoiceKind kind, int32_t count, double** fill) {
  *fill = nullptr;
  if (count < 1 || count > kTableMaxCount || !tables_ready()) return nullptr;
  Tables& t = g_tables;
  const uint64_t key = key_of(kind, count);
  uint32_t e = t.last_key == key ? t.last_entry : kNoEntry;
  if (e == kNoEntry) {
    const uint32_t s = find_slot(t, key);
    if (t.index[s] != kEmptySlot) {
      e = t.index[s] - 1;
    } else {
      // Full: computed directly until a trim makes room.
      if (t.count >= kMaxTableCounts) return nullptr;
      if (t.free_head != kNoEntry) {
        e = t.free_head;
        t.free_head = t.entries[e].next_free;
      } else {
        e = t.never_used++;
      }
      t.entries[e] = TableEntry{};
      t.entries[e].key = key;
      t.index[s] = e + 1;
      t.ages[(t.oldest + t.count) % kMaxTableCounts] = e;
      ++t.count;
      t.bytes += kTableEntryBytes;
    }
    t.last_key = key;
    t.last_entry = e;
  }
  TableEntry& entry = t.entries[e];
  if (entry.data != nullptr) return &entry.table;
  if (++entry.uses < 2) return nullptr;
  const int64_t length = voice_table_length(kind, count);
  auto* data = static_cast<double*>(std::malloc(sizeof(double) * static_cast<size_t>(length)));
  if (data == nullptr) return nullptr;
  entry.table.release_start = kind == VoiceKind::kOpenHat ? release_start_gain(count) : 0;
  entry.table.values = data;
  entry.data = data;
  entry.data_bytes = sizeof(double) * static_cast<size_t>(length);
  t.bytes += entry.data_bytes;
  *fill = data;
  return &entry.table;
}

const VoiceTable* voice_table(VoiceKind kind, int32_t count) {
  double* fill = nullptr;
  const VoiceTable* table = voice_table_unfilled(kind, count, &fill);
  if (fill != nullptr) fill_voice_table_part(kind, count, fill, 0, voice_table_length(kind, count));
  return table;
}

bool voice_tables_over_limit() {
  return g_tables_ready && (g_tables.bytes > voice_table_limit || g_tables.count >= kMaxTableCounts);
}

void voice_tables_trim() {
  if (!g_tables_ready) return;
  Tables& t = g_tables;
  // Down to 7/8, so that a score with many counts trims now and then, not every hit.
  const size_t target = voice_table_limit - voice_table_limit / 8;
  const uint32_t most = kMaxTableCounts - kMaxTableCounts / 8;
  while (t.count > 0 && (t.bytes > target || t.count > most)) drop_oldest(t);
}

size_t voice_tables_bytes() { return g_tables_ready ? g_tables.bytes : 0; }

void voice_tables_reset() {
  if (g_tables_ready) {
    while (g_tables.count > 0) drop_oldest(g_tables);
  }
  voice_table_limit = kTableMemoryLimit;
}

}  // namespace drumrender
