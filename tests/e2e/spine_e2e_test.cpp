// End-to-end runs of drumrender: command line, score reading, messages, exit
// statuses and the bytes of the output file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e/run_binary.h"

namespace drumtest {
namespace {

// Last output of a run that finishes with status 0, also after errors that only skip a command or
// clamp a length.
const std::string kEnd = "end\n\n";
// Negative, so it can't equal a real size, not even that of an empty file.
constexpr long kNoFile = -1;

struct RunCase {
  const char* rule;
  std::vector<std::string> args;
  std::string score;
  std::string out;   // expected standard output, byte for byte
  int status;        // as the shell sees it
  long file_bytes;   // size of out.wav afterwards, or kNoFile
};

// The program names itself by argv[0], which the runner sets to the binary's path.
std::string usage() { return std::string("Usage: ") + DRUMRENDER_BIN + " <outfile.wav>\n"; }

TEST(Run, CommandLineScoreAndOutputFile) {
  const std::string missing = "error : data missing\n";
  // Sizes are 44 header bytes plus 2 per sample, at 44.1 samples a millisecond with the fraction
  // cut: 1.2 ms is 52.92, so 52 samples; -5 ms is -220.5, reported as -220. The last len line
  // wins, so 500 ms gives 44 + 2 x 22050 = 44144. Scores holding a zero byte pass their length,
  // 14, since the string would otherwise end at that byte. Status 255 means a bad command line or
  // score, 253 an output file that can't be opened or written.
  const RunCase cases[] = {
      {"no argument", {}, "len 1000 0 0\n", usage(), 255, kNoFile},
      {"two arguments", {"out.wav", "extra"}, "len 1000 0 0\n", usage(), 255, kNoFile},
      {"empty input", {"out.wav"}, "", kEnd, 0, 44},
      {"no len line", {"out.wav"}, "\n\n", kEnd, 0, 44},
      {"len of 0", {"out.wav"}, "len 0 0 0\n", kEnd, 0, 44},
      {"len of one second", {"out.wav"}, "len 1000 0 0\n", kEnd, 0, 88244},
      {"len of ten seconds", {"out.wav"}, "len 10000 0 0\n", kEnd, 0, 882044},
      {"CR LF lines", {"out.wav"}, "\r\nlen 1000 0 0\r\n\r\n", kEnd, 0, 88244},
      {"Ctrl-Z ends the score", {"out.wav"}, "len 1000 0 0\n\x1a" "no-space-here\n", kEnd, 0, 88244},
      {"several len lines", {"out.wav"}, "len 1000 0 0\nlen 2000 0 0\nlen 500 0 0\n", kEnd, 0, 44144},
      {"fractions truncate", {"out.wav"}, "len 0.5 0 0\n", kEnd, 0, 44 + 2 * 22},
      {"units after numbers", {"out.wav"}, "len 1000ms 0 0\n", kEnd, 0, 44},
      {"a unit after the third number", {"out.wav"}, "len 1000 0 0ms\n", kEnd, 0, 88244},
      {"hex is no number", {"out.wav"}, "len 0x10 0 0\n", kEnd, 0, 44},
      {"inf is no number", {"out.wav"}, "len inf 0 0\n", kEnd, 0, 44},
      {"1.2.3 reads as 1.2 and .3", {"out.wav"}, "len 1.2.3 0\n", kEnd, 0, 44 + 2 * 52},
      {"a zero byte ends the line's text", {"out.wav"}, std::string("len 1000\0 0 0\n", 14), kEnd, 0, 44},
      {"blank line", {"out.wav"}, "len 1000 0 0\n   \n", kEnd, 0, 88244},
      {"tabs only", {"out.wav"}, "len 1000 0 0\n\t\t\n", missing, 255, kNoFile},
      {"a name alone", {"out.wav"}, "len 1000 0 0\nlen\n", missing, 255, kNoFile},
      {"a name alone, last line", {"out.wav"}, "len 1000 0 0\nlen", missing, 255, kNoFile},
      {"a zero byte hides the space", {"out.wav"}, std::string("len\0 1000 0 0\n", 14), missing, 255, kNoFile},
      {"time out of range", {"out.wav"}, "len 1000 0 0\nlen 1e30 0 0\n",
       "Error: time out of range in command len.\n" + kEnd, 0, 88244},
      {"len beyond the buffer", {"out.wav"}, "len 20000 0 0\n",
       "Error: length 882000 out of range; using 441000.\n" + kEnd, 0, 882044},
      {"negative len", {"out.wav"}, "len -5 0 0\n", "Error: length -220 out of range; using 0.\n" + kEnd, 0, 44},
      {"output path is a directory", {"."}, "len 1000 0 0\n", "Cannot open output file ..\n", 253, kNoFile},
      {"output path in a missing directory", {"no/such/out.wav"}, "",
       "Cannot open output file no/such/out.wav.\n", 253, kNoFile},
      {"output device is full", {"/dev/full"}, "len 1000 0 0\n",
       "Error: cannot write output file /dev/full.\n", 253, kNoFile},
  };
  for (const RunCase& c : cases) {
    // A new directory for each case, so an out.wav found afterwards can only come from this run.
    const std::string dir = make_scratch_dir();
    const RunResult r = run_drumrender(c.args, dir, c.score);
    EXPECT_EQ(r.out, c.out) << c.rule;
    EXPECT_EQ(r.status, c.status) << c.rule;
    // Errors are expected on standard output along with the log, so standard error must stay empty
    // in failing cases too.
    EXPECT_EQ(r.err, "") << c.rule;
    const std::string out_path = dir + "/out.wav";
    if (c.file_bytes == kNoFile) {
      EXPECT_FALSE(file_exists(out_path)) << c.rule;
    } else {
      EXPECT_EQ(static_cast<long>(read_file(out_path).size()), c.file_bytes) << c.rule;
    }
  }
}

TEST(Run, SilentFileHasTheCanonicalHeader) {
  const std::string dir = make_scratch_dir();
  const RunResult r = run_drumrender({"out.wav"}, dir, "len 1000 0 0\n");
  ASSERT_EQ(r.status, 0);
  const std::string wav = read_file(dir + "/out.wav");
  ASSERT_EQ(wav.size(), 88244U);
  // The header depends on the number of samples, so the reference needs the same 44100 values;
  // only its first 44 bytes are compared.
  EXPECT_EQ(wav.substr(0, 44), make_wav(std::vector<int16_t>(44100, 0)).substr(0, 44));
  // From byte 44 on, no byte may differ from zero, which makes each sample silent.
  EXPECT_EQ(wav.find_first_not_of('\0', 44), std::string::npos);
}

// The output file may be opened only after the whole score has been read: the first case has a
// valid len line before the broken one, and the old file must still survive.
TEST(Run, ReadingErrorsLeaveAnExistingOutputFileUntouched) {
  struct Case {
    const char* rule;
    Stdin input;
    std::string out;
  };
  const Case cases[] = {
      {"a line without a space", Stdin::text("len 1000 0 0\nbroken\nlen 2000 0 0\n"), "error : data missing\n"},
      {"standard input is a directory", Stdin::path("."), "Error: cannot read the score.\n"},
      {"standard input is closed", Stdin::closed(), "Error: cannot read the score.\n"},
  };
  for (const Case& c : cases) {
    const std::string dir = make_scratch_dir();
    write_file(dir + "/out.wav", "keep me");
    // Uses run_in directly because run_drumrender can only pass the score as text, not a directory
    // or a closed stream.
    const RunResult r = run_in(DRUMRENDER_BIN, {"out.wav"}, dir, c.input);
    EXPECT_EQ(r.out, c.out) << c.rule;
    EXPECT_EQ(r.status, 255) << c.rule;
    EXPECT_EQ(read_file(dir + "/out.wav"), "keep me") << c.rule;
  }
}

TEST(Run, OverlappingHitsWrapAtSixteenBitsInTheFile) {
  const std::string dir = make_scratch_dir();
  // Two hits at time 0 add up sample by sample and wrap modulo 65536 instead of clamping: 30000 +
  // 30000 - 65536 = -5536. The value 1 shows a sum that stays in range.
  write_file(dir + "/kick.wav", make_wav({30000, -30000, 1}));
  const RunResult r = run_drumrender({"out.wav"}, dir, "len 1 0 0\ns_bd 0 0 1\ns_bd 0 0 1\n");
  ASSERT_EQ(r.status, 0);
  const std::string wav = read_file(dir + "/out.wav");
  ASSERT_EQ(wav.size(), 44U + 2 * 44);
  EXPECT_EQ(wav_slot(wav, 0), -5536);  // 60000 wraps
  EXPECT_EQ(wav_slot(wav, 1), 5536);   // -60000 wraps
  EXPECT_EQ(wav_slot(wav, 2), 2);
}

TEST(Run, LongLineIsReadAsTwoLines) {
  // 20,000 characters: the first 16,383 (holding a space but no numbers), then the
  // rest, which is a "len" command of its own.
  const std::string head = "x " + std::string(16381, 'y');
  // The 14 counts "len 1000 0 0 " (13 characters) and the newline, which leaves 3603 z's. The
  // split must fall exactly before "len": one character either way would change the command's name
  // and the file would stay at 44 bytes.
  const std::string tail = "len 1000 0 0 " + std::string(20000 - 16383 - 14, 'z') + "\n";
  ASSERT_EQ(head.size() + tail.size(), 20000U);
  const std::string dir = make_scratch_dir();
  const RunResult r = run_drumrender({"out.wav"}, dir, head + tail);
  // The y half has a space, so it isn't a data error, and its unknown name prints nothing. The z's
  // after the third number are ignored.
  EXPECT_EQ(r.out, kEnd);
  EXPECT_EQ(read_file(dir + "/out.wav").size(), 88244U);
}

TEST(Run, ExistingOutputFileIsReplacedAndNewOnesFollowTheUmask) {
  const std::string dir = make_scratch_dir();
  // Far longer than the 44 bytes written next, so any old content left behind would show in the
  // size.
  write_file(dir + "/out.wav", std::string(100000, 'x'));
  ASSERT_EQ(run_drumrender({"out.wav"}, dir, "").status, 0);
  EXPECT_EQ(read_file(dir + "/out.wav").size(), 44U);

  // The mask belongs to the process and is inherited by the program it starts, so it is set just
  // around this run and then put back.
  const mode_t old_mask = umask(027);
  ASSERT_EQ(run_drumrender({"new.wav"}, dir, "").status, 0);
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(stat((dir + "/new.wav").c_str(), &st), 0);
  // 0666 without the bits of 027 is 0640; the 0777 drops the file type from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0640U);
}

}  // namespace
}  // namespace drumtest
