// Players: which one is chosen, what it is given, and that stopping one ends its
// whole process group, also when it ignores SIGTERM.
#include "play/player.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/run_binary.h"

namespace drumtest {
namespace {

using drumrender::PlayerCommand;

// The mode is the point of the helper: chmod sets it exactly, whatever the umask, so 0755 gives an
// executable candidate and 0644 one that the search must pass over.
void make_program(const std::string& path, mode_t mode) {
  write_file(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), mode);
}

TEST(FindPlayer, TheVariableThenTheFirstCandidateOnPath) {
  const std::string root = make_scratch_dir();
  const std::string low = root + "/low";      // aplay and play, paplay not executable, pw-play a folder
  const std::string high = root + "/high";    // pw-play
  const std::string empty = root + "/empty";
  ::mkdir(low.c_str(), 0755);
  ::mkdir(high.c_str(), 0755);
  ::mkdir(empty.c_str(), 0755);
  make_program(low + "/aplay", 0755);
  make_program(low + "/play", 0755);
  make_program(low + "/paplay", 0644);
  ::mkdir((low + "/pw-play").c_str(), 0755);
  make_program(high + "/pw-play", 0755);
  struct Case {
    const char* rule;
    const char* env;
    std::string path;
    bool found;
    std::vector<std::string> argv;
    const char* shown;
    // Only the row with an empty PATH entry sets this; the default lets the other rows leave it
    // out.
    std::string cwd = "";  // the current folder during the search, when not ""
  };
  // In the row with low before high, aplay in low comes first on PATH, yet pw-play in high must
  // win. That row also shows that the folder low/pw-play and the non-executable low/paplay are
  // passed over.
  const Case cases[] = {
      {"the variable wins, run by the shell", "sox -q - -d", low, true, {"/bin/sh", "-c", "exec sox -q - -d"}, "sox -q - -d"},
      {"an empty variable is unset", "", low, true, {low + "/aplay", "-q"}, "aplay -q"},
      {"a variable of blanks is unset", " \t ", low, true, {low + "/aplay", "-q"}, "aplay -q"},
      {"candidates in their order, not PATH's", nullptr, low + ":" + high, true, {high + "/pw-play", "-"}, "pw-play -"},
      {"an empty PATH entry is the current folder", nullptr, ":" + empty, true, {"./aplay", "-q"}, "aplay -q", low},
      {"none found", nullptr, empty, false, {}, ""},
  };
  for (const Case& c : cases) {
    PlayerCommand command;
    // The current folder belongs to the whole process, so it is put back before the next row;
    // EXPECT_EQ does not return on failure, so the restore still runs.
    const std::string home = std::filesystem::current_path();
    if (!c.cwd.empty()) std::filesystem::current_path(c.cwd);
    EXPECT_EQ(drumrender::find_player(c.env, c.path.c_str(), &command), c.found) << c.rule;
    std::filesystem::current_path(home);
    if (!c.found) continue;
    EXPECT_EQ(command.argv, c.argv) << c.rule;
    EXPECT_EQ(command.shown, c.shown) << c.rule;
  }
  // sox's play takes the WAV stream on standard input.
  PlayerCommand sox;
  // Added only after the loop, because the "none found" row needs this folder without any player.
  make_program(empty + "/play", 0755);
  ASSERT_TRUE(drumrender::find_player(nullptr, empty.c_str(), &sox));
  EXPECT_EQ(sox.shown, "play -q -t wav -");
}

TEST(StartPlayer, ReadsThePipeToItsEnd) {
  const std::string dir = make_scratch_dir();
  // With exec the shell becomes cat, so the pid waited for below and its exit status are cat's
  // own.
  PlayerCommand command{{"/bin/sh", "-c", "exec cat > '" + dir + "/got'"}, "cat"};
  drumrender::Player player;
  ASSERT_EQ(drumrender::start_player(command, &player), 0);
  const std::string bytes = "RIFF and more";
  ASSERT_EQ(::write(player.input, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // cat ends only at end of file, so waitpid would block if the write end stayed open.
  drumrender::close_player_input(&player);
  int status = -1;
  ASSERT_EQ(::waitpid(player.pid, &status, 0), player.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(dir + "/got"), bytes);
}

// Reads the first three fields of /proc/PID/stat: pid, name and state. A failed read means there
// is no such process; a zombie (Z) has ended too and merely waits for its parent to reap it.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  return !(stat >> pid_field >> name >> state) || state == "Z";
}

TEST(StopPlayer, EndsTheWholeGroupEvenWhenTermIsIgnored) {
  const std::string dir = make_scratch_dir();
  // The shell and its child both ignore SIGTERM; only the kill after the grace time ends them.
  PlayerCommand command{{"/bin/sh", "-c", "trap '' TERM; sleep 60 & echo $! > '" + dir + "/child'; wait"}, "sh"};
  drumrender::Player player;
  ASSERT_EQ(drumrender::start_player(command, &player), 0);
  std::string child;
  // The shell sets its trap before it writes this file, so once the pid is there SIGTERM is
  // already ignored. The wait is at most 500 times 10 ms, about 5 s.
  for (int i = 0; i < 500 && (child = read_file(dir + "/child")).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(child.empty());
  drumrender::stop_player(&player);
  EXPECT_EQ(player.pid, -1);
  EXPECT_EQ(player.input, -1);
  const pid_t sleeper = std::stoi(child);
  // The sleeper is the shell's child, not ours, so waitpid cannot be used on it. Polling gives up
  // after about 5 s, far short of its 60 s sleep, so a normal end cannot pass for a kill.
  for (int i = 0; i < 500 && !process_gone(sleeper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(process_gone(sleeper));
}

}  // namespace
}  // namespace drumtest
