#include "driver/dispatch.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/console.h"
#include "common/drums.h"
#include "mix/mix.h"
#include "render/render.h"
#include "samples/playback.h"

namespace drumrender {

namespace {

enum class RowKind : uint8_t { kVoice, kSample, kLen };

// Names of the table padded with zeros to 8 bytes, compared as words: at most 7
// characters and the terminator, so equal words are equal texts.
constexpr size_t kNameWordBytes = sizeof(uint64_t);

constexpr uint64_t name_word(const char* name) {
  uint64_t word = 0;
  for (size_t i = 0; name[i] != '\0'; ++i) word |= uint64_t{static_cast<uint8_t>(name[i])} << (8 * i);
  return word;
}

// One row of the command table: a synthesized voice, a sample file, or "len".
struct CommandRow {
  const char* name;
  RowKind row;
  VoiceKind voice;
  const char* sample_file;
};

constexpr const char* kLenName = "len";
static_assert(kCommandRows == kDrumCommandCount + 1);

// "len" stands after the synthesized drums and before the samples; the drum table
// lists the synthesized rows first.
constexpr int len_row() {
  int row = 0;
  while (row < kDrumCommandCount && is_synthesized(kDrumCommands[row])) ++row;
  return row;
}
constexpr int kLenRow = len_row();

constexpr bool synthesized_rows_come_first() {
  for (int row = kLenRow; row < kDrumCommandCount; ++row) {
    if (is_synthesized(kDrumCommands[row])) return false;
  }
  return true;
}
static_assert(synthesized_rows_come_first());

// The drum table's rows with "len" in its place.
constexpr std::array<CommandRow, kCommandRows> command_table() {
  std::array<CommandRow, kCommandRows> table{};
  for (int row = 0; row < kCommandRows; ++row) {
    if (row == kLenRow) {
      table[row] = {kLenName, RowKind::kLen, VoiceKind::kNone, nullptr};
      continue;
    }
    const DrumCommand& drum = kDrumCommands[row < kLenRow ? row : row - 1];
    table[row] = {drum.command, is_synthesized(drum) ? RowKind::kVoice : RowKind::kSample, drum.voice,
                  drum.sample_file};
  }
  return table;
}
constexpr std::array<CommandRow, kCommandRows> kCommands = command_table();

// The names as words, side by side for the search.
constexpr std::array<uint64_t, kCommandRows> command_words() {
  std::array<uint64_t, kCommandRows> words{};
  for (int row = 0; row < kCommandRows; ++row) words[row] = name_word(kCommands[row].name);
  return words;
}
constexpr std::array<uint64_t, kCommandRows> kCommandWords = command_words();

constexpr bool names_fit_words() {
  for (const CommandRow& row : kCommands) {
    size_t length = 0;
    while (row.name[length] != '\0') ++length;
    if (length >= kNameWordBytes) return false;
  }
  return true;
}
static_assert(names_fit_words());

// Below this magnitude a time's index always fits int32 (48e6 x 44.1 < 2^31): a
// sample row, which ignores its count, then needs no count converted.
constexpr float kCountAlwaysFits = 48000000.0F;

// The record each sample row found last, and the table epoch it found it in.
SampleMemo g_sample_memos[kCommandRows];

void refuse_time(const char* name) { say("Error: time out of range in command %s.\n", name); }

void run_len(const char* name, float first) {
  int32_t length = 0;
  if (ms_to_samples(first, &length) != 0) {
    refuse_time(name);
    return;
  }
  if (length < 0 || length > mix_capacity) {
    const int32_t used = length < 0 ? 0 : mix_capacity;
    say("Error: length %d out of range; using %d.\n", length, used);
    length = used;
  }
  render_len(length);
}

}  // namespace

int ms_to_samples_reference(float ms, int32_t* index) {
  const long double product = static_cast<long double>(ms) * time_index::kSamplesPerMs;
  // NaN fails both comparisons.
  if (!(product > time_index::kIndexBelow && product < time_index::kIndexAbove)) return -1;
  *index = static_cast<int32_t>(product);
  return 0;
}


int command_row(const char* name) {
  // The name as a word; a name of 8 or more characters matches no row.
  uint64_t word = 0;
  for (size_t i = 0; name[i] != '\0'; ++i) {
    if (i == kNameWordBytes - 1) return -1;
    word |= uint64_t{static_cast<uint8_t>(name[i])} << (8 * i);
  }
  for (size_t row = 0; row < kCommandWords.size(); ++row) {
    if (word == kCommandWords[row]) return static_cast<int>(row);
  }
  return -1;
}

const char* command_name(int row) { return kCommands[row].name; }

void dispatch_row(int row_index, double first, double second, double third) {
  const CommandRow& row = kCommands[row_index];
  const auto start_ms = static_cast<float>(first);
  const auto length_ms = static_cast<float>(second);
  const auto volume = static_cast<float>(third);
  if (row.row == RowKind::kLen) {
    run_len(row.name, start_ms);
    return;
  }
  int32_t count = 0;
  int32_t start = 0;
  // A sample row's count only has to be a time that converts.
  const bool count_fits = row.row == RowKind::kSample && std::fabs(length_ms) < kCountAlwaysFits;
  if ((!count_fits && ms_to_samples(length_ms, &count) != 0) || ms_to_samples(start_ms, &start) != 0) {
    refuse_time(row.name);
    return;
  }
  if (row.row == RowKind::kVoice) {
    if (start < mix_capacity) prepare_mix_pages();  // a hit from the end on adds nothing
    // Rendered at once or kept in a batch; either way the bytes are the same.
    render_synth_hit(row.voice, start, count, volume);
  } else {
    SampleHit hit{};
    prepare_sample_hit(row.sample_file, g_sample_memos[row_index], start, volume, &hit);
    if (hit.count > 0) {
      // After the first load, which may have taken the region's huge page.
      prepare_mix_pages();
      render_sample_hit(hit.start, hit.values, hit.count, hit.volume);
    }
  }
}

void dispatch_command(const char* name, double first, double second, double third) {
  // Since the twelve names differ, at most one row matches.
  const int row = command_row(name);
  if (row >= 0) dispatch_row(row, first, second, third);
}

}  // namespace drumrender
