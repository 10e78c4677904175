/*
 * Runs the built programs as child processes for the end-to-end tests and hands back their exit
 * status and captured output. The drumrender, drumscore and kit helpers all go through run_in,
 * which forks, redirects the standard streams to files, waits, then reads those files back.
 * Folders come from one scratch root, created on first use and shared through g_scratch_root. A
 * child inherits the environment, so variables set before a run, for example with ScopedEnv, reach
 * the program.
 */
#include "e2e/run_binary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace drumtest {

namespace {

// Every scratch directory of a test process lives under one root, removed when the
// process exits, so test runs leave nothing behind in the temporary directory.
std::string g_scratch_root;

void remove_scratch_root() {
  // The error_code overload reports failure without throwing; an exception escaping an exit
  // handler would terminate the process.
  std::error_code ignored;
  std::filesystem::remove_all(g_scratch_root, ignored);
}

std::string make_temp_dir(const std::string& parent) {
  std::string pattern = parent + "/drumrender-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  return std::string(buf.data());
}

}  // namespace

std::string make_scratch_dir() {
  if (g_scratch_root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    g_scratch_root = make_temp_dir(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    // Registered once, when the root is made. Forked children leave through _exit or exec, which
    // skip this handler, so they cannot delete the root under the running test.
    std::atexit(remove_scratch_root);
  }
  return make_temp_dir(g_scratch_root);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

RunResult run_in(const std::string& binary, const std::vector<std::string>& args,
                 const std::string& dir, const Stdin& input) {
  // Standard input and output go through files in a directory of their own, so
  // neither side can block on a pipe and the run's own directory stays as the test made it.
  const std::string io_dir = make_scratch_dir();
  const std::string in_path = io_dir + "/stdin";
  const std::string out_path = io_dir + "/stdout";
  const std::string err_path = io_dir + "/stderr";
  if (input.kind == Stdin::Kind::kText) write_file(in_path, input.value);

  const pid_t pid = fork();
  if (pid == 0) {
    // Comes before the opens, so a relative input path such as "score.txt" is looked up in dir.
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (input.kind == Stdin::Kind::kClosed) {
      close(0);
    } else {
      const std::string& from = input.kind == Stdin::Kind::kText ? in_path : input.value;
      const int fd = open(from.c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, 0) < 0) _exit(127);
      close(fd);
    }
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    // With standard input closed, the first open above takes descriptor 0, the lowest free one;
    // this close frees it again, so the program still starts without standard input.
    close(out);
    close(err);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  RunResult result;
  int wstatus = 0;
  // A child killed by a signal has no exit code, so status keeps its default.
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  }
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  unlink(in_path.c_str());
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  rmdir(io_dir.c_str());
  return result;
}

RunResult run_drumrender(const std::vector<std::string>& args, const std::string& dir,
                         const std::string& score) {
  return run_in(DRUMRENDER_BIN, args, dir, Stdin::text(score));
}

RunResult run_drumscore(const std::vector<std::string>& args, const std::string& dir, const std::string& input) {
  return run_in(DRUMSCORE_BIN, args, dir, Stdin::text(input));
}

std::string make_kit_dir() {
  const std::string dir = make_scratch_dir();
  const RunResult kit = run_in(DRUMKIT_BIN, {"."}, dir, Stdin::text(""));
  EXPECT_EQ(kit.status, 0) << kit.out << kit.err;
  return dir;
}

int16_t wav_slot(const std::string& wav, int64_t i) {
  const auto at = static_cast<size_t>(44 + 2 * i);
  if (at + 2 > wav.size()) return 0;
  const auto lo = static_cast<uint8_t>(wav[at]);
  const auto hi = static_cast<uint8_t>(wav[at + 1]);
  // Going through uint8_t stops sign extension of the low byte: 0x9C and 0xFF combine to 0xFF9C,
  // which is -100.
  return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
}

std::string make_wav(const std::vector<int16_t>& values) {
  auto le = [](std::string& s, uint32_t v, int width) {
    for (int b = 0; b < width; ++b) s.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
  };
  const auto data_bytes = static_cast<uint32_t>(values.size() * 2);
  std::string w = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: three samples give 6 data bytes, a size of 42
  // and a 50-byte file.
  le(w, data_bytes + 36, 4);
  w += "WAVEfmt ";
  le(w, 16, 4);
  le(w, 1, 2);
  le(w, 1, 2);
  le(w, 44100, 4);
  le(w, 88200, 4);
  le(w, 2, 2);
  le(w, 16, 2);
  w += "data";
  le(w, data_bytes, 4);
  for (int16_t v : values) le(w, static_cast<uint16_t>(v), 2);
  return w;
}

ScopedEnv::ScopedEnv(const char* n, const char* value) : name(n) {
  const char* v = std::getenv(n);
  had = v != nullptr;
  // Copied before the change below, since setenv may invalidate the pointer getenv returned.
  if (had) old = v;
  if (value != nullptr) {
    setenv(n, value, 1);
  } else {
    unsetenv(n);
  }
}

ScopedEnv::~ScopedEnv() {
  // had separates a variable that was unset from one that was set but empty.
  if (had) {
    setenv(name.c_str(), old.c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace drumtest
