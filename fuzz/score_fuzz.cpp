// Fuzz target: the bytes are a score on the reader's input. Each run starts from
// the start-of-process state; a small valid kick.wav lies in the working directory.
// Properties: the reader returns one of its statuses and never exits; no descriptor
// stays open; an existing output file is untouched by a run that stops early and
// replaced by a complete one after a run that reaches its end. The same bytes shown
// escaped for a terminal hold no control that acts on one, and escaping them again
// changes nothing.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/escape.h"
#include "driver/run.h"
#include "driver/score.h"
#include "fuzz/fuzz_support.h"

namespace {

const std::string kOldOutput = "an output file from an earlier run";

std::string small_kick() {
  std::string w = std::string("RIFF") + std::string("\x2c\x00\x00\x00", 4) + "WAVEfmt " +
                  std::string("\x10\x00\x00\x00\x01\x00\x01\x00\x44\xac\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00", 20) +
                  "data" + std::string("\x08\x00\x00\x00", 4) + std::string("\x00\x40\x00\xc0\xff\x7f\x01\x80", 8);
  return w;
}

// No C0 control or DEL, no C1 control or bidirectional control written in UTF-8,
// and no byte 0x80-0x9F straight after an ASCII byte (it cannot be part of UTF-8).
bool terminal_safe(std::string_view text) {
  static const char* const kControls[] = {"\xe2\x80\xaa", "\xe2\x80\xab", "\xe2\x80\xac", "\xe2\x80\xad",
                                          "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x81\xa7", "\xe2\x81\xa8",
                                          "\xe2\x81\xa9"};
  for (const char* control : kControls) {
    if (text.find(control) != std::string_view::npos) return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c >= 0x80 && c <= 0x9F && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80)) return false;
    if (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  drumfuzz::enter_private_dir();
  const std::string kick = small_kick();
  drumfuzz::write_file("kick.wav", kick.data(), kick.size());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  drumrender::reset_process_state();
  drumfuzz::write_file("out.wav", kOldOutput.data(), kOldOutput.size());
  const auto names = drumfuzz::names_in_working_dir();
  const int descriptors = drumfuzz::open_descriptors();

  const int input = drumfuzz::descriptor_of(data, size);
  const int status = drumrender::read_score_from(input);
  close(input);

  drumfuzz::check(status == drumrender::kScoreEnd || status == drumrender::kScoreNoSpace ||
                      status == drumrender::kScoreReadError,
                  "the reader ends with one of its statuses");
  drumfuzz::check(drumrender::output_length >= 0 && drumrender::output_length <= drumrender::kMixSlots,
                  "the output length stays inside the buffer");
  drumfuzz::check(drumfuzz::open_descriptors() == descriptors, "no descriptor left open");
  drumfuzz::check_sample_records(44 + 8);
  if (status == drumrender::kScoreEnd) {
    drumfuzz::check_output_written(names);
  } else {
    // The program ends here without writing: the old file must be as it was.
    drumfuzz::check(drumfuzz::read_file("out.wav") == kOldOutput, "an early stop keeps the old output file");
  }
  drumfuzz::check(drumfuzz::open_descriptors() == descriptors, "no descriptor left open by the writer");
  drumrender::reset_process_state();

  const std::string shown = drumrender::escaped(std::string_view(reinterpret_cast<const char*>(data), size));
  drumfuzz::check(terminal_safe(shown), "escaped text holds no terminal control");
  drumfuzz::check(drumrender::escaped(shown) == shown, "escaping escaped text changes nothing");
  return 0;
}
