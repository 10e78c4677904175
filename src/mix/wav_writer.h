// WAV writer: writes the output file, a canonical 44-byte-header PCM WAV file
// (mono, 16-bit, 44,100 Hz) followed by the first output_length slots of the mix.
//
// An existing file is replaced only by a complete new one: when the path is a
// regular file or does not exist yet, the bytes go to a new file in the same
// directory, which is put in place after the last write and a good close; on any
// failure the new file goes and the old file stays as it was. The new file is an
// unnamed one (O_TMPFILE) where the filesystem has them, so a run killed while it
// writes leaves nothing; once complete it is linked under the path when no file was
// there, else under a temporary name that is renamed over the path. Where there are
// no unnamed files (or the finished one cannot be linked) it is a named temporary
// file, ".drumrender-XXXXXX.tmp", which a killed run leaves behind. The new file
// keeps the replaced file's permission bits (and its owner and group, where this
// user may set them); a file of its own gets mode 0666 less the umask. A file this
// user may not open for writing is not replaced: write_wav_header fails, as an
// open-and-truncate would. A symlink to a regular file replaces the file it points
// to. A path that is not a regular file (/dev/null, /dev/full, a FIFO), and a
// directory in which no new file can be made, are written in place, as an
// open-and-truncate would; so is a file that the directory does not let us replace
// (a sticky /tmp), after the rename is refused, and it is truncated first.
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

// Whether the new file may be an unnamed one (true at start); false makes it the
// named temporary file, as on a filesystem without unnamed files (for tests).
void set_unnamed_temp_allowed(bool allowed);

// Opens the output file for path (a new file beside it, or the path itself), keeps
// its descriptor in current_fd and prepares the header for the current
// output_length. Returns 0 when the file was opened, -1 (errno set) when it was
// not, also when the path is a file this user may not write.
int write_wav_header(const char* path);

// Writes the prepared header and mix slots 0 .. output_length - 1 to the file
// write_wav_header opened (current_fd), closes it (current_fd is -1 again) and puts
// the file in place. Returns 0 when every write, the close, the link and the rename
// succeeded, -1 otherwise, also when no file is open (the new file is then gone and
// an old file untouched).
int write_samples();

// Writes a file of any content at path through the same open, temporary file and
// rename as the output file: fill(fd, context) writes the bytes (0, or -1 on a
// failed write); it runs a second time, on the path itself, when the finished file
// cannot be renamed into place. size_hint (bytes; 0 when unknown) reserves its
// blocks. Returns 0 when the file is in place, -1 when it could not be opened (the
// old file then untouched) or written (the old file kept as it was).
int write_file_through(const char* path, int64_t size_hint, int (*fill)(int fd, void* context), void* context);

}  // namespace drumrender
