#include "samples/wav_loader.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/console_capture.h"
#include "mix/mix.h"
#include "samples/sample_table.h"
#include "samples/wav_fixture.h"

namespace drumtest {
namespace {

using drumrender::load_wav_sample;
using drumrender::SampleRecord;

// The block of the table's only record holds no more than the file could deliver
// (plus the allocator's slack), in the spare room or on the heap.
void expect_memory_within(const SampleRecord* record, size_t file_bytes) {
  if (drumrender::in_spare(record)) {
    EXPECT_LE(drumrender::spare_taken(), sizeof(SampleRecord) + file_bytes);
  } else {
    EXPECT_LE(malloc_usable_size(const_cast<SampleRecord*>(record)), sizeof(SampleRecord) + file_bytes + 64);
  }
}

std::vector<int16_t> stored_values(const SampleRecord* record) {
  return std::vector<int16_t>(record->data, record->data + record->stored);
}

std::vector<int16_t> ramp(int n) {
  std::vector<int16_t> v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<int16_t>(i * 7 - 30000));
  return v;
}

struct LoadCase {
  const char* rule;
  std::string file;
  std::string log;               // everything printed, byte for byte
  int32_t channels;
  int32_t samplerate;
  int32_t length;
  std::vector<int16_t> values;   // the values held (stored)
};

using WavLoaderTest = ScratchDirTest;

TEST_F(WavLoaderTest, LoadsWhatTheFileHolds) {
  const std::string not_all = "Error: not all data could be read of kick.wav\n";
  // Places the real "data" tag across the end of the first buffer load.
  const std::string junk(static_cast<size_t>(drumrender::kReadBufferBytes) - 2 - 44, 'x');
  const std::vector<int16_t> long_values = ramp(70000);
  const LoadCase cases[] = {
      {"canonical layout", wav_of({0, -3, 12}), kTagLog, 1, 44100, 3, {0, -3, 12}},
      {"LIST chunk before data", wav_file(fmt_chunk() + chunk("LIST", "INFOsoftware"), 4, values_bytes({5, 6})),
       kHeadLog + "[c,data,4]:LIST,-24\n", 1, 44100, 2, {5, 6}},
      {"LIST text holding data ends the search there",
       wav_file(fmt_chunk() + chunk("LIST", "xxdata" + le(4, 4) + values_bytes({7, 8})), 2, values_bytes({99})),
       kHeadLog + "[c,data,4]:LIST,-24\n", 1, 44100, 2, {7, 8}},
      {"18-byte format chunk", wav_file(fmt_chunk(1, 44100, 16, le(0, 2)), 2, values_bytes({-1})),
       kHeadLog + std::string("[c,data,4]:\0\0da,-100\n", 21), 1, 44100, 1, {-1}},
      {"chunk between WAVE and fmt", wav_file(chunk("JUNK", "abcd") + fmt_chunk(), 2, values_bytes({4})),
       "[c,RIFF,4]:RIFF,0\n[c,WAVE,4]:WAVE,0\n[c,fmt ,4]:JUNK,-28\n[c,data,4]:data,0\n", 1, 44100, 1, {4}},
      {"stereo at 48 kHz", wav_file(fmt_chunk(2, 48000), 8, values_bytes({1, -1, 2, -2})),
       kHeadLog + "Error: number of channels must be one.\nError: Sample rate should be 44100 Hz\n" +
           "[c,data,4]:data,0\n",
       2, 48000, 4, {1, -1, 2, -2}},
      {"channels sign-extended", wav_file(fmt_chunk(0xFFFF), 0, ""),
       kHeadLog + "Error: number of channels must be one.\n[c,data,4]:data,0\n", -1, 44100, 0, {}},
      {"24-bit data read as 16-bit values", wav_file(fmt_chunk(1, 44100, 24), 6, values_bytes({1, 2, 3})), kTagLog,
       1, 44100, 3, {1, 2, 3}},
      {"odd data size", wav_file(fmt_chunk(), 5, values_bytes({10, -10}) + "\x7f"), kTagLog, 1, 44100, 2, {10, -10}},
      {"zero data size", wav_file(fmt_chunk(), 0, ""), kTagLog, 1, 44100, 0, {}},
      {"data ends early", wav_file(fmt_chunk(), 8, values_bytes({5, 6})), kTagLog + not_all, 1, 44100, 4, {5, 6}},
      {"data ends inside a value", wav_file(fmt_chunk(), 8, values_bytes({5}) + "\x01"), kTagLog + not_all, 1, 44100,
       4, {5}},
      {"header claims two gigabytes", wav_file(fmt_chunk(), 0x7FFFFFFF, values_bytes({5, 6})), kTagLog + not_all, 1,
       44100, 0x3FFFFFFF, {5, 6}},
      {"bytes after the data are left alone", wav_file(fmt_chunk(), 2, values_bytes({3, 4, 5})), kTagLog, 1, 44100, 1,
       {3}},
      {"search across the read buffer, data longer than it",
       wav_file(fmt_chunk() + chunk("JUNK", junk), 140000, values_bytes(long_values)),
       kHeadLog + "[c,data,4]:JUNK,-26\n", 1, 44100, 70000, long_values},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.rule);
    drumrender::reset_process_state();
    put("kick.wav", c.file);
    const int free_fd = lowest_free_fd();
    ConsoleCapture console;
    SampleRecord* record = load_wav_sample("kick.wav");
    EXPECT_EQ(console.text(), c.log);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(drumrender::sample_count, 1);
    EXPECT_EQ(drumrender::sample_table[0], record);
    EXPECT_EQ(record->id, 0);
    EXPECT_EQ(std::string(record->name, sizeof record->name), std::string("kick.wav") + std::string(24, '\0'));
    EXPECT_EQ(record->channels, c.channels);
    EXPECT_EQ(record->samplerate, c.samplerate);
    EXPECT_EQ(record->length, c.length);
    EXPECT_TRUE(stored_values(record) == c.values);
    EXPECT_EQ(drumrender::sample_value(record, record->stored), 0);
    expect_memory_within(record, c.file.size());
    EXPECT_EQ(drumrender::current_fd, -1);
    EXPECT_EQ(lowest_free_fd(), free_fd);  // the file was closed
  }
}

