#include "samples/playback.h"

#include <cstring>

#include "common/console.h"
#include "mix/mix.h"
#include "mix/scaled_mix.h"
#include "samples/wav_loader.h"

namespace drumrender {

namespace {

constexpr int32_t kInfoValues = 4;  // values shown in braces on the information line
// Room for both information lines: the name, seven 11-character numbers and the labels.
constexpr size_t kInfoBytes = 256;

// Copies text (length bytes) to out; returns the end.
char* put_text(char* out, const char* text, size_t length) {
  std::memcpy(out, text, length);
  return out + length;
}

// Writes v in decimal, with a minus sign when negative, as "%d" does; returns the end.
char* put_int(char* out, int32_t v) {
  uint32_t magnitude = static_cast<uint32_t>(v);
  if (v < 0) {
    *out++ = '-';
    magnitude = 0U - magnitude;
  }
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

template <size_t N>
char* put_label(char* out, const char (&label)[N]) {
  return put_text(out, label, N - 1);
}


// Formats "name=%s  length: %d\n  id=%d  samplerate=%d  channels=%d  length=%d
// {%d %d %d %d}\n" from the record by hand (the values past `stored` as 0); returns
// the characters written, at most kInfoBytes.
size_t format_info(const SampleRecord& record, char* text) {
  char* out = put_label(text, "name=");
  out = put_text(out, record.name, strnlen(record.name, kSampleNameBytes - 1));
  out = put_label(out, "  length: ");
  out = put_int(out, record.length);
  out = put_label(out, "\n  id=");
  out = put_int(out, record.id);
  out = put_label(out, "  samplerate=");
  out = put_int(out, record.samplerate);
  out = put_label(out, "  channels=");
  out = put_int(out, record.channels);
  out = put_label(out, "  length=");
  out = put_int(out, record.length);
  out = put_label(out, "  {");
  for (int32_t i = 0; i < kInfoValues; ++i) {
    if (i > 0) *out++ = ' ';
    out = put_int(out, sample_value(&record, i));
  }
  out = put_label(out, "}\n");
  return static_cast<size_t>(out - text);
}

// The information lines of the record in each table slot, formatted on its first
// hit: a registered record never changes while its epoch lasts, so the text holds
// for every later hit (a score of many hits prints them for each one).
struct TableInfo {
  const SampleRecord* record;  // nullptr: nothing formatted yet
  uint64_t epoch;
  size_t size;
  char text[kInfoBytes];
};

TableInfo g_table_info[kSampleSlots];

// Whether record is the one its table slot holds.
bool is_registered(const SampleRecord* record) {
  return record->id >= 0 && record->id < sample_count && sample_table[record->id] == record;
}

// print_sample_info for a registered record.
void print_registered_info(const SampleRecord* record) {
  TableInfo& info = g_table_info[record->id];
  if (info.record != record || info.epoch != sample_table_epoch) {
    info.size = format_info(*record, info.text);
    info.record = record;
    info.epoch = sample_table_epoch;
  }
  console_write(info.text, info.size);
}

}  // namespace

int play_sample(const char* name, int32_t start, int32_t /*count*/, double volume) {
  SampleMemo memo{};
  SampleHit hit{};
  if (prepare_sample_hit(name, memo, start, volume, &hit) != 0) return -1;
  if (hit.count > 0) {
    prepare_mix_pages();
    mix_scaled(hit.start, hit.values, hit.count, hit.volume);
  }
  return 0;
}

int prepare_sample_hit(const char* name, SampleMemo& memo, int32_t start, double volume, SampleHit* hit) {
  *hit = SampleHit{start, 0, nullptr, volume};
  SampleRecord* record = memo.epoch == sample_table_epoch ? memo.record : nullptr;
  if (record == nullptr) {
    record = find_sample(name);
    if (record == nullptr) {
      // A first hit inside the buffer: the sample and the buffer may share a huge page.
      if (start >= 0 && start < mix_capacity) ask_huge_mix_pages();
      record = load_wav_sample(name);
    }
    if (record == nullptr) {
      say("Error: sample %s not found.\n", name);
      return -1;
    }
    // Found in the table or just registered there: it stays, as it is, for the epoch.
    memo = {record, sample_table_epoch};
  }
  print_registered_info(record);
  // Values past `stored` are 0 and would add nothing, so only the held ones are mixed;
  // a hit that reaches no slot of the buffer adds nothing at all.
  const int32_t stored = record->stored;
  if (stored > 0 && start < mix_capacity && int64_t{start} + stored > 0) {
    hit->count = stored;
    hit->values = record->data;
  }
  return 0;
}

int print_sample_info(const SampleRecord* record) {
  if (record == nullptr) return 0;
  if (is_registered(record)) {
    print_registered_info(record);
    return 0;
  }
  char text[kInfoBytes];
  console_write(text, format_info(*record, text));
  return 0;
}

}  // namespace drumrender
