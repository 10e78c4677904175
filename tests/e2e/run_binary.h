// Runs a built program as a user would: its own scratch directory as the working
// directory, a score on standard input, standard output captured byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drumtest {

// Where the program's standard input comes from.
struct Stdin {
  enum class Kind { kText, kPath, kClosed } kind = Kind::kText;
  std::string value;  // the bytes for kText, a path (relative to the run's directory) for kPath
  static Stdin text(std::string bytes) { return {Kind::kText, std::move(bytes)}; }
  static Stdin path(std::string p) { return {Kind::kPath, std::move(p)}; }
  static Stdin closed() { return {Kind::kClosed, {}}; }
};

struct RunResult {
  int status = -1;   // exit status as the shell sees it (0 .. 255), or -1 if killed
  std::string out;   // everything written to standard output
  std::string err;   // everything written to standard error
};

// A fresh empty directory under the system's temporary directory.
std::string make_scratch_dir();

// Runs binary with args (argv[0] is the binary's path) in dir.
RunResult run_in(const std::string& binary, const std::vector<std::string>& args,
                 const std::string& dir, const Stdin& input);

// Runs drumrender with args in dir, the score given as text.
RunResult run_drumrender(const std::vector<std::string>& args, const std::string& dir,
                         const std::string& score);

// Runs drumscore with args in dir, input as its standard input.
RunResult run_drumscore(const std::vector<std::string>& args, const std::string& dir, const std::string& input = "");

// A fresh scratch directory holding drumkit's seven sample files.
std::string make_kit_dir();

std::string read_file(const std::string& path);      // whole file; empty if missing
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// Sample i of a canonical 44-byte-header WAV file held in bytes.
int16_t wav_slot(const std::string& wav, int64_t i);

// A canonical mono 16-bit 44.1 kHz WAV file holding values.
std::string make_wav(const std::vector<int16_t>& values);

// Sets (or, with nullptr, unsets) an environment variable for the programs run
// while it lives, and puts the old value back at its end.
struct ScopedEnv {
  std::string name;
  std::string old;
  bool had;
  ScopedEnv(const char* n, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

}  // namespace drumtest
