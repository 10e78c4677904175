// End-to-end runs under hostile inputs and failing output: sample files that are not
// files, a disk that fills while the output is written, a log that cannot be written.
// Every run has a watchdog, so a run that hangs fails its test instead of blocking.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e/run_binary.h"

namespace drumtest {
namespace {

constexpr unsigned kWatchdogSeconds = 60;  // far beyond any run here; only a hang reaches it

struct FaultRun {
  std::string stdout_path;   // empty: a file of the run's own, read back into out
  bool stdout_pipe = false;   // standard output a pipe, read into out
  bool close_stdout = false;  // standard output closed before the program starts
  bool unprivileged = false;  // run as nobody when the tests run as root
  rlim_t file_size_limit = RLIM_INFINITY;
};

constexpr uid_t kNobody = 65534;

// Runs drumrender with args in dir on score; status -1 when it was killed (the watchdog).
RunResult run_faulty(const std::vector<std::string>& args, const std::string& dir, const std::string& score,
                     const FaultRun& how = {}) {
  const std::string io = make_scratch_dir();
  write_file(io + "/stdin", score);
  const std::string out_path = how.stdout_path.empty() ? io + "/stdout" : how.stdout_path;
  int pipe_ends[2] = {-1, -1};
  if (how.stdout_pipe && pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(kWatchdogSeconds);  // survives exec: SIGALRM ends a run that hangs
    const int in = open((io + "/stdin").c_str(), O_RDONLY);
    const int out = how.stdout_pipe ? pipe_ends[1] : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((io + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (how.close_stdout) close(1);
    if (how.file_size_limit != RLIM_INFINITY) {
      // Writes past the limit fail with EFBIG instead of killing the process.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit = {how.file_size_limit, how.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    if (how.unprivileged && geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(127);
    std::vector<char*> argv = {const_cast<char*>(DRUMRENDER_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(DRUMRENDER_BIN, argv.data());
    _exit(127);
  }
  RunResult result;
  if (how.stdout_pipe) {
    close(pipe_ends[1]);
    char block[65536];
    for (ssize_t n = 0; (n = read(pipe_ends[0], block, sizeof block)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      result.out.append(block, static_cast<size_t>(n));
    }
    close(pipe_ends[0]);
  }
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (how.stdout_path.empty() && !how.stdout_pipe) result.out = read_file(out_path);
  result.err = read_file(io + "/stderr");
  std::filesystem::remove_all(io);
  return result;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

const std::string kTags = "[c,RIFF,4]:RIFF,0\n[c,WAVE,4]:WAVE,0\n[c,fmt ,4]:fmt ,0\n[c,data,4]:data,0\n";

// A kick.wav that is not a file is refused at once on every hit; the other hits render.
TEST(FaultRun, SampleFilesThatAreNotFilesFailAtOnce) {
  struct Case {
    const char* rule;
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"a FIFO with no writer", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a symlink to /dev/zero", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
      {"a symlink to /dev/urandom", [](const std::string& p) { ASSERT_EQ(symlink("/dev/urandom", p.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const std::string dir = make_scratch_dir();
    c.make(dir + "/kick.wav");
    write_file(dir + "/sd.wav", make_wav({100, -200, 300}));
    const RunResult r =
        run_faulty({"out.wav"}, dir, "len 10 0 0\ns_bd 0 0 1\ns_sd 0 0 1\ns_bd 1 0 1\ns_sd 0.1 0 -1\n");
    const std::string refused = "Error: file format error\nError: sample kick.wav not found.\n";
    const std::string sd = "name=sd.wav  length: 3\n  id=0  samplerate=44100  channels=1  length=3  {100 -200 300 0}\n";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, refused + kTags + sd + refused + sd + "end\n\n");
    const std::string wav = read_file(dir + "/out.wav");
    ASSERT_EQ(wav.size(), 44U + 2 * 441);
    EXPECT_EQ(wav_slot(wav, 0), 100);
    EXPECT_EQ(wav_slot(wav, 4), -100);
    EXPECT_EQ(wav_slot(wav, 5), 200);
    EXPECT_EQ(wav_slot(wav, 6), -300);
  }
}

// A disk that fills while the new file is written (a file size limit, so writes fail
// with EFBIG) leaves the old file as it was and no temporary file.
TEST(FaultRun, OutputThatCannotBeCompletedKeepsTheOldFile) {
  const std::string dir = make_scratch_dir();
  const std::string old_bytes = make_wav(std::vector<int16_t>(3000, 1234));
  write_file(dir + "/out.wav", old_bytes);
  ASSERT_EQ(symlink("out.wav", (dir + "/link.wav").c_str()), 0);
  for (const char* name : {"out.wav", "link.wav"}) {
    SCOPED_TRACE(name);
    FaultRun how;
    how.file_size_limit = 50000;
    const RunResult r = run_faulty({name}, dir, "len 10000 0 0\ns_bd0 0 100 1\n", how);
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(r.out, std::string("Error: cannot write output file ") + name + ".\n");
    EXPECT_TRUE(read_file(dir + "/out.wav") == old_bytes);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"out.wav", "link.wav"}));
  }
  // Under the same limit a file that fits is written.
  FaultRun how;
  how.file_size_limit = 50000;
  EXPECT_EQ(run_faulty({"out.wav"}, dir, "len 100 0 0\n", how).status, 0);
  EXPECT_EQ(read_file(dir + "/out.wav").size(), 44U + 2 * 4410);
}

// A log that cannot be written makes a run that would succeed fail with 253; a run
// that already fails keeps its status.
TEST(FaultRun, LostLogIsAFailure) {
  const std::string dir = make_scratch_dir();
  FaultRun full;
  full.stdout_path = "/dev/full";
  const RunResult r = run_faulty({"out.wav"}, dir, "len 100 0 0\n", full);
  EXPECT_EQ(r.status, 253);
  EXPECT_EQ(r.err, "Error: cannot write the log.\n");
  EXPECT_EQ(read_file(dir + "/out.wav").size(), 44U + 2 * 4410);

  const RunResult no_space = run_faulty({"out.wav"}, dir, "nospace\n", full);
  EXPECT_EQ(no_space.status, 255);
  EXPECT_EQ(no_space.err, "");

  FaultRun closed;
  closed.close_stdout = true;
  const RunResult no_stdout = run_faulty({"out.wav"}, dir, "len 1 0 0\n", closed);
  EXPECT_EQ(no_stdout.status, 253);
  EXPECT_EQ(no_stdout.err, "Error: cannot write the log.\n");
  EXPECT_EQ(read_file(dir + "/out.wav").size(), 44U + 2 * 44);

  EXPECT_EQ(run_faulty({"out.wav"}, dir, "len 100 0 0\n").status, 0);  // the same run with a working log
}

// An output that is standard output itself, through a pipe or as the same file,
// gets the WAV bytes alone: the log goes to standard error, byte for byte.
TEST(FaultRun, OutputThatIsStandardOutputGetsNoLog) {
  const std::string dir = make_scratch_dir();
  write_file(dir + "/sd.wav", make_wav({100, -200, 300}));
  const std::string score = "len 10 0 0\ns_sd 0 0 1\ns_bd0 1 5 1\n";
  const RunResult plain = run_faulty({"plain.wav"}, dir, score);
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out, kTags + "name=sd.wav  length: 3\n  id=0  samplerate=44100  channels=1  length=3  {100 -200 300 0}\n" +
                           "end\n\n");
  const std::string wav = read_file(dir + "/plain.wav");

  FaultRun pipe;
  pipe.stdout_pipe = true;
  const RunResult piped = run_faulty({"/dev/stdout"}, dir, score, pipe);
  EXPECT_EQ(piped.status, 0);
  EXPECT_TRUE(piped.out == wav) << piped.out.size();
  EXPECT_EQ(piped.err, plain.out);

  FaultRun same_file;
  same_file.stdout_path = dir + "/self.wav";
  for (const char* name : {"self.wav", "/dev/stdout"}) {
    SCOPED_TRACE(name);
    const RunResult r = run_faulty({name}, dir, score, same_file);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(dir + "/self.wav") == wav);
    EXPECT_EQ(r.err, plain.out);
  }
}

// A file this user may not write is not replaced, though the folder would allow
// it: the run fails as opening it for writing would.
TEST(FaultRun, ReadOnlyFileInAWritableFolderIsKept) {
  const std::string dir = make_scratch_dir();
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  write_file(dir + "/out.wav", "old");
  ASSERT_EQ(chmod((dir + "/out.wav").c_str(), 0444), 0);
  FaultRun nobody;
  nobody.unprivileged = true;
  const RunResult r = run_faulty({"out.wav"}, dir, "len 10 0 0\n", nobody);
  EXPECT_EQ(r.status, 253);
  EXPECT_EQ(r.out, "Cannot open output file out.wav.\n");
  EXPECT_EQ(read_file(dir + "/out.wav"), "old");
  EXPECT_EQ(names_in(dir), std::set<std::string>{"out.wav"});
  EXPECT_EQ(run_faulty({"new.wav"}, dir, "len 10 0 0\n", nobody).status, 0);  // the folder itself is writable
}

// Output names are file names, whatever their bytes: a leading "-", spaces, line
// feeds and bytes that are not UTF-8 all name a file that is written and replaced.
TEST(FaultRun, OutputNamesAreFileNames) {
  const std::string dir = make_scratch_dir();
  const std::string names[] = {"-o.wav", "-", "a b.wav", "line\nfeed.wav", "\xff\xfe.wav", " "};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    write_file(dir + "/" + name, "old");
    const RunResult r = run_faulty({name}, dir, "len 1 0 0\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "end\n\n");
    EXPECT_EQ(read_file(dir + "/" + name).size(), 44U + 2 * 44);
  }
  EXPECT_EQ(names_in(dir).size(), std::size(names));
}

}  // namespace
}  // namespace drumtest
