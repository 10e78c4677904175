// drumscore play run as a user runs it, with a stand-in player: a script given
// through DRUMSCORE_PLAYER that records each stream it is handed in a file of its
// own. What it receives is drumrender's file for the same score; scores with
// errors, a failing player and a missing one are refused; --watch plays every
// good save (a rename over the file too), shows a broken one and ends on SIGINT
// with status 0, leaving nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_binary.h"

namespace drumtest {
namespace {

const std::string kExamples = std::string(DRUMRENDER_SOURCE_DIR) + "/examples/";
constexpr int kDeadlineSeconds = 20;  // only a hang comes near it

// drumrender's file for score, rendered in the kit folder.
std::string drumrender_wav(const std::string& kit, const std::string& score) {
  EXPECT_EQ(run_drumrender({"expected.wav"}, kit, score).status, 0);
  return read_file(kit + "/expected.wav");
}

// The stand-in player: records its standard input into a new file in `records`,
// then waits `linger` (a shell sleep argument) before it ends.
std::string recorder(const std::string& records, const char* linger = "0") {
  const std::string script = make_scratch_dir() + "/player";
  write_file(script, "#!/bin/sh\ncat > \"$(mktemp '" + records + "/got.XXXXXX')\"\nsleep " + linger + "\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

std::vector<std::string> recordings(const std::string& records) {
  std::vector<std::string> got;
  for (const auto& entry : std::filesystem::directory_iterator(records)) got.push_back(read_file(entry.path()));
  std::sort(got.begin(), got.end());
  return got;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// drumscore running in the background, its standard error in a file.
struct Background {
  pid_t pid = -1;
  std::string err_path;
  std::string err() const { return read_file(err_path); }
};

Background start_drumscore(const std::vector<std::string>& args, const std::string& dir) {
  Background run;
  run.err_path = make_scratch_dir() + "/stderr";
  run.pid = ::fork();
  if (run.pid == 0) {
    const int err = ::open(run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (::chdir(dir.c_str()) != 0 || err < 0 || in < 0 || ::dup2(err, 2) < 0 || ::dup2(in, 0) < 0) ::_exit(127);
    std::vector<char*> argv{const_cast<char*>(DRUMSCORE_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(DRUMSCORE_BIN, argv.data());
    ::_exit(127);
  }
  return run;
}

// The exit status, or -1 when it had to be killed at the deadline.
int finish(const Background& run) {
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(run.pid, &status, WNOHANG) == run.pid; });
  if (!ended) {
    ::kill(run.pid, SIGKILL);
    ::waitpid(run.pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PlayE2e, ThePlayerGetsWhatDrumrenderWrites) {
  const std::string kit = make_kit_dir();
  const std::string warned = "len 500 0 0\ns_sn0 0 250 1\ns_bd0 0 250 1\n";
  const std::string tab = run_in(DRUMSCORE_BIN, {"tab", kExamples + "rock-beat.tab"}, kit, Stdin::text("")).out;
  const std::string midi = run_in(DRUMSCORE_BIN, {"midi", kExamples + "rock-beat.mid"}, kit, Stdin::text("")).out;
  ASSERT_FALSE(tab.empty());
  ASSERT_FALSE(midi.empty());
  struct Case {
    const char* rule;
    std::string input;      // the INPUT argument
    std::string stdin_text;
    std::string score;      // the score drumrender renders for it
    const char* message;    // on standard error ("" for none)
  };
  const Case cases[] = {
      {"a score", kExamples + "kit-groove.txt", "", read_file(kExamples + "kit-groove.txt"), ""},
      {"a drum tab", kExamples + "rock-beat.tab", "", tab, ""},
      {"a MIDI file", kExamples + "rock-beat.mid", "", midi, ""},
      {"standard input; warnings do not stop it", "-", warned, warned, "<stdin>:2:1: warning: unknown name `s_sn0`"},
  };
  for (const Case& c : cases) {
    const std::string records = make_scratch_dir();
    ScopedEnv player("DRUMSCORE_PLAYER", recorder(records).c_str());
    const RunResult r = run_in(DRUMSCORE_BIN, {"play", c.input}, kit, Stdin::text(c.stdin_text));
    EXPECT_EQ(r.status, 0) << c.rule << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << c.rule;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.rule << "\n" << r.err;
    const std::vector<std::string> got = recordings(records);
    ASSERT_EQ(got.size(), 1U) << c.rule;
    EXPECT_TRUE(got[0] == drumrender_wav(kit, c.score)) << c.rule << ": " << got[0].size() << " bytes";
  }
}

TEST(PlayE2e, NothingPlaysOnErrorsAndAFailingPlayerIsReported) {
  const std::string kit = make_kit_dir();
  write_file(kit + "/broken.txt", "len 1000 0 0\n#bar2\n");
  write_file(kit + "/s.txt", "len 100 0 0\ns_bd0 0 50 1\n");
  const std::string records = make_scratch_dir();
  struct Case {
    const char* rule;
    std::string player;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"a score with errors", recorder(records), {"play", "broken.txt"}, 2, "broken.txt:2:1: error: no space after the name"},
      {"a score with errors, in play's words", recorder(records), {"play", "broken.txt"}, 2,
       "drumscore play: drumrender stops on this score; nothing played\n"},
      {"--strict and a warning", recorder(records), {"play", "--strict", "-"}, 1, "<stdin>:1:1: warning"},
      {"a player that fails", "sh -c 'echo no device >&2; exit 3'", {"play", "s.txt"}, 2,
       "no device\ndrumscore play: the player `sh -c 'echo no device >&2; exit 3'` exited with status 3\n"},
      {"a player that is not there", "/no/such/player", {"play", "s.txt"}, 2, "exited with status 127"},
      {"--watch on standard input", recorder(records), {"play", "--watch", "-"}, 2, "usage"},
      {"no INPUT", recorder(records), {"play", "--loop"}, 2, "drumscore play: needs INPUT\nusage: drumscore play"},
  };
  for (const Case& c : cases) {
    ScopedEnv player("DRUMSCORE_PLAYER", c.player.c_str());
    const RunResult r = run_in(DRUMSCORE_BIN, c.args, kit, Stdin::text("S_BD0 0 1 1\n"));
    EXPECT_EQ(r.status, c.status) << c.rule << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.rule << "\n" << r.err;
  }
  EXPECT_TRUE(recordings(records).empty());
}

TEST(PlayE2e, NoPlayerIsSaidBeforeTheInputIsRead) {
  // INPUT is a FIFO that nobody writes: reading it would wait for ever.
  const std::string dir = make_scratch_dir();
  ASSERT_EQ(::mkfifo((dir + "/s.txt").c_str(), 0644), 0);
  ScopedEnv unset("DRUMSCORE_PLAYER", nullptr);
  ScopedEnv path("PATH", make_scratch_dir().c_str());
  const Background run = start_drumscore({"play", "s.txt"}, dir);
  EXPECT_EQ(finish(run), 2);
  EXPECT_EQ(run.err(),
            "drumscore: no audio player found; install sox, alsa-utils or pulseaudio-utils, or set DRUMSCORE_PLAYER\n");
}

TEST(PlayE2e, LoopPlaysAgainUntilInterrupted) {
  const std::string kit = make_kit_dir();
  const std::string score = "len 100 0 0\ns_sd0 0 50 1\n";
  write_file(kit + "/s.txt", score);
  const std::string records = make_scratch_dir();
  ScopedEnv player("DRUMSCORE_PLAYER", recorder(records, "0.05").c_str());
  const Background run = start_drumscore({"play", "--loop", "s.txt"}, kit);
  EXPECT_TRUE(wait_until([&] { return names_in(records).size() >= 3; }));
  ::kill(run.pid, SIGTERM);
  EXPECT_EQ(finish(run), 0) << run.err();
  const std::string expected = drumrender_wav(kit, score);
  for (const std::string& got : recordings(records)) {
    // The player stopped mid-stream at the end holds a part of it.
    EXPECT_EQ(got, expected.substr(0, got.size()));
  }
}

TEST(PlayE2e, WatchPlaysEveryGoodSaveUntilSigint) {
  const std::string kit = make_kit_dir();
  const std::string folder = make_scratch_dir();  // the score alone
  const std::string temp = make_scratch_dir();    // drumscore's TMPDIR
  const std::string records = make_scratch_dir();
  const std::string first = "len 300 0 0\ns_bd0 0 250 1\n";
  const std::string renamed = "len 200 0 0\ns_sd0 0 150 1\n";
  const std::string last = "len 400 0 0\ns_hhc0 0 100 1\ns_bd0 200 100 1\n";
  write_file(folder + "/s.txt", first);
  ScopedEnv player("DRUMSCORE_PLAYER", recorder(records).c_str());
  ScopedEnv tmpdir("TMPDIR", temp.c_str());
  const Background run = start_drumscore({"play", "--watch", "--kit", kit, "s.txt"}, folder);

  std::vector<std::string> played;
  auto heard = [&](const std::string& score) {
    played.push_back(drumrender_wav(kit, score));
    std::sort(played.begin(), played.end());
    return wait_until([&] { return recordings(records) == played; });
  };
  EXPECT_TRUE(heard(first)) << run.err();
  // An editor's save: a new file renamed over the old one.
  write_file(folder + "/.s.txt.swp", renamed);
  std::rename((folder + "/.s.txt.swp").c_str(), (folder + "/s.txt").c_str());
  EXPECT_TRUE(heard(renamed)) << run.err();
  // A broken save in place: its diagnostics, no playback.
  write_file(folder + "/s.txt", "len 1000 0 0\n#bar2\n");
  EXPECT_TRUE(wait_until([&] { return run.err().find("not played") != std::string::npos; })) << run.err();
  write_file(folder + "/s.txt", last);
  EXPECT_TRUE(heard(last)) << run.err();

  ::kill(run.pid, SIGINT);
  EXPECT_EQ(finish(run), 0);
  EXPECT_EQ(recordings(records), played);
  // One line a round; the broken save's diagnostic comes before its round's line.
  const std::string err = run.err();
  std::vector<std::string> rounds;
  for (size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = err.substr(at, end - at);
    if (line.find("Ctrl-C ends") != std::string::npos) rounds.push_back(line);
  }
  EXPECT_EQ(rounds, (std::vector<std::string>{"s.txt: played 0.3 s; waiting for changes, Ctrl-C ends",
                                              "s.txt: played 0.2 s; waiting for changes, Ctrl-C ends",
                                              "s.txt: not played; waiting for changes, Ctrl-C ends",
                                              "s.txt: played 0.4 s; waiting for changes, Ctrl-C ends"}))
      << err;
  EXPECT_LT(err.find("s.txt:2:1: error: "), err.find("not played")) << err;
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"s.txt"});
  EXPECT_TRUE(names_in(temp).empty());
}


TEST(PlayE2e, WatchWithAPrivateKitSaysItOnceAndLeavesNothing) {
  // A cache writable by others is not used: the kit goes into a private folder,
  // which must be made once and be gone when play ends, on Ctrl-C or when the
  // terminal closes (SIGHUP).
  for (const int signal : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    const std::string cache = make_scratch_dir();
    ASSERT_EQ(::mkdir((cache + "/drumrender").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((cache + "/drumrender").c_str(), 0777), 0);
    const std::string folder = make_scratch_dir();
    const std::string temp = make_scratch_dir();
    const std::string records = make_scratch_dir();
    write_file(folder + "/s.txt", "len 300 0 0\ns_bd 0 0 1\n");
    ScopedEnv xdg("XDG_CACHE_HOME", cache.c_str());
    ScopedEnv tmpdir("TMPDIR", temp.c_str());
    ScopedEnv player("DRUMSCORE_PLAYER", recorder(records).c_str());
    const Background run = start_drumscore({"play", "--watch", "s.txt"}, folder);
    EXPECT_TRUE(wait_until([&] { return names_in(records).size() == 1; })) << run.err();
    write_file(folder + "/s.txt", "len 200 0 0\ns_sd 0 0 1\n");
    EXPECT_TRUE(wait_until([&] { return names_in(records).size() == 2; })) << run.err();
    ::kill(run.pid, signal);
    EXPECT_EQ(finish(run), 0);
    const std::string err = run.err();
    const std::string note = "using drumkit's kit in ";
    EXPECT_NE(err.find(note), std::string::npos) << err;
    EXPECT_EQ(err.find(note), err.rfind(note)) << err;
    EXPECT_TRUE(names_in(temp).empty());
  }
}

}  // namespace
}  // namespace drumtest
