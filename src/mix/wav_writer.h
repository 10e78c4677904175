// WAV writer: writes the output file, a canonical 44-byte-header PCM WAV file
// (mono, 16-bit, 44,100 Hz) followed by the first output_length slots of the mix.
//
// An existing file is replaced only by a complete new one: when the path is a
// regular file or does not exist yet, the bytes go to a temporary file in the same
// directory (created with mode 0666 less the umask, also when it replaces a file of
// another mode), which is renamed over the path after the last write and a good
// close; on any failure the temporary file is removed and the old file stays as it
// was. A symlink to a regular file replaces the file it points to. A path that is
// not a regular file (/dev/null, /dev/full, a FIFO), and a directory in which no
// temporary file can be made, are written in place, as an open-and-truncate would.
//
// Every write is checked: an open that fails returns -1 from write_wav_header; any
// write, close or rename that fails (disk full, file size limit, /dev/full) makes
// write_samples return -1, so the caller can say the file is incomplete rather than
// report success. The header and the samples go out in one gathered write.
#pragma once

#include <cstddef>
#include <cstdint>

namespace drumrender {

constexpr int kWavHeaderBytes = 44;
constexpr int kMaxSymlinkHops = 40;  // as the kernel allows when it resolves a path

// Stores the lowest `width` (2 or 4) bytes of value at dst, least significant first.
void write_le(uint8_t* dst, uint32_t value, int width);

// Fills dst[0 .. 43] with the WAV header for `length` mono 16-bit samples at 44.1 kHz.
void encode_wav_header(uint8_t* dst, int32_t length);

// Writes all n bytes (retrying short writes and interrupts); 0, or -1 on a failed write.
int write_all(int fd, const void* data, size_t n);

// Writes values[0 .. count - 1] as 16-bit little-endian bytes in large blocks, the
// first block preceded by the `lead_bytes` bytes at lead; 0, or -1 on a failed write.
int write_values(int fd, const int16_t* values, int32_t count, const uint8_t* lead = nullptr,
                 size_t lead_bytes = 0);

// Opens the output file for path (a temporary file beside it, or the path itself),
// keeps its descriptor in current_fd and prepares the header for the current
// output_length. Returns 0 when the file was opened, -1 when it was not.
int write_wav_header(const char* path);

// Writes the prepared header and mix slots 0 .. output_length - 1 to the file
// write_wav_header opened (current_fd), closes it (current_fd is -1 again) and puts
// the file in place. Returns 0 when every write, the close and the rename
// succeeded, -1 otherwise, also when no file is open (the temporary file is then
// gone and an old file untouched).
int write_samples();

// Writes a file of any content at path through the same open, temporary file and
// rename as the output file: fill(fd, context) writes the bytes (0, or -1 on a
// failed write); it runs a second time, on the path itself, when the finished file
// cannot be renamed into place. size_hint (bytes; 0 when unknown) reserves its
// blocks. Returns 0 when the file is in place, -1 when it could not be opened (the
// old file then untouched) or written (the old file kept as it was).
int write_file_through(const char* path, int64_t size_hint, int (*fill)(int fd, void* context), void* context);

}  // namespace drumrender