// Records fill the mix region's spare room in load order, each behind the last; one
// that does not fit what is left (a sample longer than the mix buffer may still fit)
// comes from the heap, and later small ones still take the room that is left. After
// a reset the room is taken again from its start, with the new files' values.
TEST_F(WavLoaderTest, RecordsFillTheSpareRoomThenTheHeap) {
  using drumrender::kMixSpareBytes;
  using drumrender::kMixSlots;
  const auto longer_than_buffer = static_cast<int>(kMixSlots + 1000);                  // fits the room alone
  const auto longer_than_room = static_cast<int>(kMixSpareBytes / 2);                  // never fits
  const auto rest = static_cast<int>((kMixSpareBytes - 2 * longer_than_buffer) / 2 - 256);  // fits what is left
  struct Load {
    const char* name;
    std::vector<int16_t> values;
    bool in_spare;
  };
  auto pattern = [](int n, int seed) {
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<int16_t>(i * seed + seed);
    return v;
  };
  for (const int round : {1, 2}) {
    SCOPED_TRACE(round);
    drumrender::reset_process_state();
    const std::vector<Load> loads = {
        {"kick.wav", {}, true},                                  // zero values: the record alone
        {"sd.wav", pattern(3, round), true},                     // an odd count of bytes after it
        {"ride.wav", pattern(longer_than_buffer, 7 + round), true},
        {"crash.wav", pattern(longer_than_room, 11 + round), false},
        {"chh.wav", pattern(rest, 13 + round), true},
        {"ohh.wav", pattern(rest, 17 + round), false},           // the room is used up
    };
    ConsoleCapture console;
    std::vector<SampleRecord*> records;
    for (const Load& load : loads) {
      put(load.name, wav_of(load.values));
      records.push_back(load_wav_sample(load.name));
      ASSERT_NE(records.back(), nullptr) << load.name;
    }
    for (size_t i = 0; i < loads.size(); ++i) {
      SCOPED_TRACE(loads[i].name);
      EXPECT_EQ(drumrender::in_spare(records[i]), loads[i].in_spare);
      EXPECT_EQ(std::string(records[i]->name), loads[i].name);
      EXPECT_EQ(records[i]->id, static_cast<int32_t>(i));
      EXPECT_TRUE(stored_values(records[i]) == loads[i].values);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(records[i]) % 16, 0U);
    }
    EXPECT_LE(drumrender::spare_taken(), kMixSpareBytes);
  }
}

