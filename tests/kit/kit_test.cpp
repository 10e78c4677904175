// drumkit as a user runs it: its command-line and folder errors, the seven files it
// writes (canonical WAV, sane levels, the character of each instrument, the same
// bytes on every run), and drumrender loading every one of them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/run_binary.h"

#ifdef DRUMKIT_BIN

namespace {

using drumtest::make_scratch_dir;
using drumtest::read_file;
using drumtest::run_in;
using drumtest::Stdin;

constexpr const char* kKitFiles[] = {"kick.wav", "chh.wav",   "sd.wav",  "ohh.wav",
                                     "ride.wav", "crash.wav", "tamb.wav"};

drumtest::RunResult run_drumkit(const std::vector<std::string>& args, const std::string& dir) {
  return run_in(DRUMKIT_BIN, args, dir, Stdin::text(""));
}

int64_t wav_samples(const std::string& wav) { return (static_cast<int64_t>(wav.size()) - 44) / 2; }

// Largest magnitude among samples [from, to).
int peak(const std::string& wav, int64_t from, int64_t to) {
  int largest = 0;
  for (int64_t i = from; i < to && i < wav_samples(wav); ++i) largest = std::max(largest, std::abs(drumtest::wav_slot(wav, i)));
  return largest;
}

double crossings_per_second(const std::string& wav) {
  int64_t crossings = 0;
  const int64_t n = wav_samples(wav);
  for (int64_t i = 1; i < n; ++i) crossings += (drumtest::wav_slot(wav, i - 1) < 0) != (drumtest::wav_slot(wav, i) < 0);
  return static_cast<double>(crossings) * 44100.0 / static_cast<double>(n);
}

TEST(DrumkitCommandLine, WrongArgumentsPrintUsageAndCreateNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"a", "b"}, {"-"}, {"-f"}, {"--force", "a", "b"}, {"-x", "kit"}, {"--force=yes", "kit"}, {"--help", "-x"}};
  for (const auto& args : cases) {
    const std::string dir = make_scratch_dir();
    const auto r = run_drumkit(args, dir);
    std::string trace;
    for (const auto& a : args) trace += a + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, std::string("Usage: ") + DRUMKIT_BIN + " [-f|--force] <directory>\n");
    EXPECT_EQ(r.err, "");
    for (const auto& a : args) EXPECT_FALSE(drumtest::file_exists(dir + "/" + a));
  }
}

// --help (or -h, wherever it stands) is no error: the usage on standard output, status 0, nothing made.
TEST(DrumkitCommandLine, HelpPrintsTheUsageAndSucceeds) {
  const std::vector<std::vector<std::string>> cases = {{"--help"}, {"-h"}, {"kit", "--help"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    const std::string dir = make_scratch_dir();
    const auto r = run_drumkit(args, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(std::string("Usage: ") + DRUMKIT_BIN + " [-f|--force] <directory>\n", 0), 0U) << r.out;
    EXPECT_NE(r.out.find("--force"), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(drumtest::file_exists(dir + "/kit"));
  }
}

TEST(DrumkitErrors, FolderThatCannotBeWrittenNamesWhatFailed) {
  const std::string dir = make_scratch_dir();
  drumtest::write_file(dir + "/plain", "not a folder");
  struct Case {
    std::string arg;       // drumkit's argument, relative to dir
    std::string message;   // what the message must begin with
  };
  const std::vector<Case> cases = {
      {"plain", "Error: cannot write plain/kick.wav ("},        // a regular file
      {"plain/kit", "Error: cannot create plain/kit ("},        // a folder under a file
      {"missing/kit", "Error: cannot create missing/kit ("},    // only one level is made
      {"missing/a\nb\x1b[2J", "Error: cannot create missing/a\\x0Ab\\x1B[2J ("},   // shown escaped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    const auto r = run_drumkit({c.arg}, dir);
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(r.out.rfind(c.message, 0), 0U) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 3), ").\n");
    EXPECT_EQ(r.out.find("wrote"), std::string::npos);
  }
  EXPECT_EQ(read_file(dir + "/plain"), "not a folder");
  EXPECT_FALSE(drumtest::file_exists(dir + "/missing"));
}

