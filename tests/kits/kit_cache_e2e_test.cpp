// The kit cache, run as a user runs drumscore: a converted kit reused, a damaged one
// made again, a cache folder that cannot be trusted left alone for a private kit,
// and a killed render or batch that leaves neither that kit nor a render behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_binary.h"
#include "kits/kit_fixture.h"
#include "kits/kits_e2e.h"

#if defined(DRUMSCORE_BIN)

namespace drumtest {
namespace {

// The kit a render used, from its "using ... in DIR" line.
std::string kit_used(const std::string& err) {
  const std::string lead = " in ";
  const size_t line = err.find("using ");
  const size_t at = err.find(lead, line);
  if (line == std::string::npos || at == std::string::npos) return "";
  const size_t end = err.find_first_of(" \n", at + lead.size());
  return err.substr(at + lead.size(), end - at - lead.size());
}

TEST(KitsCache, DamagedKitsAreMadeAgain) {
  const TestKit kit = make_test_kit();
  struct Damage {
    const char* rule;
    void (*apply)(const std::string& kit);
  };
  const Damage damages[] = {
      {"an emptied kick", [](const std::string& k) { write_file(k + "/kick.wav", ""); }},
      {"a cut kick", [](const std::string& k) { write_file(k + "/kick.wav", read_file(k + "/kick.wav").substr(0, 1000)); }},
      {"a kick swapped for the snare", [](const std::string& k) { write_file(k + "/kick.wav", read_file(k + "/sd.wav")); }},
      {"one sample changed", [](const std::string& k) {
         std::string bytes = read_file(k + "/kick.wav");
         bytes[bytes.size() / 2] ^= 1;
         write_file(k + "/kick.wav", bytes);
       }},
      {"a lost manifest", [](const std::string& k) { unlink((k + "/manifest").c_str()); }},
  };
  // drumkit's own kit (no --kit), and a converted one; damaged right after it was
  // made, or after a render checked it whole (and noted its files as they stood).
  std::vector<std::vector<std::string>> kits = {{}};
  if (converts()) kits.push_back({"--kit", kit.folder});
  for (const std::vector<std::string>& which : kits) {
    for (const Damage& d : damages) {
      for (const bool checked : {false, true}) {
        SCOPED_TRACE(std::string(which.empty() ? "drumkit's kit: " : "converted kit: ") + d.rule +
                     (checked ? ", after a check" : ""));
        ScopedEnv cache("XDG_CACHE_HOME", make_scratch_dir().c_str());
        const std::string dir = make_scratch_dir();
        std::vector<std::string> args = {"render"};
        args.insert(args.end(), which.begin(), which.end());
        args.insert(args.end(), {kGroove, "one.wav"});
        const RunResult first = run_drumscore(args, dir);
        ASSERT_EQ(first.status, 0) << first.err;
        const std::string used = kit_used(first.err);
        ASSERT_FALSE(used.empty()) << first.err;
        if (checked) {
          args.back() = "checked.wav";
          const RunResult again = run_drumscore(args, dir);
          ASSERT_FALSE(has(again.err, "(written just now)")) << again.err;
        }
        d.apply(used);
        args.back() = "two.wav";
        const RunResult second = run_drumscore(args, dir);
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(kit_used(second.err), used);
        EXPECT_TRUE(has(second.err, "(written just now)")) << second.err;
        EXPECT_TRUE(read_file(dir + "/two.wav") == read_file(dir + "/one.wav"));
      }
    }
  }
}

TEST(KitsCache, UntrustedCacheFoldersAreLeftAloneForAPrivateKit) {
  struct Case {
    const char* rule;
    // Spoils the cache under root (whose kit is in used) in the way of the rule.
    void (*spoil)(const std::string& root, const std::string& used, const std::string& theirs);
    const char* problem;
    bool needs_root;
  };
  const Case cases[] = {
      {"a kit folder that is a link into another user's folder",
       [](const std::string&, const std::string& used, const std::string& theirs) {
         std::system(("rm -rf '" + used + "'").c_str());
         symlink(theirs.c_str(), used.c_str());
       },
       "is a symbolic link", false},
      {"a cache folder writable by everyone",
       [](const std::string& root, const std::string&, const std::string&) { chmod((root + "/drumrender").c_str(), 0777); },
       "drumrender is writable by other users", false},
      {"a kits folder of another user",
       [](const std::string& root, const std::string&, const std::string&) {
         EXPECT_EQ(chown((root + "/drumrender/kits").c_str(), 65534, 65534), 0);
       },
       "kits belongs to another user (uid 65534)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    if (c.needs_root && geteuid() != 0) continue;  // only root can give a folder away
    const std::string root = make_scratch_dir();
    ScopedEnv cache("XDG_CACHE_HOME", root.c_str());
    const std::string dir = make_scratch_dir();
    const std::string theirs = make_scratch_dir();
    const RunResult first = run_drumscore({"render", kGroove, "one.wav"}, dir);
    ASSERT_EQ(first.status, 0) << first.err;
    c.spoil(root, kit_used(first.err), theirs);
    const RunResult second = run_drumscore({"render", kGroove, "two.wav"}, dir);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(has(second.err, "warning: the kit cache is not used: ")) << second.err;
    EXPECT_TRUE(has(second.err, c.problem)) << second.err;
    const std::string private_kit = kit_used(second.err);
    EXPECT_EQ(private_kit.find(root), std::string::npos) << second.err;
    EXPECT_FALSE(file_exists(private_kit + "/kick.wav")) << "removed at exit";
    EXPECT_FALSE(file_exists(theirs + "/kick.wav")) << "nothing written into their folder";
    EXPECT_EQ(read_file(dir + "/two.wav"), read_file(dir + "/one.wav"));
  }
}

// The processes whose command line holds part (a batch's children have their parent's).
int running_with(const std::string& part) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = read_file(entry.path().string() + "/cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(part) != std::string::npos) ++count;
  }
  return count;
}

bool within_seconds(double seconds, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(KitsCache, AKilledRenderLeavesNoPrivateKitAndNoRenderBehind) {
  // A cache writable by others puts drumkit's kit in a private folder under TMPDIR;
  // a render killed while it renders (a long score of long crashes, on one thread)
  // removes it, and a killed batch takes its renders with it.
  const std::string root = make_scratch_dir();
  ASSERT_EQ(mkdir((root + "/drumrender").c_str(), 0777), 0);
  ASSERT_EQ(chmod((root + "/drumrender").c_str(), 0777), 0);
  const std::string dir = make_scratch_dir();
  std::string score = "len 600000 0 0\n";
  for (int i = 0; i < 80000; ++i) score += "s_crash " + std::to_string(i * 7.5) + " 0 0.1\n";  // seconds of work
  write_file(dir + "/long.txt", score);
  write_file(dir + "/long2.txt", score);
  const std::vector<std::vector<std::string>> runs = {
      {"render", "long.txt", "long.wav"},
      {"render", "-j", "2", "--out-dir", dir + "/batch", "long.txt", "long2.txt"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[1]);
    const std::string temp = make_scratch_dir();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("XDG_CACHE_HOME", root.c_str(), 1);
      ::setenv("TMPDIR", temp.c_str(), 1);
      ::setenv("DRUMRENDER_THREADS", "1", 1);
      const int null = ::open("/dev/null", O_RDWR);
      if (::chdir(dir.c_str()) != 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
        ::_exit(127);
      }
      std::vector<char*> argv{const_cast<char*>(DRUMSCORE_BIN)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(DRUMSCORE_BIN, argv.data());
      ::_exit(127);
    }
    const auto folders = [&] { return std::distance(std::filesystem::directory_iterator(temp), {}); };
    EXPECT_TRUE(within_seconds(20, [&] { return folders() > 0; }));
    if (args[1] == "-j") {  // both renders going (or done)
      within_seconds(20, [&] { return running_with(dir + "/batch") >= 3 || file_exists(dir + "/batch/long2.wav"); });
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(folders(), 0) << "the private kit is left in " << temp;
    // A render that outlived the batch would go on without its kit and write a file.
    EXPECT_TRUE(within_seconds(10, [&] { return running_with(dir + "/batch") == 0; }));
    for (const char* file : {"/long.wav", "/batch/long.wav", "/batch/long2.wav"}) {
      EXPECT_FALSE(file_exists(dir + file)) << file << " was written after the kill";
    }
  }
}

}  // namespace
}  // namespace drumtest

#endif
