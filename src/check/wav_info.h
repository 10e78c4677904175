// WAV header reader for the checker: finds the format chunk of a sample file by
// walking its chunks (not by the engine's byte search) and reports the format, so
// that a file drumrender would play as noise (24-bit, float, ...) can be named.
//
// Reads at most the first kWavInfoScanBytes of the file. Fails (-1, with `problem`
// set) when the file cannot be read or holds no RIFF/WAVE format chunk.
#pragma once

#include <cstdint>
#include <string>

namespace drumrender {

constexpr int64_t kWavInfoScanBytes = 1 << 20;
constexpr uint16_t kWaveFormatPcm = 1;
constexpr uint16_t kWaveFormatFloat = 3;
constexpr uint16_t kWaveFormatExtensible = 0xFFFE;

struct WavInfo {
  uint16_t format;        // audio format; for an extensible file, that of its sub-format
  uint16_t channels;
  uint32_t rate;
  uint16_t bits;
  bool is_16bit_pcm;      // what drumrender's loader assumes
  std::string problem;    // why the header could not be read
};

// Reads the format chunk of the WAV file at path into info; 0, or -1 (info->problem says why).
int read_wav_info(const char* path, WavInfo* info);

// "24-bit PCM", "32-bit float", "8-bit PCM", "format 0x0002 (4 bits)".
std::string describe_format(const WavInfo& info);

// Whether the first 12 bytes of the file at path are "RIFF" .... "WAVE"; errno set when it cannot be read.
bool has_wav_magic(const char* path);

}  // namespace drumrender