// A file already in the folder under a kit name may be the user's own sound: unless
// forced, drumkit keeps one that differs by a single byte from what it would write,
// names it and fails, but still writes the other files. The same bytes are fine.
TEST(DrumkitErrors, ExistingFileThatDiffersIsKeptUnlessForced) {
  const std::string ref_dir = make_scratch_dir();
  ASSERT_EQ(run_drumkit({"."}, ref_dir).status, 0);
  const std::string kit_sd = read_file(ref_dir + "/sd.wav");
  std::string last_byte_changed = kit_sd;
  last_byte_changed.back() ^= 1;
  const std::string own = "RIFF, the user's own snare";

  const std::string kept = "Error: kit/sd.wav differs from drumkit's file; kept it (-f overwrites it).\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string sd_before;  // kit/sd.wav before the run
    int status;
    std::string sd_line;    // what drumkit prints for sd.wav
    bool sd_replaced;       // sd.wav holds the kit's bytes afterwards
  };
  const std::vector<Case> cases = {
      {"the user's own file", {"kit"}, own, 1, kept, false},
      {"last byte differs", {"kit"}, last_byte_changed, 1, kept, false},
      {"cut short", {"kit"}, kit_sd.substr(0, kit_sd.size() - 1), 1, kept, false},
      {"one byte longer", {"kit"}, kit_sd + '\0', 1, kept, false},
      {"empty", {"kit/"}, "", 1, kept, false},
      {"the same bytes", {"kit"}, kit_sd, 0, "unchanged kit/sd.wav\n", true},
      {"-f", {"-f", "kit"}, own, 0, "wrote kit/sd.wav\n", true},
      {"--force after the folder", {"kit", "--force"}, own, 0, "wrote kit/sd.wav\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = make_scratch_dir();
    ASSERT_EQ(mkdir((dir + "/kit").c_str(), 0777), 0);
    drumtest::write_file(dir + "/kit/sd.wav", c.sd_before);
    const auto r = run_drumkit(c.args, dir);
    EXPECT_EQ(r.status, c.status);
    std::string expected_out;
    for (const char* f : kKitFiles) {
      expected_out += std::string(f) == "sd.wav" ? c.sd_line : std::string("wrote kit/") + f + "\n";
    }
    EXPECT_EQ(r.out, expected_out);
    EXPECT_TRUE(read_file(dir + "/kit/sd.wav") == (c.sd_replaced ? kit_sd : c.sd_before));
    for (const char* f : kKitFiles) {
      EXPECT_TRUE(read_file(dir + "/kit/" + f) == read_file(ref_dir + "/" + f) || std::string(f) == "sd.wav") << f;
    }
  }
}

