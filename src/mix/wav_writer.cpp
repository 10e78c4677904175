#include "mix/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mix/mix.h"

namespace drumrender {

namespace {

// Set when the header of the file being written could not be written in full.
bool g_header_failed = false;

// Values are converted to little-endian bytes in blocks of this many, so a full
// buffer goes out in a handful of system calls.
constexpr int32_t kSlotsPerWrite = 32768;

void put_tag(uint8_t* dst, const char* tag) { std::memcpy(dst, tag, 4); }

}  // namespace

void write_le(uint8_t* dst, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) dst[i] = static_cast<uint8_t>(value >> (8 * i));
}

void encode_wav_header(uint8_t* dst, int32_t length) {
  // Both sizes in 32-bit arithmetic; length never exceeds kMixSlots, so they fit.
  const auto data_bytes = static_cast<uint32_t>(length) * 2U;
  put_tag(dst + 0, "RIFF");
  write_le(dst + 4, data_bytes + 36U, 4);
  put_tag(dst + 8, "WAVE");
  put_tag(dst + 12, "fmt ");
  write_le(dst + 16, 16, 4);                  // format chunk size
  write_le(dst + 20, 1, 2);                   // integer PCM
  write_le(dst + 22, 1, 2);                   // mono
  write_le(dst + 24, kSampleRate, 4);         // samples per second
  write_le(dst + 28, kSampleRate * 2, 4);     // bytes per second
  write_le(dst + 32, 2, 2);                   // bytes per frame
  write_le(dst + 34, 16, 2);                  // bits per sample
  put_tag(dst + 36, "data");
  write_le(dst + 40, data_bytes, 4);
}

int write_all(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t written = ::write(fd, p, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (written == 0) return -1;  // no progress: the device takes nothing more
    p += written;
    n -= static_cast<size_t>(written);
  }
  return 0;
}

int write_wav_header(const char* path) {
  current_fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (current_fd < 0) return -1;
  uint8_t header[kWavHeaderBytes];
  encode_wav_header(header, output_length);
  g_header_failed = write_all(current_fd, header, sizeof header) != 0;
  return 0;
}

int write_values(int fd, const int16_t* values, int32_t count) {
  uint8_t block[kSlotsPerWrite * 2];
  for (int32_t first = 0; first < count; first += kSlotsPerWrite) {
    const int32_t slots = std::min(kSlotsPerWrite, count - first);
    for (int32_t i = 0; i < slots; ++i) write_le(block + 2 * i, static_cast<uint16_t>(values[first + i]), 2);
    if (write_all(fd, block, static_cast<size_t>(slots) * 2) != 0) return -1;
  }
  return 0;
}

int write_samples(int fd) {
  bool failed = g_header_failed;
  g_header_failed = false;
  if (!failed) failed = write_values(fd, mix_buffer, output_length) != 0;
  if (::close(fd) != 0) failed = true;
  if (fd == current_fd) current_fd = -1;
  return failed ? -1 : 0;
}

}  // namespace drumrender
