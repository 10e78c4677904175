#include "synth/voice_tables.h"

#include <deque>
#include <new>
#include <unordered_map>

#include "synth/voice_levels.h"

namespace drumrender {

size_t voice_table_limit = kTableMemoryLimit;

namespace {

// Rough cost of remembering one count without a table (map node, order entry).
constexpr size_t kEntryBytes = 64;

struct TableEntry {
  int uses = 0;
  double* data = nullptr;  // owned; nullptr until the second use
  size_t data_bytes = 0;
  VoiceTable table{};
};

// Heap-held so that no destructor runs at exit while a thread might still read.
struct Tables {
  std::unordered_map<uint64_t, TableEntry> entries;
  std::deque<uint64_t> order;  // keys, oldest first
  size_t bytes = 0;
  uint64_t last_key = ~uint64_t{0};
  TableEntry* last_entry = nullptr;
};

Tables* g_tables = nullptr;

Tables& tables() {
  if (g_tables == nullptr) g_tables = new Tables;
  return *g_tables;
}

uint64_t key_of(VoiceKind kind, int32_t count) {
  return (uint64_t{static_cast<uint8_t>(kind)} << 32) | static_cast<uint32_t>(count);
}

void drop_entry(Tables& t, uint64_t key) {
  auto it = t.entries.find(key);
  if (it == t.entries.end()) return;
  delete[] it->second.data;
  t.bytes -= it->second.data_bytes + kEntryBytes;
  t.entries.erase(it);
  t.last_key = ~uint64_t{0};
  t.last_entry = nullptr;
}

}  // namespace

int64_t voice_table_length(VoiceKind kind, int32_t count) {
  return kind == VoiceKind::kOpenHat ? int64_t{count} + 1 : int64_t{count};
}

double fill_voice_table(VoiceKind kind, int32_t count, double* out) {
  switch (kind) {
    case VoiceKind::kKick:
      for (int64_t i = 0; i < count; ++i) out[i] = kick_wave(i, count);
      return 0;
    case VoiceKind::kSnare:
      for (int64_t i = 0; i < count; ++i) out[i] = snare_gain(i, count);
      return 0;
    case VoiceKind::kClosedHat:
      for (int64_t i = 0; i < count; ++i) out[i] = fast_decay_gain(i, count);
      return 0;
    case VoiceKind::kOpenHat: {
      const int64_t decay = open_hat_decay_last(count) + 1;
      for (int64_t i = 0; i < decay; ++i) out[i] = slow_decay_gain(i, count);
      const int64_t release = open_hat_release_length(count);
      for (int64_t i = 0; i < release; ++i) out[decay + i] = fast_decay_gain(i, count);
      return release_start_gain(count);
    }
  }
  return 0;
}

const VoiceTable* voice_table(VoiceKind kind, int32_t count) {
  if (count < 1 || count > kTableMaxCount) return nullptr;
  Tables& t = tables();
  const uint64_t key = key_of(kind, count);
  TableEntry* entry = t.last_key == key ? t.last_entry : nullptr;
  if (entry == nullptr) {
    auto [it, inserted] = t.entries.try_emplace(key);
    entry = &it->second;
    if (inserted) {
      t.order.push_back(key);
      t.bytes += kEntryBytes;
    }
    t.last_key = key;
    t.last_entry = entry;
  }
  if (entry->data != nullptr) return &entry->table;
  if (++entry->uses < 2) return nullptr;
  const int64_t length = voice_table_length(kind, count);
  double* data = new (std::nothrow) double[static_cast<size_t>(length)];
  if (data == nullptr) return nullptr;
  entry->table.release_start = fill_voice_table(kind, count, data);
  entry->table.values = data;
  entry->data = data;
  entry->data_bytes = sizeof(double) * static_cast<size_t>(length);
  t.bytes += entry->data_bytes;
  return &entry->table;
}

bool voice_tables_over_limit() { return g_tables != nullptr && g_tables->bytes > voice_table_limit; }

void voice_tables_trim() {
  if (g_tables == nullptr) return;
  Tables& t = *g_tables;
  // Down to 7/8, so that a score with many counts trims now and then, not every hit.
  const size_t target = voice_table_limit - voice_table_limit / 8;
  while (t.bytes > target && !t.order.empty()) {
    const uint64_t key = t.order.front();
    t.order.pop_front();
    drop_entry(t, key);
  }
}

size_t voice_tables_bytes() { return g_tables == nullptr ? 0 : g_tables->bytes; }

void voice_tables_reset() {
  if (g_tables == nullptr) return;
  Tables& t = *g_tables;
  while (!t.order.empty()) {
    const uint64_t key = t.order.front();
    t.order.pop_front();
    drop_entry(t, key);
  }
  voice_table_limit = kTableMemoryLimit;
}

}  // namespace drumrender
