#include "samples/wav_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/console.h"
#include "common/exit_status.h"
#include "mix/mix.h"

namespace drumrender {

namespace {

// The largest single read we ask of the system; larger requests loop.
constexpr int64_t kMaxReadBytes = int64_t{1} << 30;

// The loader's reader: its buffer is process-wide storage, taken once.
ByteReader sample_reader;

// One read() that retries when interrupted; 0 at end of file, negative on error.
ssize_t read_some(int fd, unsigned char* out, int64_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, out, static_cast<size_t>(size));
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Bounded string comparison of the window with tag: 0 when equal, else the
// difference of the first differing bytes taken as unsigned.
int compare_window(const unsigned char* window, const char* tag, int length) {
  for (int i = 0; i < length; ++i) {
    const auto want = static_cast<unsigned char>(tag[i]);
    if (window[i] != want) return static_cast<int>(window[i]) - static_cast<int>(want);
    if (want == 0) return 0;
  }
  return 0;
}

// Refills the empty buffer from the file, never past the reader's limit; the bytes
// that arrived (0 at end of file, at the limit or on an error).
int64_t reader_fill(ByteReader& reader) {
  const int64_t room = std::min<int64_t>(kReadBufferBytes, reader.limit - reader.fetched);
  if (room <= 0) return 0;
  const ssize_t got = read_some(reader.fd, reader.buffer, room);
  if (got <= 0) return 0;
  reader.fetched += got;
  reader.begin = 0;
  reader.end = static_cast<int32_t>(got);
  return got;
}

// Hands out n buffered bytes without copying them.
void reader_skip(ByteReader& reader, int32_t n) {
  reader.begin += n;
  reader.consumed += n;
}

// Reads a little-endian field of width (2 or 4) bytes; -1 with a message when the
// file ends inside it.
int read_field(ByteReader& reader, int width, uint32_t& value) {
  unsigned char bytes[4] = {};
  if (reader_read(reader, bytes, width) != width) {
    say("Error: file format error\n");
    return -1;
  }
  value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return 0;
}

void close_sample_file() {
  if (current_fd >= 0) ::close(current_fd);
  current_fd = -1;
}

SampleRecord* fail_load() {
  close_sample_file();
  return nullptr;
}

[[noreturn]] void out_of_memory() { exit_out_of_memory(); }

// The values' bytes, directly behind the record in its one block.
unsigned char* data_bytes(SampleRecord* record) {
  return static_cast<unsigned char*>(static_cast<void*>(record)) + sizeof(SampleRecord);
}

// (Re)allocates the one block of a record with room for data_bytes behind it.
SampleRecord* resize_record(SampleRecord* record, int64_t data_size) {
  const auto limit = static_cast<uint64_t>(SIZE_MAX - sizeof(SampleRecord));
  if (data_size < 0 || static_cast<uint64_t>(data_size) > limit) out_of_memory();
  void* block = std::realloc(record, sizeof(SampleRecord) + static_cast<size_t>(data_size));
  if (block == nullptr) out_of_memory();
  return static_cast<SampleRecord*>(block);
}

// A new record block with room for data_size bytes behind the record: in the mix
// region's spare room while it lasts (its pages come with the buffer's), else
// from the heap.
SampleRecord* new_record(int64_t data_size) {
  if (data_size >= 0 && static_cast<uint64_t>(data_size) <= kMixSpareBytes) {
    if (void* block = take_spare(sizeof(SampleRecord) + static_cast<size_t>(data_size))) {
      return static_cast<SampleRecord*>(block);
    }
  }
  return resize_record(nullptr, data_size);
}

// Reads up to chunk_size data bytes into a new record block; `got` is how many
// arrived. Memory follows what the file can deliver, not what the header claims:
// no more than is left of the file below the reader's limit.
SampleRecord* read_data(ByteReader& reader, int64_t chunk_size, int64_t& got) {
  const int64_t left = std::max<int64_t>(0, reader.limit - reader.consumed);
  const int64_t size = std::min(chunk_size, left);
  SampleRecord* record = new_record(size);
  got = reader_read(reader, data_bytes(record), size);
  return record;
}

// The file holds little-endian values; turn them into host order in place.
void values_to_host_order(int16_t* values, int32_t count) {
  if constexpr (std::endian::native != std::endian::little) {
    for (int32_t i = 0; i < count; ++i) {
      const auto v = static_cast<uint16_t>(values[i]);
      values[i] = static_cast<int16_t>(static_cast<uint16_t>((v >> 8) | (v << 8)));
    }
  }
}

}  // namespace

void reader_attach(ByteReader& reader, int fd, int64_t limit) {
  reader.fd = fd;
  reader.begin = 0;
  reader.end = 0;
  reader.consumed = 0;
  reader.fetched = 0;
  reader.limit = std::max<int64_t>(0, limit);
}

int64_t reader_read(ByteReader& reader, void* out, int64_t size) {
  auto* dst = static_cast<unsigned char*>(out);
  int64_t done = 0;
  while (done < size) {
    if (reader.begin < reader.end) {
      const int64_t take = std::min<int64_t>(size - done, reader.end - reader.begin);
      std::memcpy(dst + done, reader.buffer + reader.begin, static_cast<size_t>(take));
      reader.begin += static_cast<int32_t>(take);
      done += take;
      continue;
    }
    const int64_t want = size - done;
    if (want >= kReadBufferBytes) {
      // A large read goes straight into the caller's memory, not through the buffer.
      const int64_t room = std::min({want, kMaxReadBytes, reader.limit - reader.fetched});
      if (room <= 0) break;
      const ssize_t got = read_some(reader.fd, dst + done, room);
      if (got <= 0) break;
      reader.fetched += got;
      done += got;
    } else if (reader_fill(reader) == 0) {
      break;
    }
  }
  reader.consumed += done;
  return done;
}

namespace {

// Candidates a search takes through memchr before it leaves the rest to memmem.
constexpr int kTagCandidates = 64;

// The first place of the kTagBytes-byte tag in bytes[0, n), or nullptr. memchr
// finds the places of the tag's first byte at memory speed (a chunk of zeros or of
// text before "data" holds few); a buffer crowded with that byte is left to
// memmem, whose worst case stays linear. Both find the first match.
const unsigned char* find_tag(const unsigned char* bytes, size_t n, const char* tag) {
  const unsigned char* p = bytes;
  const unsigned char* const end = bytes + n;
  for (int candidates = 0; end - p >= kTagBytes; ++candidates) {
    if (candidates == kTagCandidates) {
      return static_cast<const unsigned char*>(memmem(p, static_cast<size_t>(end - p), tag, kTagBytes));
    }
    p = static_cast<const unsigned char*>(std::memchr(p, tag[0], static_cast<size_t>(end - p) - (kTagBytes - 1)));
    if (p == nullptr) return nullptr;
    if (std::memcmp(p, tag, kTagBytes) == 0) return p;
    ++p;
  }
  return nullptr;
}

}  // namespace

int expect_tag(ByteReader& reader, const char* tag, int tag_length) {
  if (tag_length != kTagBytes) return -1;
  unsigned char window[kTagBytes] = {};
  if (reader_read(reader, window, kTagBytes) != kTagBytes) {
    say("Error: file format error\n");
    return -1;
  }
  const int result = compare_window(window, tag, kTagBytes);
  say("[c,%s,%d]:%c%c%c%c,%d\n", tag, tag_length, window[0], window[1], window[2], window[3], result);
  if (result == 0) return 0;

  // Sliding the window a byte at a time finds the first place at or after the
  // window's second byte where the tag stands; find_tag over each buffer load finds
  // the same place. A match may begin in the last three bytes seen before the
  // buffer (the tail) and end inside it, so that seam is searched first.
  constexpr int kTail = kTagBytes - 1;
  unsigned char tail[kTail];
  std::memcpy(tail, window + 1, kTail);
  for (;;) {
    if (reader.begin == reader.end && reader_fill(reader) == 0) {
      say("Error: file format error\n");
      return -1;
    }
    const unsigned char* bytes = reader.buffer + reader.begin;
    const int32_t avail = reader.end - reader.begin;
    const int32_t lead = std::min<int32_t>(avail, kTail);
    unsigned char seam[2 * kTail];
    std::memcpy(seam, tail, kTail);
    std::memcpy(seam + kTail, bytes, static_cast<size_t>(lead));
    if (const void* hit = memmem(seam, static_cast<size_t>(kTail + lead), tag, kTagBytes)) {
      // Starts in the tail (a seam holds no whole tag of buffered bytes alone).
      const auto at = static_cast<int32_t>(static_cast<const unsigned char*>(hit) - seam);
      reader_skip(reader, at + kTagBytes - kTail);
      return 0;
    }
    if (const unsigned char* hit = find_tag(bytes, static_cast<size_t>(avail), tag)) {
      const auto at = static_cast<int32_t>(hit - bytes);
      reader_skip(reader, at + kTagBytes);
      return 0;
    }
    // The new tail: the last three bytes of the tail followed by this buffer load.
    std::memcpy(seam + kTail, bytes + avail - lead, static_cast<size_t>(lead));
    std::memcpy(tail, seam + lead, kTail);
    reader_skip(reader, avail);
  }
}

SampleRecord* load_wav_sample(const char* name) {
  // A longer name would not fit `name` with its terminator.
  if (strnlen(name, kSampleNameBytes) >= static_cast<size_t>(kSampleNameBytes)) return nullptr;
  if (is_refused_sample(name)) {
    say("Error: file format error\n");
    return nullptr;
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It changes nothing for
  // the regular files that are read.
  current_fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (current_fd < 0) {
    current_fd = -1;
    return nullptr;
  }
  struct stat st {};
  if (::fstat(current_fd, &st) != 0) {
    say("Error: file format error\n");
    return fail_load();
  }
  if (!S_ISREG(st.st_mode)) {
    // A FIFO, device, socket or directory has no size to stop at: one may block,
    // another streams for ever. It stays refused for the rest of the run.
    say("Error: file format error\n");
    refuse_sample(name);
    return fail_load();
  }
  ByteReader& reader = sample_reader;
  reader_attach(reader, current_fd, static_cast<int64_t>(st.st_size));

  // Every step that finds the file ended ends the load: there is no header left to trust.
  uint32_t ignored = 0;
  uint32_t raw_channels = 0;
  uint32_t raw_rate = 0;
  uint32_t raw_size = 0;
  if (expect_tag(reader, "RIFF", kTagBytes) != 0 || read_field(reader, 4, ignored) != 0 ||
      expect_tag(reader, "WAVE", kTagBytes) != 0 || expect_tag(reader, "fmt ", kTagBytes) != 0 ||
      read_field(reader, 4, ignored) != 0 || read_field(reader, 2, ignored) != 0 ||
      read_field(reader, 2, raw_channels) != 0) {
    return fail_load();
  }
  const int32_t channels = static_cast<int16_t>(static_cast<uint16_t>(raw_channels));
  if (channels != 1) say("Error: number of channels must be one.\n");
  if (read_field(reader, 4, raw_rate) != 0) return fail_load();
  const auto samplerate = static_cast<int32_t>(raw_rate);
  if (samplerate != kSampleRate) say("Error: Sample rate should be 44100 Hz\n");
  if (read_field(reader, 4, ignored) != 0 || read_field(reader, 2, ignored) != 0 ||
      read_field(reader, 2, ignored) != 0 || expect_tag(reader, "data", kTagBytes) != 0 ||
      read_field(reader, 4, raw_size) != 0) {
    return fail_load();
  }
  const auto chunk_size = static_cast<int32_t>(raw_size);
  if (chunk_size < 0) {
    say("Error: file format error\n");
    return fail_load();
  }

  int64_t got = 0;
  SampleRecord* record = read_data(reader, chunk_size, got);
  close_sample_file();
  std::memset(record->name, 0, sizeof record->name);
  std::strncpy(record->name, name, kSampleNameBytes - 1);
  record->id = sample_count;
  record->samplerate = samplerate;
  record->channels = channels;
  record->length = chunk_size / 2;
  record->stored = static_cast<int32_t>(got / 2);
  record->data = reinterpret_cast<int16_t*>(data_bytes(record));
  values_to_host_order(record->data, record->stored);
  if (got != chunk_size) say("Error: not all data could be read of %s\n", name);
  if (register_sample(record) != 0) {
    free_record(record);
    return nullptr;
  }
  return record;
}

}  // namespace drumrender
