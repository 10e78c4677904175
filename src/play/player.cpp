#include "play/player.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace drumrender {

namespace {

// What execvp uses when PATH is unset.
constexpr const char* kDefaultPath = "/bin:/usr/bin";
constexpr long kStopPollNs = 1'000'000;

bool is_executable(const std::string& path) {
  struct stat st {};
  // Folders usually carry the execute bit too, so access alone would accept one; hence the
  // regular-file test.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first PATH folder holding program as an executable file; "" when none does.
// An empty entry is the current folder, as for the shell.
std::string search_path(const char* path, const char* program) {
  const std::string folders = path != nullptr ? path : kDefaultPath;
  size_t begin = 0;
  // With "/a::/b" and program x the candidates are /a/x, ./x and /b/x. An empty PATH is one empty
  // entry and searches the current folder; only nullptr takes the default.
  for (;;) {
    const size_t end = folders.find(':', begin);
    const size_t length = end == std::string::npos ? folders.size() - begin : end - begin;
    const std::string candidate = (length == 0 ? std::string(".") : folders.substr(begin, length)) + "/" + program;
    if (is_executable(candidate)) return candidate;
    if (end == std::string::npos) return "";
    begin = end + 1;
  }
}

// Moves fd above the standard descriptors (a parent without standard input would
// otherwise get its pipe as descriptor 0); keeps close-on-exec. -1 on failure.
int above_standard(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // close may change errno, and the caller needs the one from fcntl.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

void sleep_ns(long ns) {
  timespec pause{0, ns};
  // An interrupted nanosleep writes the time left into pause, so the next round sleeps only the
  // rest.
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// A variable of blanks alone names no program: the shell would run nothing and
// report success, so play would say it played what nobody heard.
bool names_a_command(const char* text) {
  if (text == nullptr) return false;
  for (; *text != '\0'; ++text) {
    if (*text != ' ' && *text != '\t' && *text != '\n') return true;
  }
  return false;
}

}  // namespace

bool find_player(const char* env_player, const char* path, PlayerCommand* out) {
  if (names_a_command(env_player)) {
    out->argv = {"/bin/sh", "-c", std::string("exec ") + env_player};
    out->shown = env_player;
    return true;
  }
  for (const PlayerCandidate& candidate : kPlayerCandidates) {
    const std::string found = search_path(path, candidate.program);
    if (found.empty()) continue;
    out->argv = {found};
    out->shown = candidate.program;
    for (const char* const* a = candidate.arguments; *a != nullptr; ++a) {
      out->argv.emplace_back(*a);
      out->shown += std::string(" ") + *a;
    }
    return true;
  }
  return false;
}

int start_player(const PlayerCommand& command, Player* player) {
  int ends[2];
  if (command.argv.empty() || ::pipe2(ends, O_CLOEXEC) != 0) return -1;
  ends[0] = above_standard(ends[0]);
  ends[1] = above_standard(ends[1]);
  if (ends[0] < 0 || ends[1] < 0 || ::fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) {
    const int saved = errno;
    if (ends[0] >= 0) ::close(ends[0]);
    if (ends[1] >= 0) ::close(ends[1]);
    errno = saved;
    return -1;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The copy made by dup2 has no close-on-exec flag, so descriptor 0 survives into the player
  // while both original ends close there. This needs ends[0] to differ from 0, which
  // above_standard ensures.
  posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
  // A group of its own, every signal at its default and none blocked: drumscore
  // ignores SIGPIPE and blocks the signals it reads through a descriptor.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // Group 0 makes the child's own pid its group id, which lets stop_player signal -pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const std::string& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ends[0]);
  if (spawned != 0) {
    ::close(ends[1]);
    // posix_spawn returns its error number, so it is copied to errno for the caller.
    errno = spawned;
    return -1;
  }
  player->pid = pid;
  player->input = ends[1];
  return 0;
}

void close_player_input(Player* player) {
  if (player->input >= 0) ::close(player->input);
  player->input = -1;
}

void stop_player(Player* player) {
  close_player_input(player);
  // Without this check -pid would be 1 or 0, and kill would reach process 1 or the caller's own
  // group.
  if (player->pid <= 0) return;
  if (::kill(-player->pid, SIGTERM) != 0) ::kill(player->pid, SIGTERM);
  int status = 0;
  for (long waited = 0; waited < kPlayerStopGraceMs * 1'000'000L; waited += kStopPollNs) {
    const pid_t got = ::waitpid(player->pid, &status, WNOHANG);
    // waitpid gives 0 while the player still runs. An error other than EINTR means there is no
    // such child left to wait for, so that ends the wait too.
    if (got == player->pid || (got < 0 && errno != EINTR)) {
      player->pid = -1;
      return;
    }
    sleep_ns(kStopPollNs);
  }
  if (::kill(-player->pid, SIGKILL) != 0) ::kill(player->pid, SIGKILL);
  while (::waitpid(player->pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The pid is free for reuse once reaped, so it must not be signalled again.
  player->pid = -1;
}

std::string describe_wait_status(int status) {
  // On Linux status 768 is 3 << 8 and gives "exited with status 3"; a plain 9 is death by signal
  // 9.
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return "was killed by signal " + std::to_string(WTERMSIG(status)) + (name != nullptr ? std::string(" (") + name + ")" : "");
  }
  return "ended with wait status " + std::to_string(status);
}

}  // namespace drumrender
