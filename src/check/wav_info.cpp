/*
 * Finds the sample format of a WAV file from its first bytes. read_wav_info loads the head of the
 * file, walks the RIFF chunks until the format chunk and fills WavInfo, or leaves the reason in
 * problem; describe_format puts the result into words. has_wav_magic reads only the 12-byte header
 * and says nothing about the chunks after it.
 */
#include "check/wav_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace drumrender {

namespace {

// Built byte by byte, so host byte order and alignment do not matter. The widening comes before
// the shift because a byte of 0x80 or more shifted by 24 would not fit in an int.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

constexpr size_t kRiffHeaderBytes = 12;
constexpr size_t kChunkHeaderBytes = 8;
constexpr size_t kFormatFieldBytes = 16;
constexpr size_t kExtensibleBytes = 40;  // the fields, cbSize, and the extension up to the sub-format

// Reads up to `limit` bytes of the file; the count, or -1 with errno set.
int64_t read_head(const char* path, std::vector<unsigned char>& bytes, int64_t limit) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  bytes.resize(static_cast<size_t>(limit));
  int64_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, bytes.data() + got, static_cast<size_t>(limit - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    if (n == 0) break;
    got += n;
  }
  ::close(fd);
  bytes.resize(static_cast<size_t>(got));
  return got;
}

}  // namespace

int read_wav_info(const char* path, WavInfo* info) {
  *info = WavInfo{};
  std::vector<unsigned char> bytes;
  if (read_head(path, bytes, kWavInfoScanBytes) < 0) {
    info->problem = std::strerror(errno);
    return -1;
  }
  if (bytes.size() < kRiffHeaderBytes || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    info->problem = "not a RIFF/WAVE file";
    return -1;
  }
  size_t at = kRiffHeaderBytes;
  for (;;) {
    // The order matters: at is known to lie within the bytes before the subtraction, which would
    // wrap otherwise.
    if (at > bytes.size() || kChunkHeaderBytes > bytes.size() - at) {
      info->problem = "no format chunk";
      return -1;
    }
    const uint64_t size = le32(bytes.data() + at + 4);
    const size_t body = at + kChunkHeaderBytes;
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0) {
      // The size the chunk declares and the bytes really read are separate limits; the fields are
      // read only if both cover them.
      if (size < kFormatFieldBytes || kFormatFieldBytes > bytes.size() - body) {
        info->problem = "format chunk too short";
        return -1;
      }
      const unsigned char* f = bytes.data() + body;
      info->format = le16(f);
      info->channels = le16(f + 2);
      info->rate = le32(f + 4);
      info->bits = le16(f + 14);
      if (info->format == kWaveFormatExtensible && size >= kExtensibleBytes && kExtensibleBytes <= bytes.size() - body) {
        info->format = le16(f + 24);  // the sub-format GUID starts with the format code
      }
      info->is_16bit_pcm = info->format == kWaveFormatPcm && info->bits == 16;
      return 0;
    }
    // Chunks are padded to an even size.
    const uint64_t next = static_cast<uint64_t>(body) + size + (size & 1U);
    // A 5-byte chunk at 12 has its body at 20 and the next chunk at 20 + 5 + 1 = 26. The 64-bit
    // sum cannot wrap, and past this test next is small enough to narrow.
    if (next > bytes.size()) {
      info->problem = "no format chunk";
      return -1;
    }
    at = static_cast<size_t>(next);
  }
}

std::string describe_format(const WavInfo& info) {
  char text[64];
  if (info.format == kWaveFormatPcm) {
    std::snprintf(text, sizeof text, "%u-bit PCM", static_cast<unsigned>(info.bits));
  } else if (info.format == kWaveFormatFloat) {
    std::snprintf(text, sizeof text, "%u-bit float", static_cast<unsigned>(info.bits));
  } else {
    std::snprintf(text, sizeof text, "format 0x%04X (%u bits)", static_cast<unsigned>(info.format),
                  static_cast<unsigned>(info.bits));
  }
  return text;
}

bool has_wav_magic(const char* path) {
  std::vector<unsigned char> bytes;
  // A file shorter than the header yields fewer bytes and so false, the same as one that cannot be
  // read.
  if (read_head(path, bytes, static_cast<int64_t>(kRiffHeaderBytes)) < 0) return false;
  return bytes.size() == kRiffHeaderBytes && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
         std::memcmp(bytes.data() + 8, "WAVE", 4) == 0;
}

}  // namespace drumrender
