/*
 * Keeps registered records in slots 0 to sample_count - 1 and, apart from them, a list of refused
 * names. Both are appended to and searched from the front, so a record's id is its index. A reset
 * clears both and frees the records, so pointers obtained earlier must not outlive it.
 */
#include "samples/sample_table.h"

#include <cstdlib>
#include <cstring>

#include "mix/mix.h"

namespace drumrender {

SampleRecord* sample_table[kSampleSlots] = {};
int32_t sample_count = 0;
uint64_t sample_table_epoch = 1;

namespace {
char g_refused[kSampleSlots][kSampleNameBytes] = {};
int32_t g_refused_count = 0;
}  // namespace

SampleRecord* find_sample(const char* name) {
  // Records are registered in order and never removed during a run.
  for (int32_t i = 0; i < sample_count; ++i) {
    SampleRecord* record = sample_table[i];
    if (record->name[0] == name[0] && std::strncmp(record->name, name, kSampleNameBytes) == 0) return record;
  }
  return nullptr;
}

void free_record(SampleRecord* record) {
  if (!in_spare(record)) std::free(record);
}

int register_sample(SampleRecord* record) {
  if (sample_count >= kSampleSlots) return -1;
  record->id = sample_count;
  sample_table[sample_count] = record;
  ++sample_count;
  return 0;
}

bool is_refused_sample(const char* name) {
  for (int32_t i = 0; i < g_refused_count; ++i) {
    if (std::strncmp(g_refused[i], name, kSampleNameBytes) == 0) return true;
  }
  return false;
}

void refuse_sample(const char* name) {
  // The longest name kept has 31 characters, which leaves the last byte of the entry for its
  // terminator.
  if (g_refused_count >= kSampleSlots || std::strlen(name) >= static_cast<size_t>(kSampleNameBytes)) return;
  if (is_refused_sample(name)) return;
  std::strncpy(g_refused[g_refused_count], name, kSampleNameBytes - 1);
  ++g_refused_count;
}

void sample_table_reset() {
  std::memset(g_refused, 0, sizeof g_refused);
  g_refused_count = 0;
  for (SampleRecord*& record : sample_table) {
    free_record(record);
    record = nullptr;
  }
  // Comes after the loop, because free_record asks in_spare about each block to decide whether the
  // heap owns it.
  reset_spare();
  sample_count = 0;
  ++sample_table_epoch;
}

}  // namespace drumrender