struct RefusedCase {
  const char* rule;
  std::string file;  // written as kick.wav unless absent
  enum { kFile, kAbsent, kDirectory } kind;
  std::string log;
};

TEST_F(WavLoaderTest, FilesThatRunOutGiveNoRecord) {
  const std::string error = "Error: file format error\n";
  const std::string canonical = wav_of({1, 2, 3});
  const std::string stereo = wav_file(fmt_chunk(2, 44100), 2, values_bytes({1}));
  const RefusedCase cases[] = {
      {"missing file", "", RefusedCase::kAbsent, ""},
      {"a directory", "", RefusedCase::kDirectory, error},
      {"empty file", "", RefusedCase::kFile, error},
      {"ends inside the first tag", "RI", RefusedCase::kFile, error},
      {"ends inside the RIFF size", "RIFF\x24", RefusedCase::kFile, "[c,RIFF,4]:RIFF,0\n" + error},
      {"ends inside a later tag", canonical.substr(0, 10), RefusedCase::kFile, "[c,RIFF,4]:RIFF,0\n" + error},
      {"ends inside the sample rate", stereo.substr(0, 26), RefusedCase::kFile,
       kHeadLog + "Error: number of channels must be one.\n" + error},
      {"ends inside bits per sample", canonical.substr(0, 35), RefusedCase::kFile, kHeadLog + error},
      {"ends inside the data size", canonical.substr(0, 42), RefusedCase::kFile, kTagLog + error},
      {"no RIFF tag", "hello, no wave here", RefusedCase::kFile, "[c,RIFF,4]:hell,22\n" + error},
      {"no data tag", canonical.substr(0, 36) + "LIST" + le(4, 4) + "abcd", RefusedCase::kFile,
       kHeadLog + "[c,data,4]:LIST,-24\n" + error},
      {"negative data size", wav_file(fmt_chunk(), 0xFFFFFFFE, values_bytes({1})), RefusedCase::kFile,
       kTagLog + error},
      {"data size of -2^31", wav_file(fmt_chunk(), 0x80000000, ""), RefusedCase::kFile, kTagLog + error},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.rule);
    drumrender::reset_process_state();
    std::filesystem::remove_all("kick.wav");
    if (c.kind == RefusedCase::kFile) put("kick.wav", c.file);
    if (c.kind == RefusedCase::kDirectory) {
      ASSERT_EQ(mkdir("kick.wav", 0777), 0);
    }
    const int free_fd = lowest_free_fd();
    ConsoleCapture console;
    EXPECT_EQ(load_wav_sample("kick.wav"), nullptr);
    EXPECT_EQ(console.text(), c.log);
    EXPECT_EQ(drumrender::sample_count, 0);
    EXPECT_EQ(drumrender::sample_table[0], nullptr);
    EXPECT_EQ(drumrender::current_fd, -1);
    EXPECT_EQ(lowest_free_fd(), free_fd);
  }
}

