// Test fixtures for the sample loader and playback: WAV bytes built piece by
// piece, and a test that runs inside a scratch directory of its own (the loader
// opens names relative to the current directory).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/run.h"

namespace drumtest {

// The lowest width bytes of v, least significant byte first.
inline std::string le(uint32_t v, int width) {
  std::string s;
  for (int b = 0; b < width; ++b) s.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
  return s;
}

inline std::string values_bytes(const std::vector<int16_t>& values) {
  std::string s;
  for (int16_t v : values) s += le(static_cast<uint16_t>(v), 2);
  return s;
}

// A chunk: tag, size of content, content.
inline std::string chunk(const std::string& tag, const std::string& content) {
  return tag + le(static_cast<uint32_t>(content.size()), 4) + content;
}

// A "fmt " chunk: the 16 bytes of fields, then `extension` (its size counted).
inline std::string fmt_chunk(uint32_t channels = 1, uint32_t rate = 44100, uint32_t bits = 16,
                             const std::string& extension = "") {
  const uint32_t frame = channels * bits / 8;  // unsigned: odd headers may wrap, as they would in a file
  return chunk("fmt ", le(1, 2) + le(channels, 2) + le(rate, 4) + le(rate * frame, 4) + le(frame, 2) +
                           le(bits, 2) + extension);
}

// "RIFF", size, "WAVE", the chunks before the data, then a "data" chunk whose
// size field says data_size and whose bytes are payload (they need not agree).
inline std::string wav_file(const std::string& before_data, uint32_t data_size, const std::string& payload) {
  const std::string body = "WAVE" + before_data + "data" + le(data_size, 4) + payload;
  return "RIFF" + le(static_cast<uint32_t>(body.size()), 4) + body;
}

inline std::string wav_of(const std::vector<int16_t>& values) {
  const std::string payload = values_bytes(values);
  return wav_file(fmt_chunk(), static_cast<uint32_t>(payload.size()), payload);
}

// The tag log of a file in the canonical layout.
inline const std::string kTagLog =
    "[c,RIFF,4]:RIFF,0\n[c,WAVE,4]:WAVE,0\n[c,fmt ,4]:fmt ,0\n[c,data,4]:data,0\n";
inline const std::string kHeadLog = "[c,RIFF,4]:RIFF,0\n[c,WAVE,4]:WAVE,0\n[c,fmt ,4]:fmt ,0\n";

// The descriptor the next open would get: it stays the same when a load closes its file.
inline int lowest_free_fd() {
  const int fd = ::open("/dev/null", O_RDONLY);
  ::close(fd);
  return fd;
}

// Runs each test in a fresh directory with the process state reset.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drumrender::reset_process_state();
    char pattern[] = "/tmp/drumrender-samples-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_dir_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    drumrender::reset_process_state();
    if (!old_dir_.empty()) {
      EXPECT_EQ(chdir(old_dir_.c_str()), 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  static void put(const std::string& name, const std::string& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::string dir_;
  std::string old_dir_;
};

}  // namespace drumtest
