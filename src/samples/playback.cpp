#include "samples/playback.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/console.h"
#include "common/convert.h"
#include "mix/mix.h"
#include "render/render.h"
#include "samples/wav_loader.h"

namespace drumrender {

namespace {

constexpr int32_t kInfoValues = 4;  // values shown in braces on the information line
// Room for both information lines: the name, seven 11-character numbers and the labels.
constexpr size_t kInfoBytes = 256;
// Below this magnitude a volume times any int16 value stays inside int32
// (32768 x 65536 = 2^31), so no product can saturate.
constexpr double kNonSaturatingVolume = 65536.0;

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

// The fast loop of mix_scaled over slots that all lie inside the mix buffer, for a
// volume below kNonSaturatingVolume: every product fits int32, so the plain
// conversion truncates exactly as the saturating one would, and the 16-bit sum wraps
// as add_to_mix does. Written so that the compiler vectorises it; on x86 also as an
// AVX2 clone chosen at load time (four products at once: the same IEEE
// conversions and products, so the same bits).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void mix_in_buffer(int16_t* __restrict slots, const int16_t* __restrict values, int64_t count, double volume) {
  for (int64_t i = 0; i < count; ++i) {
    const auto scaled = static_cast<int32_t>(static_cast<double>(values[i]) * volume);
    slots[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(slots[i]) + static_cast<uint16_t>(scaled)));
  }
}

}  // namespace

int play_sample(const char* name, int32_t start, int32_t /*count*/, double volume) {
  SampleRecord* record = find_sample(name);
  if (record == nullptr) record = load_wav_sample(name);
  if (record == nullptr) {
    say("Error: sample %s not found.\n", name);
    return -1;
  }
  print_sample_info(record);
  // Values past `stored` are 0 and would add nothing, so only the held ones are mixed.
  // The record is never freed or changed during a run, so a pending hit may read it later.
  render_sample_hit(start, record->data, record->stored, volume);
  return 0;
}

namespace {

// Everything the information lines are made of: the text is a function of these
// fields alone, so a text formatted once serves every later hit with equal fields.
struct InfoFields {
  char name[kSampleNameBytes];
  int32_t id, samplerate, channels, length;
  int32_t shown[kInfoValues];
};
// No padding, so two sets of fields are equal exactly when their bytes are.
static_assert(sizeof(InfoFields) == kSampleNameBytes + (4 + kInfoValues) * sizeof(int32_t));

// The information lines last formatted for each table slot (by id), with their fields.
struct InfoText {
  InfoFields fields;
  size_t size;  // 0: nothing formatted yet
  char text[kInfoBytes];
};

InfoText g_info_texts[kSampleSlots];

// Formats "name=%s  length: %d\n  id=%d  samplerate=%d  channels=%d  length=%d
// {%d %d %d %d}\n" from fields by hand; returns the characters written.
size_t format_info(const InfoFields& f, char* text) {
  char* out = put_label(text, "name=");
  out = put_text(out, f.name, strnlen(f.name, kSampleNameBytes));
  out = put_label(out, "  length: ");
  out = put_int(out, f.length);
  out = put_label(out, "\n  id=");
  out = put_int(out, f.id);
  out = put_label(out, "  samplerate=");
  out = put_int(out, f.samplerate);
  out = put_label(out, "  channels=");
  out = put_int(out, f.channels);
  out = put_label(out, "  length=");
  out = put_int(out, f.length);
  out = put_label(out, "  {");
  for (int32_t i = 0; i < kInfoValues; ++i) {
    if (i > 0) *out++ = ' ';
    out = put_int(out, f.shown[i]);
  }
  out = put_label(out, "}\n");
  return static_cast<size_t>(out - text);
}

}  // namespace

int print_sample_info(const SampleRecord* record) {
  if (record == nullptr) return 0;
  // A score of many hits prints these two lines for every one of them: they are
  // formatted by hand, kept per slot while the record's fields stay the same, and
  // written with one call.
  InfoFields fields{};
  std::memcpy(fields.name, record->name, kSampleNameBytes);
  fields.name[kSampleNameBytes - 1] = '\0';
  fields.id = record->id;
  fields.samplerate = record->samplerate;
  fields.channels = record->channels;
  fields.length = record->length;
  for (int32_t i = 0; i < kInfoValues; ++i) fields.shown[i] = sample_value(record, i);  // 0 past the values
  InfoText& cached = g_info_texts[static_cast<uint32_t>(record->id) % kSampleSlots];
  if (cached.size == 0 || std::memcmp(&cached.fields, &fields, sizeof fields) != 0) {
    cached.fields = fields;
    cached.size = format_info(fields, cached.text);
  }
  // Only the reading thread prints, so the stream's lock is not needed.
  fwrite_unlocked(cached.text, 1, cached.size, console());
  return 0;
}

namespace {

// The positions lo <= j < hi of a hit of count values at start, as value indices
// [first, last); first >= last when the hit reaches none of them.
struct ValueSpan {
  int64_t first;
  int64_t last;
};

ValueSpan values_within(int32_t start, int32_t count, int64_t lo, int64_t hi) {
  return {std::max<int64_t>(0, lo - start), std::min<int64_t>(count, hi - start)};
}

}  // namespace

int mix_scaled(int32_t start, const int16_t* values, int32_t count, double volume) {
  // A watched mix sees every value through add_to_mix.
  if (mix_wide != nullptr) return mix_scaled_reference(start, values, count, volume);
  mix_scaled_slots(mix_buffer, 0, start, values, count, volume, 0, kMixSlots);
  return 0;
}

int mix_scaled_reference(int32_t start, const int16_t* values, int32_t count, double volume) {
  mix_scaled_reference_slots(start, values, count, volume, 0, kMixSlots);
  return 0;
}

void mix_scaled_slots(int16_t* slots, int64_t first, int32_t start, const int16_t* values, int32_t count,
                      double volume, int64_t lo, int64_t hi) {
  // Only the values that land inside [lo, hi) are visited, so a hit far outside
  // the buffer costs nothing.
  const ValueSpan span = values_within(start, count, lo, hi);
  if (span.first >= span.last) return;
  int16_t* out = slots + (start + span.first - first);
  const int16_t* in = values + span.first;
  const int64_t n = span.last - span.first;
  if (std::fabs(volume) < kNonSaturatingVolume) {
    mix_in_buffer(out, in, n, volume);
    return;
  }
  // A volume that could saturate (or is not a number: the comparison above fails)
  // takes the reference conversion.
  for (int64_t i = 0; i < n; ++i) {
    const int16_t scaled = low16(to_int32_saturating(static_cast<double>(in[i]) * volume));
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(out[i]) + static_cast<uint16_t>(scaled)));
  }
}

void mix_scaled_reference_slots(int32_t start, const int16_t* values, int32_t count, double volume, int64_t lo,
                                int64_t hi) {
  const ValueSpan span = values_within(start, count, lo, hi);
  for (int64_t i = span.first; i < span.last; ++i) {
    // A 16-bit value times a float-valued volume is exact in double.
    add_to_mix(start + i, low16(to_int32_saturating(static_cast<double>(values[i]) * volume)));
  }
}

}  // namespace drumrender
