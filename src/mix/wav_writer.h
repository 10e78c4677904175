// WAV writer: writes the output file, a canonical 44-byte-header PCM WAV file
// (mono, 16-bit, 44,100 Hz) followed by the first output_length slots of the mix.
//
// The file is created or truncated with mode 0666 less the umask. Every write is
// checked: an open that fails returns -1 from write_wav_header; any write or close
// that fails (disk full, /dev/full) makes write_samples return -1, so the caller
// can say the file is incomplete rather than report success.
#pragma once

#include <cstddef>
#include <cstdint>

namespace drumrender {

constexpr int kWavHeaderBytes = 44;

// Stores the lowest `width` (2 or 4) bytes of value at dst, least significant first.
void write_le(uint8_t* dst, uint32_t value, int width);

// Fills dst[0 .. 43] with the WAV header for `length` mono 16-bit samples at 44.1 kHz.
void encode_wav_header(uint8_t* dst, int32_t length);

// Writes all n bytes (retrying short writes and interrupts); 0, or -1 on a failed write.
int write_all(int fd, const void* data, size_t n);

// Writes values[0 .. count - 1] as 16-bit little-endian bytes in large blocks;
// 0, or -1 on a failed write.
int write_values(int fd, const int16_t* values, int32_t count);

// Creates or truncates path, keeps its descriptor in current_fd and writes the header
// for the current output_length. Returns 0 when the file was opened, -1 when it was not.
// A failed header write is remembered and reported by write_samples.
int write_wav_header(const char* path);

// Writes mix slots 0 .. output_length - 1 to fd and closes it. Returns 0 when the
// header, every sample and the close succeeded, -1 otherwise.
int write_samples(int fd);

}  // namespace drumrender