TEST_F(WavLoaderTest, NamesMustLeaveRoomForTheTerminator) {
  const std::string longest(31, 'k');
  const std::string too_long(32, 'k');
  put(longest, wav_of({1}));
  put(too_long, wav_of({1}));
  ConsoleCapture console;
  EXPECT_EQ(load_wav_sample(too_long.c_str()), nullptr);
  EXPECT_EQ(console.text(), "");
  SampleRecord* record = load_wav_sample(longest.c_str());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::string(record->name), longest);
  EXPECT_EQ(drumrender::find_sample(longest.c_str()), record);
}

// Anything but a regular file may block on open (a FIFO without a writer) or stream
// for ever (/dev/zero): it is refused before a byte is read, and stays refused.
TEST_F(WavLoaderTest, OnlyRegularFilesAreReadAndOthersStayRefused) {
  const std::string error = "Error: file format error\n";
  struct Case {
    const char* rule;
    void (*make)();
  };
  const Case cases[] = {
      {"a FIFO without a writer", [] { ASSERT_EQ(mkfifo("kick.wav", 0600), 0); }},
      {"a symlink to /dev/zero", [] { ASSERT_EQ(symlink("/dev/zero", "kick.wav"), 0); }},
      {"a symlink to /dev/null", [] { ASSERT_EQ(symlink("/dev/null", "kick.wav"), 0); }},
      {"a directory", [] { ASSERT_EQ(mkdir("kick.wav", 0700), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    drumrender::reset_process_state();
    std::filesystem::remove_all("kick.wav");
    c.make();
    const int free_fd = lowest_free_fd();
    ConsoleCapture console;
    EXPECT_EQ(load_wav_sample("kick.wav"), nullptr);
    EXPECT_EQ(console.text(), error);
    // A good file in its place is not looked at again during this run.
    std::filesystem::remove_all("kick.wav");
    put("kick.wav", wav_of({1, 2}));
    EXPECT_EQ(load_wav_sample("kick.wav"), nullptr);
    EXPECT_EQ(console.text(), error + error);
    EXPECT_EQ(drumrender::sample_count, 0);
    EXPECT_EQ(drumrender::current_fd, -1);
    EXPECT_EQ(lowest_free_fd(), free_fd);
    // Other names, and a fresh run, are not affected.
    put("sd.wav", wav_of({3}));
    EXPECT_NE(load_wav_sample("sd.wav"), nullptr);
    drumrender::reset_process_state();
    EXPECT_NE(load_wav_sample("kick.wav"), nullptr);
  }
}

// The reader stops at its limit (the file's size when it was opened), however much
// more the file holds or a caller asks for.
TEST_F(WavLoaderTest, ReaderNeverReadsPastItsLimit) {
  const std::string bytes = "RIFF" + std::string(200000, 'x') + "data";
  put("big.bin", bytes);
  const int fd = ::open("big.bin", O_RDONLY);
  ASSERT_GE(fd, 0);
  static drumrender::ByteReader reader;
  struct Case {
    int64_t limit;
    int64_t ask;
    int64_t want;
  };
  const Case cases[] = {{0, 10, 0}, {3, 10, 3}, {100, 100000, 100}, {150000, 200008, 150000},
                        {static_cast<int64_t>(bytes.size()), 1 << 20, static_cast<int64_t>(bytes.size())}};
  std::vector<unsigned char> out(1 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    drumrender::reader_attach(reader, fd, c.limit);
    EXPECT_EQ(drumrender::reader_read(reader, out.data(), c.ask), c.want);
    EXPECT_EQ(drumrender::reader_read(reader, out.data(), 1), 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), c.want);  // nothing fetched beyond the limit
  }
  // A tag beyond the limit is not found.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  drumrender::reader_attach(reader, fd, static_cast<int64_t>(bytes.size()) - 1);
  ConsoleCapture console;
  EXPECT_EQ(drumrender::expect_tag(reader, "data", 4), -1);
  EXPECT_EQ(console.text(), "[c,data,4]:RIFF,-18\nError: file format error\n");
  ::close(fd);
}

// Where a search starting at the window's second byte finds tag in bytes (the tag
// window being bytes[0 .. 3]): the position just behind the tag, or -1.
int64_t reference_search(const std::string& bytes, const std::string& tag) {
  for (size_t at = 1; at + 4 <= bytes.size(); ++at) {
    if (bytes.compare(at, 4, tag) == 0) return static_cast<int64_t>(at + 4);
  }
  return -1;
}

// The tag search finds the first place a byte-by-byte slide would, wherever the tag
// falls against the read buffer's refills and whatever near-misses come before it.
TEST_F(WavLoaderTest, TagSearchFindsTheFirstMatchAcrossRefills) {
  const int64_t block = drumrender::kReadBufferBytes;
  struct Case {
    const char* rule;
    std::string bytes;  // from the tag window on
  };
  std::vector<Case> cases = {
      {"match starting at the window's second byte", "xdat" "a----"},
      {"match starting at the window's last byte", "xxxd" "ata--"},
      {"near misses then a match", "LIST" "dat-ata-daa-data-data"},
      {"no match", "LIST" + std::string(1000, 'd') + "dat"},
      {"a match ending the file", "abcd" "data"},
  };
  // The window at offset 0, the tag placed so that it straddles a refill by k bytes.
  for (int64_t refill : {block, 3 * block}) {
    for (int64_t k = -5; k <= 2; ++k) {
      std::string bytes = "LIST" + std::string(static_cast<size_t>(refill - 4 - 4 + k), 'd');
      bytes += "dat" "-" "data" + le(2, 4) + "zz" "data";
      cases.push_back({"straddling a refill", bytes});
    }
  }
  // A zero-filled chunk (no candidates at all) with the tag two refills on, and
  // runs of near misses around the count after which the search is left to memmem.
  cases.push_back({"zeros, then the tag", "LIST" + std::string(static_cast<size_t>(2 * block + 9), '\0') + "data"});
  for (int misses : {62, 63, 64, 65, 66, 200}) {
    std::string near;
    for (int i = 0; i < misses; ++i) near += (i % 2 == 0) ? "dat-" : "d---";
    cases.push_back({"near misses before the tag", "LIST" + near + "data" + "data"});
  }
  // The tag's last bytes alone in a final refill of one and two bytes.
  cases.push_back({"last refill of one byte", "LIST" + std::string(static_cast<size_t>(block - 7), 'q') + "data"});
  cases.push_back({"last refill of two bytes", "LIST" + std::string(static_cast<size_t>(block - 6), 'q') + "data"});
  static drumrender::ByteReader reader;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " size " + std::to_string(c.bytes.size()));
    put("tags.bin", c.bytes);
    const int fd = ::open("tags.bin", O_RDONLY);
    ASSERT_GE(fd, 0);
    drumrender::reader_attach(reader, fd, static_cast<int64_t>(c.bytes.size()));
    ConsoleCapture console;
    const int64_t want = reference_search(c.bytes, "data");
    const int result = drumrender::expect_tag(reader, "data", 4);
    EXPECT_EQ(result, want < 0 ? -1 : 0);
    const std::string line = "[c,data,4]:" + c.bytes.substr(0, 4) + ",";
    EXPECT_EQ(console.text().substr(0, line.size()), line);
    EXPECT_EQ(console.text().find("Error: file format error\n") != std::string::npos, want < 0);
    if (want >= 0) {
      EXPECT_EQ(reader.consumed, want);
      // The reader goes on with the byte right behind the tag.
      unsigned char next = 0;
      const int64_t got = drumrender::reader_read(reader, &next, 1);
      EXPECT_EQ(got, want < static_cast<int64_t>(c.bytes.size()) ? 1 : 0);
      if (got == 1) {
        EXPECT_EQ(next, static_cast<unsigned char>(c.bytes[static_cast<size_t>(want)]));
      }
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace drumtest
