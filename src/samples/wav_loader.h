// WAV sample loader: reads a WAV sample file into a new record of the sample table.
//
// Chunk tags are found by a forward search for their four bytes (logged one line
// per tag, the four bytes found as they are, or escaped when the log is a
// terminal); the channel count and the sample rate are checked with messages that do
// not stop the load; everything else of the header is taken on trust. A file that
// cannot be opened, or that runs out inside its header, gives no record (nullptr).
// Only regular files are read: a FIFO, device, socket or directory is refused with
// "Error: file format error" without reading it (so it can neither block nor stream
// for ever), and every later load of that name is refused at once. A file is read
// up to the size it had when opened and never further, so memory and the values
// held are bounded by that size whatever the header claims. Failing to get memory
// for a sample ends the process with status -3.
//
// The file is read through a buffer of our own (ByteReader), so the tag search
// costs no system call per byte. The file is closed once its data has been read,
// and on every path that gives no record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "samples/sample_table.h"

namespace drumrender {

constexpr int kTagBytes = 4;                        // a chunk tag: four characters
constexpr int32_t kReadBufferBytes = 64 * 1024;     // the loader's read buffer
constexpr int64_t kGrowFirstBytes = 64 * 1024;      // first data block when the size is unknown

// A descriptor, the bytes read from it but not yet handed out, and how much of it
// may be read at all.
struct ByteReader {
  int fd;
  int32_t begin;     // next byte of buffer to hand out
  int32_t end;       // one past the last buffered byte
  int64_t consumed;  // bytes handed out since attach: the file position we stand at
  int64_t fetched;   // bytes read from fd since attach
  int64_t limit;     // bytes that may be read from fd since attach; fetched never passes it
  unsigned char buffer[kReadBufferBytes];
};

// Points reader at fd with nothing buffered and nothing consumed; no more than
// limit bytes will ever be read from fd.
void reader_attach(ByteReader& reader, int fd, int64_t limit);

// Reads up to size bytes into out, looping until size, the limit or end of file
// (or a read error); returns the number of bytes delivered.
int64_t reader_read(ByteReader& reader, void* out, int64_t size);

// Reads a tag window, logs it, and searches forward for the first place where the
// four bytes of tag stand in a row (tag_length must be kTagBytes); 0 when found
// (reader just behind it), -1 when the file ran out (message printed).
int expect_tag(ByteReader& reader, const char* tag, int tag_length);

// Loads the file `name` from the current directory and registers it; the new
// record, or nullptr when the file cannot be opened or ends too early.
SampleRecord* load_wav_sample(const char* name);

}  // namespace drumrender
