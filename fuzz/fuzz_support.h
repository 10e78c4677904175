// What the fuzz targets share: a private working directory, the engine's log sent
// nowhere, input bytes turned into a descriptor, and property checks that abort
// (libFuzzer then reports the input as a finding).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/console.h"
#include "mix/mix.h"
#include "mix/wav_writer.h"
#include "samples/sample_table.h"

namespace drumfuzz {

// Ends the run as a finding when a property does not hold.
inline void check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

// Makes a fresh directory under the temporary directory the working directory (the
// engine reads its samples and writes its output there), removed at exit, and sends
// the engine's log to /dev/null.
inline void enter_private_dir() {
  static std::string dir;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/drumrender-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) std::abort();
  dir = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) std::abort();
  drumrender::set_console(sink);
}

// The number of open descriptors of this process.
inline int open_descriptors() {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) std::abort();
  int count = 0;
  while (readdir(fds) != nullptr) ++count;
  closedir(fds);
  return count;
}

// A descriptor reading exactly the given bytes, from the start.
inline int descriptor_of(const uint8_t* data, size_t size) {
  const int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return fd;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void write_file(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  check(out.good(), "scratch file written");
}

inline std::set<std::string> names_in_working_dir() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(".")) names.insert(entry.path().filename());
  return names;
}

// Every loaded record holds at most the values its header claims, and no more than
// file_bytes (the size of its file, when known, else a negative number) allows
// behind the 44 bytes that come before any data.
inline void check_sample_records(int64_t file_bytes) {
  for (int32_t id = 0; id < drumrender::sample_count; ++id) {
    const drumrender::SampleRecord* record = drumrender::sample_table[id];
    check(record != nullptr && record->id == id, "every registered slot holds its record");
    check(record->stored >= 0 && record->stored <= record->length, "no more values than the header claims");
    if (file_bytes >= 0) {
      check(int64_t{record->stored} * 2 <= file_bytes - 44, "no more values than the file holds");
    }
  }
}

// Writes the output file "out.wav" as the program does after its score, and checks
// it is complete, of the length the mix asks for, with no temporary file left.
inline void check_output_written(std::set<std::string> names_before) {
  names_before.insert("out.wav");
  check(drumrender::write_wav_header("out.wav") == 0, "output opened");
  check(drumrender::write_samples() == 0, "output written");
  const std::string bytes = read_file("out.wav");
  check(bytes.size() == 44 + 2 * static_cast<size_t>(drumrender::output_length), "output has its length");
  uint8_t header[drumrender::kWavHeaderBytes];
  drumrender::encode_wav_header(header, drumrender::output_length);
  check(std::memcmp(bytes.data(), header, sizeof header) == 0, "output header");
  for (int32_t i = 0; i < drumrender::output_length; ++i) {
    const auto lo = static_cast<uint8_t>(bytes[44 + 2 * static_cast<size_t>(i)]);
    const auto hi = static_cast<uint8_t>(bytes[45 + 2 * static_cast<size_t>(i)]);
    check(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))) == drumrender::mix_buffer[i], "output samples");
  }
  check(names_in_working_dir() == names_before, "no temporary file left");
}

}  // namespace drumfuzz
