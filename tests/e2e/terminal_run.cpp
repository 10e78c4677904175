/*
 * Runs one child process with chosen standard streams on a pseudo-terminal and the rest on files
 * in a private scratch directory. The parent types the input on the master side, reads that side
 * until the terminal hangs up, and then collects the exit status. Reading comes before waiting,
 * since a child blocked on a full terminal buffer would never exit.
 */
#include "e2e/terminal_run.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace drumtest {

namespace {

constexpr unsigned kWatchdogSeconds = 30;  // only a run that hangs reaches it
constexpr char kCtrlD = 4;                 // end of input at the start of a line

int open_terminal(std::string* slave_name) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) return -1;
  *slave_name = name;
  return master;
}

void write_bytes(int fd, const std::string& bytes) {
  // A write may take only part of the bytes, so each pass resumes at done.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

RunResult run_on_terminal(const std::string& binary, const std::vector<std::string>& args, const std::string& dir,
                          const TerminalRun& how) {
  RunResult result;
  std::string slave_name;
  const int master = open_terminal(&slave_name);
  if (master < 0) return result;
  // The parent holds the slave open until the child has it, so the terminal is set
  // up before anything is typed.
  const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    ::close(master);
    return result;
  }
  // Raw mode stops the terminal from turning "\n" into "\r\n", so "end\n" arrives as four bytes.
  if (how.stdout_terminal || how.stderr_terminal) {
    termios mode {};
    ::tcgetattr(slave, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave, TCSANOW, &mode);
  }
  const std::string io = make_scratch_dir();
  write_file(io + "/stdin", how.input);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(kWatchdogSeconds);
    const int in = how.stdin_terminal ? slave : ::open((io + "/stdin").c_str(), O_RDONLY);
    const int out = how.stdout_terminal ? slave : ::open((io + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // With both flags set, stderr still goes to its file, which keeps shown free of messages.
    const int err = how.stderr_terminal && !how.stdout_terminal
                        ? slave
                        : ::open((io + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(127);
    if (::chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    _exit(127);
  }
  ::close(slave);
  // Ctrl-D ends the input only after a newline; after a partial line it would just hand that line
  // over.
  if (how.stdin_terminal) write_bytes(master, how.input + kCtrlD);
  // The terminal's output up to its hang-up, when the child (its last holder) ends.
  std::string shown;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(master, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    // On Linux the hang-up arrives as a read error (EIO), so a negative count is the normal end
    // here.
    if (n <= 0) break;
    shown.append(block, static_cast<size_t>(n));
  }
  ::close(master);
  int wstatus = 0;
  // A child killed by the alarm has not exited normally, so status stays -1; 127 means its setup
  // or execv failed.
  if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  result.out = how.stdout_terminal ? shown : read_file(io + "/stdout");
  result.err = how.stderr_terminal && !how.stdout_terminal ? shown : read_file(io + "/stderr");
  std::filesystem::remove_all(io);
  return result;
}

}  // namespace drumtest
