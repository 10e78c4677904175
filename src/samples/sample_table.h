// Sample table: the recorded samples loaded so far, in the order of their first use.
//
// A record and its values are one block, made once per load and never freed: in the
// spare room of the mix region while it lasts, else from the heap.
// `length` is what the file's data chunk claims (bytes / 2); `stored` is how many of
// those values the file actually delivered and `data` holds: the values from
// `stored` to `length` - 1 read as 0. The table has kSampleSlots slots; registering
// into a full table fails with -1. Beside the records the table keeps the names of
// files that are not regular files (refused for good), up to kSampleSlots of them.
#pragma once

#include <cstdint>

namespace drumrender {

constexpr int kSampleSlots = 128;
constexpr int kSampleNameBytes = 32;

struct SampleRecord {
  char name[kSampleNameBytes];  // file name, zero-padded, always terminated
  int32_t id;                   // slot in the sample table
  int32_t samplerate;           // from the format chunk, as read
  int32_t channels;             // from the format chunk, sign-extended
  int32_t length;               // data chunk size / 2, truncated
  int32_t stored;               // values actually held in data (0 .. length)
  int16_t* data;                // the values, directly behind the record
};

// The slots, empty (nullptr) or holding a record by id, and the number of records.
// A registered record is never changed or freed until the table is reset.
extern SampleRecord* sample_table[kSampleSlots];
extern int32_t sample_count;

// Counts the table's resets (from 1): a record found in the table stays there, as it
// was, for as long as the epoch it was found in lasts.
extern uint64_t sample_table_epoch;

// The record whose name equals `name` exactly, or nullptr.
SampleRecord* find_sample(const char* name);

// Value i of a record: data[i] for i < stored, 0 for stored <= i < length or beyond.
inline int16_t sample_value(const SampleRecord* record, int32_t i) {
  return i < 0 || i >= record->stored ? int16_t{0} : record->data[i];
}

// Frees a record's block (nullptr does nothing); one in the mix region's spare room
// stays where it is, until the table is reset.
void free_record(SampleRecord* record);

// Puts record into slot sample_count (setting its id) and counts it; 0, or -1 when full.
int register_sample(SampleRecord* record);

// True when `name` was refused as a file that is not a regular file.
bool is_refused_sample(const char* name);

// Remembers `name` as refused; a name that does not fit, or a full list, is not kept.
void refuse_sample(const char* name);

// Empties the table and the refused names (frees the records; for tests and the start
// of a run) and starts a new epoch.
void sample_table_reset();

}  // namespace drumrender