// Something under a kit name that is not a regular file is never opened for
// writing, forced or not: a FIFO would block drumkit for ever, a folder cannot
// take the bytes. It is named and kept, and the other six files are written.
TEST(DrumkitErrors, SpecialFileUnderAKitNameIsKeptAndTheOthersWritten) {
  struct Case {
    const char* name;
    int (*make)(const char* path);
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"FIFO", [](const char* p) { return mkfifo(p, 0666); }, {"kit"}},
      {"FIFO, forced", [](const char* p) { return mkfifo(p, 0666); }, {"-f", "kit"}},
      {"folder", [](const char* p) { return mkdir(p, 0777); }, {"kit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = make_scratch_dir();
    ASSERT_EQ(mkdir((dir + "/kit").c_str(), 0777), 0);
    ASSERT_EQ(c.make((dir + "/kit/kick.wav").c_str()), 0);
    const auto r = run_drumkit(c.args, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Error: kit/kick.wav is not a regular file; kept it.\n", 0), 0U) << r.out;
    for (const char* f : kKitFiles) {
      if (std::string(f) == "kick.wav") continue;
      EXPECT_NE(r.out.find(std::string("wrote kit/") + f + "\n"), std::string::npos) << f;
    }
    struct stat st {};
    ASSERT_EQ(lstat((dir + "/kit/kick.wav").c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
  }
}

TEST(DrumkitErrors, FolderWithoutWritePermission) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const std::string dir = make_scratch_dir();
  ASSERT_EQ(mkdir((dir + "/locked").c_str(), 0555), 0);
  const auto r = run_drumkit({"locked"}, dir);
  EXPECT_EQ(r.status, 253);
  EXPECT_EQ(r.out.rfind("Error: cannot write locked/kick.wav (", 0), 0U) << r.out;
}

// Length bounds and the character of each sound: how often it crosses zero (a low
// drum rarely, cymbals and jingles all the time) and, for the cymbals, that it is
// still ringing late in its length.
struct SoundCase {
  const char* file;
  int min_ms, max_ms;
  double min_crossings, max_crossings;  // per second; 0 for no bound
  int ringing_at_ms;                    // 0 for no check
};

const SoundCase kSounds[] = {
    {"kick.wav", 150, 600, 0, 400, 0},       {"chh.wav", 30, 150, 0, 0, 0},
    {"sd.wav", 100, 400, 0, 0, 0},           {"ohh.wav", 250, 1000, 0, 0, 0},
    {"ride.wav", 1500, 2000, 5000, 0, 1200}, {"crash.wav", 2200, 2800, 5000, 0, 1800},
    {"tamb.wav", 150, 250, 5000, 0, 0},
};

TEST(DrumkitKit, WritesSevenCanonicalWavFilesIntoANewFolder) {
  const std::string dir = make_scratch_dir();
  const auto r = run_drumkit({"kit"}, dir);
  ASSERT_EQ(r.status, 0) << r.out;
  std::string expected_out;
  for (const char* f : kKitFiles) expected_out += std::string("wrote kit/") + f + "\n";
  EXPECT_EQ(r.out, expected_out);

  for (const SoundCase& s : kSounds) {
    SCOPED_TRACE(s.file);
    const std::string wav = read_file(dir + "/kit/" + s.file);
    ASSERT_GE(wav.size(), 44U);
    const int64_t n = wav_samples(wav);
    EXPECT_EQ(wav.size() % 2, 0U);
    // The header drumrender itself writes for n samples.
    const std::string header = drumtest::make_wav(std::vector<int16_t>(static_cast<size_t>(n))).substr(0, 44);
    EXPECT_EQ(wav.substr(0, 44), header);
    EXPECT_GE(n, s.min_ms * 441 / 10);
    EXPECT_LE(n, s.max_ms * 441 / 10);
    const int loudest = peak(wav, 0, n);
    EXPECT_GT(loudest, 4000);   // clearly audible at volume 1
    EXPECT_LT(loudest, 30000);  // room for overlapping hits before the mix wraps
    EXPECT_LT(std::abs(drumtest::wav_slot(wav, n - 1)), 64);  // ends in silence: no click
    const double crossings = crossings_per_second(wav);
    if (s.min_crossings > 0) {
      EXPECT_GT(crossings, s.min_crossings);
    }
    if (s.max_crossings > 0) {
      EXPECT_LT(crossings, s.max_crossings);
    }
    if (s.ringing_at_ms > 0) {
      const int64_t at = s.ringing_at_ms * 441 / 10;
      EXPECT_GT(peak(wav, at, at + 4410), loudest / 50);
    }
  }
  struct stat st {};
  ASSERT_EQ(stat((dir + "/kit/kick.wav").c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(DrumkitKit, SameBytesOnEveryRunAndForceOverwritesOldFiles) {
  const std::string dir = make_scratch_dir();
  ASSERT_EQ(run_drumkit({"first"}, dir).status, 0);
  // The second folder exists already and holds stale, longer files.
  ASSERT_EQ(mkdir((dir + "/second").c_str(), 0777), 0);
  for (const char* f : kKitFiles) drumtest::write_file(dir + "/second/" + f, std::string(300000, 'x'));
  ASSERT_EQ(run_drumkit({"--force", "second/"}, dir).status, 0);
  for (const char* f : kKitFiles) {
    SCOPED_TRACE(f);
    const std::string first = read_file(dir + "/first/" + f);
    EXPECT_FALSE(first.empty());
    EXPECT_TRUE(first == read_file(dir + "/second/" + f));
  }
}

// The kick, hi-hats and snare are the engine's voices, whose values are the same on
// every machine, rendered at the kit's volumes and lengths: their files are known
// to the byte (FNV-1a of the whole file).
TEST(DrumkitKit, SynthesizedSoundsKeepTheirBytes) {
  struct Case {
    const char* file;
    size_t size;
    uint64_t fnv;
  };
  const Case cases[] = {{"kick.wav", 44144, 0xa2a4a5548d3332b7}, {"chh.wav", 7100, 0x9c792da0ab7a908f},
                        {"sd.wav", 26504, 0xad7459563d2730c4},   {"ohh.wav", 44144, 0x6011f1dd95208f01}};
  const std::string dir = make_scratch_dir();
  ASSERT_EQ(run_drumkit({"."}, dir).status, 0);
  for (const Case& c : cases) {
    const std::string wav = read_file(dir + "/" + c.file);
    uint64_t fnv = 0xcbf29ce484222325;
    for (const char byte : wav) fnv = (fnv ^ static_cast<uint8_t>(byte)) * 0x100000001b3;
    EXPECT_EQ(wav.size(), c.size) << c.file;
    EXPECT_EQ(fnv, c.fnv) << c.file;
  }
}

TEST(DrumkitKit, EveryFileLoadsInDrumrender) {
  const std::string dir = make_scratch_dir();
  ASSERT_EQ(run_drumkit({"."}, dir).status, 0);
  const char* commands[] = {"s_bd", "s_hhc", "s_sd", "s_hho", "s_ride", "s_crash", "s_tamb"};
  std::string score = "len 2000 0 0\n";
  for (int i = 0; i < 7; ++i) score += std::string(commands[i]) + " " + std::to_string(i * 250) + " 0 0.5\n";
  const auto r = drumtest::run_drumrender({"out.wav"}, dir, score);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
  size_t at = 0;
  for (const char* f : kKitFiles) {
    SCOPED_TRACE(f);
    const std::string wav = read_file(dir + "/" + f);
    const std::string expected = "[c,RIFF,4]:RIFF,0\n[c,WAVE,4]:WAVE,0\n[c,fmt ,4]:fmt ,0\n[c,data,4]:data,0\n"
                                 "name=" + std::string(f) + "  length: " + std::to_string(wav_samples(wav)) + "\n";
    const size_t found = r.out.find(expected, at);
    ASSERT_NE(found, std::string::npos) << r.out;
    at = found + expected.size();
  }
  const std::string out = read_file(dir + "/out.wav");
  EXPECT_EQ(out.size(), 44U + 2 * 88200);
  EXPECT_GT(peak(out, 0, 88200), 2000);
}

}  // namespace

#endif  // DRUMKIT_BIN
