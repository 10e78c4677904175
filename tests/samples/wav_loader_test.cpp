#include "samples/wav_loader.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/console_capture.h"
#include "mix/mix.h"
#include "samples/sample_table.h"
#include "samples/wav_fixture.h"

namespace drumtest {
namespace {

using drumrender::load_wav_sample;
using drumrender::SampleRecord;

// A record's block holds no more than the file could deliver (plus the allocator's slack).
void expect_memory_within(const SampleRecord* record, size_t file_bytes) {
  EXPECT_LE(malloc_usable_size(const_cast<SampleRecord*>(record)), sizeof(SampleRecord) + file_bytes + 64);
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

// A pipe does not tell its size: memory grows with the data that arrives and no
// further, however much the header claims.
TEST_F(WavLoaderTest, DataFromAPipeGrowsAsItArrives) {
  ASSERT_EQ(mkfifo("kick.wav", 0600), 0);
  const std::vector<int16_t> values = ramp(100000);
  const std::string bytes = wav_file(fmt_chunk(), 0x7FFFFFFF, values_bytes(values));
  std::thread writer([&bytes] {
    const int fd = ::open("kick.wav", O_WRONLY);
    size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  ConsoleCapture console;
  SampleRecord* record = load_wav_sample("kick.wav");
  writer.join();
  EXPECT_EQ(console.text(), kTagLog + "Error: not all data could be read of kick.wav\n");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->length, 0x3FFFFFFF);
  EXPECT_TRUE(stored_values(record) == values);
  expect_memory_within(record, bytes.size());
  EXPECT_EQ(drumrender::current_fd, -1);
}

}  // namespace
}  // namespace drumtest
