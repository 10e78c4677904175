#include "samples/sample_table.h"

#include <cstdlib>
#include <cstring>

namespace drumrender {

SampleRecord* sample_table[kSampleSlots] = {};
int32_t sample_count = 0;

SampleRecord* find_sample(const char* name) {
  for (SampleRecord* record : sample_table) {
    if (record != nullptr && std::strncmp(record->name, name, kSampleNameBytes) == 0) return record;
  }
  return nullptr;
}

int16_t sample_value(const SampleRecord* record, int32_t i) {
  if (i < 0 || i >= record->stored) return 0;
  return record->data[i];
}

int register_sample(SampleRecord* record) {
  if (sample_count >= kSampleSlots) return -1;
  record->id = sample_count;
  sample_table[sample_count] = record;
  ++sample_count;
  return 0;
}

void sample_table_reset() {
  for (SampleRecord*& record : sample_table) {
    std::free(record);
    record = nullptr;
  }
  sample_count = 0;
}

}  // namespace drumrender
