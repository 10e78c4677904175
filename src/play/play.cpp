#include "play/play.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "play/player.h"
#include "play/watch.h"
#include "song/song.h"

namespace drumrender {

namespace {

constexpr int kPlayOk = 0;
constexpr int kPlayErrors = 2;

// The most the player is handed at once: a pipe's usual capacity.
constexpr size_t kFeedBytes = 64 * 1024;
// A canonical WAV stream: the data's size at byte 40, mono 16-bit samples at 44.1 kHz.
constexpr off_t kWavDataSizeAt = 40;
constexpr off_t kWavHeaderSize = 44;
constexpr double kWavBytesPerSecond = 2 * 44100.0;
constexpr int64_t kNsPerMs = 1'000'000;

constexpr const char* kUsage =
    "usage: drumscore play [--watch] [--loop] [--kit KIT] [--map COMMAND=INSTRUMENT]...\n"
    "                      [render's input options] INPUT\n";

constexpr const char* kHelp =
    "Renders INPUT (a score, an ASCII drum tab or a Standard MIDI File; - for standard\n"
    "input) in memory, exactly as `drumscore render INPUT -` does, and plays it: the\n"
    "checker's diagnostics first, on standard error; a score with errors is not played.\n"
    "The player is the command line in $DRUMSCORE_PLAYER, else the first found of\n"
    "pw-play, paplay, aplay and sox's play; it reads the WAV stream on its standard input.\n"
    "\n"
    "  --watch          play, then play again at every save of INPUT (editors that\n"
    "                   rename a new file over it too): a save stops the playback still\n"
    "                   running; a save with errors shows them and keeps the old one;\n"
    "                   one line a round; Ctrl-C ends\n"
    "  --loop           play again and again until interrupted (with --watch: the\n"
    "                   newest good version each time round)\n"
    "  --kit, --map, --input, --bpm, --steps-per-beat, --synth, --channel, --strict, -v\n"
    "                   as for drumscore render\n"
    "  -h, --help       show this help\n"
    "\n"
    "Exit status: 0 played or interrupted, 1 --strict with warnings, 2 errors (no\n"
    "player, a player that fails, a score with errors).\n";

constexpr const char* kNoPlayer =
    "drumscore: no audio player found; install sox, alsa-utils or pulseaudio-utils, or set DRUMSCORE_PLAYER\n";

struct PlayOptions {
  bool watch = false;
  bool loop = false;
  SongRequest request;
};

// One render in its child: the process and the in-memory file it writes.
struct Render {
  pid_t pid = -1;
  int wav = -1;
};

struct Session {
  const PlayOptions* options = nullptr;
  std::string name;        // INPUT as given, for the round lines
  std::string kit_dir;     // the kit every round renders with ("" for the current folder)
  PlayerCommand command;
  FileWatch watch;
  int signals = -1;        // the signalfd of SIGINT, SIGTERM, SIGHUP and SIGCHLD
  Render render;           // the render running, if any
  int wav = -1;            // the newest good render's stream
  off_t wav_size = 0;
  Player player;
  off_t fed = 0;           // bytes of the stream handed to the current player
  bool cut_short = false;  // the current player stopped reading before the end
  bool save_pending = false;
  int64_t settle_deadline = 0;  // CLOCK_MONOTONIC ns at which the pending save is played
  std::vector<char> block = std::vector<char>(kFeedBytes);
  bool done = false;
  int status = kPlayOk;
};

int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

int usage_error(const std::string& what) {
  std::fprintf(stderr, "drumscore play: %s\n%sTry 'drumscore play --help'.\n", what.c_str(), kUsage);
  return kPlayErrors;
}

void end_session(Session* s, int status) {
  s->done = true;
  s->status = status;
}

// Seconds of audio in the stream, from its header's data size.
double stream_seconds(int wav, off_t size) {
  unsigned char field[4] = {};
  int64_t data = size - kWavHeaderSize;
  if (::pread(wav, field, sizeof field, kWavDataSizeAt) == static_cast<ssize_t>(sizeof field)) {
    const int64_t declared = field[0] | field[1] << 8 | field[2] << 16 | static_cast<int64_t>(field[3]) << 24;
    if (declared < data) data = declared;
  }
  return data > 0 ? static_cast<double>(data) / kWavBytesPerSecond : 0.0;
}

// Hands the player as much of the stream as its pipe takes now; closes the pipe
// after the last byte, or when the player has stopped reading.
void feed_player(Session* s) {
  while (s->player.input >= 0) {
    if (s->fed >= s->wav_size) {
      close_player_input(&s->player);
      return;
    }
    const size_t want = static_cast<size_t>(std::min<off_t>(s->wav_size - s->fed, static_cast<off_t>(kFeedBytes)));
    const ssize_t got = ::pread(s->wav, s->block.data(), want, s->fed);
    if (got <= 0) {
      std::fprintf(stderr, "drumscore play: cannot read the rendered stream (%s)\n",
                   got < 0 ? std::strerror(errno) : "cut short");
      close_player_input(&s->player);
      return;
    }
    const ssize_t put = ::write(s->player.input, s->block.data(), static_cast<size_t>(got));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) return;
    if (put < 0) {  // EPIPE: the player has ended or closed its input
      s->cut_short = true;
      close_player_input(&s->player);
      return;
    }
    s->fed += put;
  }
}

// Stops whatever plays and starts the player on the newest stream, from its start.
void begin_playback(Session* s) {
  stop_player(&s->player);
  s->fed = 0;
  s->cut_short = false;
  if (start_player(s->command, &s->player) != 0) {
    std::fprintf(stderr, "drumscore play: cannot start the player `%s` (%s)\n", s->command.shown.c_str(),
                 std::strerror(errno));
    if (!s->options->watch) end_session(s, kPlayErrors);
    return;
  }
  feed_player(s);
}

// Renders the input in a child process into a new in-memory file.
void start_render(Session* s) {
  const int wav = ::memfd_create("drumscore-play", MFD_CLOEXEC);
  if (wav < 0) {
    std::fprintf(stderr, "drumscore play: cannot hold the rendered stream in memory (%s)\n", std::strerror(errno));
    if (!s->options->watch) end_session(s, kPlayErrors);
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child dies of the signals the parent reads, and holds none of its descriptors
    // but the file it writes: the player must see its pipe's end when the parent closes it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close(s->signals);
    if (s->watch.fd >= 0) ::close(s->watch.fd);
    if (s->player.input >= 0) ::close(s->player.input);
    if (s->wav >= 0) ::close(s->wav);
    SongTarget target;
    target.fd = wav;
    target.stream_name = "the stream for the player";
    target.unwritten = "nothing played";
    const int status = render_song(s->options->request, &s->kit_dir, target, stderr, stderr).status;
    std::fflush(stderr);
    ::_exit(status);
  }
  if (pid < 0) {
    std::fprintf(stderr, "drumscore play: cannot start the render (%s)\n", std::strerror(errno));
    ::close(wav);
    if (!s->options->watch) end_session(s, kPlayErrors);
    return;
  }
  s->render.pid = pid;
  s->render.wav = wav;
}

void say_waiting(const Session* s, const char* what) {
  std::fprintf(stderr, "%s: %s; waiting for changes, Ctrl-C ends\n", s->name.c_str(), what);
  std::fflush(stderr);
}

// A render has ended: a good stream replaces the old one and plays, unless a newer
// save is already waiting; a failed one leaves the old playback as it is.
void render_ended(Session* s, int wait_status) {
  const int wav = s->render.wav;
  s->render = Render{};
  const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : kPlayErrors;
  if (!WIFEXITED(wait_status)) {
    std::fprintf(stderr, "drumscore play: the render %s\n", describe_wait_status(wait_status).c_str());
  }
  if (status != kPlayOk || s->save_pending) {
    ::close(wav);
    if (s->save_pending) return;
    if (s->options->watch) {
      say_waiting(s, "not played");
    } else {
      end_session(s, status);
    }
    return;
  }
  if (s->wav >= 0) ::close(s->wav);
  s->wav = wav;
  s->wav_size = ::lseek(wav, 0, SEEK_END);
  begin_playback(s);
  if (s->options->watch) {
    char what[64];
    std::snprintf(what, sizeof what, "played %.1f s", stream_seconds(s->wav, s->wav_size));
    say_waiting(s, what);
  }
}

// The player has ended on its own: again with --loop, else done (without --watch).
void player_ended(Session* s, int wait_status) {
  s->player.pid = -1;
  close_player_input(&s->player);
  const bool ok = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
  if (!ok) {
    std::fprintf(stderr, "drumscore play: the player `%s` %s\n", s->command.shown.c_str(),
                 describe_wait_status(wait_status).c_str());
    if (!s->options->watch) end_session(s, kPlayErrors);
    return;
  }
  if (s->options->loop && s->cut_short) {
    std::fprintf(stderr, "drumscore play: the player `%s` stopped reading before the end; not looping\n",
                 s->command.shown.c_str());
    if (!s->options->watch) end_session(s, kPlayErrors);
    return;
  }
  if (s->options->loop) {
    begin_playback(s);
  } else if (!s->options->watch) {
    end_session(s, kPlayOk);
  }
}

// Reads the signals that arrived: an interrupt or a hang-up ends the session, a
// child's end is reaped.
void read_signals(Session* s) {
  signalfd_siginfo info{};
  bool children = false;
  while (::read(s->signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM || info.ssi_signo == SIGHUP) {
      end_session(s, kPlayOk);
      return;
    }
    if (info.ssi_signo == SIGCHLD) children = true;
  }
  if (!children) return;
  int wait_status = 0;
  if (s->render.pid > 0 && ::waitpid(s->render.pid, &wait_status, WNOHANG) == s->render.pid) {
    render_ended(s, wait_status);
  }
  if (s->player.pid > 0 && ::waitpid(s->player.pid, &wait_status, WNOHANG) == s->player.pid) {
    player_ended(s, wait_status);
  }
}

void watch_events(Session* s) {
  const WatchEvents events = read_file_watch(&s->watch);
  if (events == kWatchSaved) {
    s->save_pending = true;
    s->settle_deadline = now_ns() + kSettleMs * kNsPerMs;
  } else if (events == kWatchGone) {
    std::fprintf(stderr, "drumscore play: the folder of %s is gone; stopped watching\n", s->name.c_str());
    end_session(s, kPlayErrors);
  }
}

// The poll loop: signals, saves, the pipe to the player and the settle time.
void run_session(Session* s) {
  start_render(s);
  while (!s->done) {
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {s->signals, POLLIN, 0};
    const nfds_t watch_at = count;
    if (s->watch.fd >= 0) fds[count++] = {s->watch.fd, POLLIN, 0};
    const nfds_t player_at = count;
    if (s->player.input >= 0) fds[count++] = {s->player.input, POLLOUT, 0};
    int timeout = -1;
    if (s->save_pending && s->render.pid < 0) {
      const int64_t left = s->settle_deadline - now_ns();
      timeout = left <= 0 ? 0 : static_cast<int>((left + kNsPerMs - 1) / kNsPerMs);
    }
    if (::poll(fds, count, timeout) < 0 && errno != EINTR) {
      std::fprintf(stderr, "drumscore play: %s\n", std::strerror(errno));
      end_session(s, kPlayErrors);
      break;
    }
    if (fds[0].revents != 0) read_signals(s);
    if (s->done) break;
    if (watch_at < count && fds[watch_at].fd == s->watch.fd && fds[watch_at].revents != 0) watch_events(s);
    if (s->done) break;
    if (player_at < count && fds[player_at].fd == s->player.input && fds[player_at].revents != 0) feed_player(s);
    if (s->save_pending && s->render.pid < 0 && now_ns() >= s->settle_deadline) {
      s->save_pending = false;
      start_render(s);
    }
  }
  if (s->render.pid > 0) {
    ::kill(s->render.pid, SIGKILL);
    while (::waitpid(s->render.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(s->render.wav);
    s->render = Render{};
  }
  stop_player(&s->player);
  if (s->wav >= 0) ::close(s->wav);
  s->wav = -1;
}

// Play's own options (--watch, --loop, --help) come out of argv wherever they
// stand before a `--`; the rest are render's input options and INPUT.
int parse_play_options(int argc, char** argv, PlayOptions* options, std::vector<char*>* rest) {
  bool operands_only = false;
  rest->push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!operands_only && a == "--watch") {
      options->watch = true;
    } else if (!operands_only && a == "--loop") {
      options->loop = true;
    } else if (!operands_only && (a == "--help" || a == "-h")) {
      std::printf("%s\n%s", kUsage, kHelp);
      return 1;
    } else {
      if (a == "--") operands_only = true;
      rest->push_back(argv[i]);
    }
  }
  rest->push_back(nullptr);
  return 0;
}

}  // namespace

int run_play_verb(int argc, char** argv) {
  PlayOptions options;
  std::vector<char*> rest;
  if (parse_play_options(argc, argv, &options, &rest) != 0) return kPlayOk;
  options.request.verb = "play";
  options.request.usage = std::string(kUsage, std::strlen(kUsage) - 1);  // without its last line end
  const int first = parse_song_options(static_cast<int>(rest.size()) - 1, rest.data(), &options.request, stderr);
  if (first < 0) return kPlayErrors;  // the message and the usage are printed
  if (first == 0) {  // --help after a --
    std::printf("%s\n%s", kUsage, kHelp);
    return kPlayOk;
  }
  const int operands = static_cast<int>(rest.size()) - 1 - first;
  if (operands != 1) return usage_error(operands == 0 ? "needs INPUT" : "one INPUT at most");
  options.request.input = rest[static_cast<size_t>(first)];
  if (options.watch && options.request.input == "-") return usage_error("--watch needs a file, not standard input");

  // The player comes first: without one, nothing else is worth waiting for.
  Session session;
  session.options = &options;
  session.name = options.request.input;
  if (!find_player(std::getenv("DRUMSCORE_PLAYER"), std::getenv("PATH"), &session.command)) {
    std::fputs(kNoPlayer, stderr);
    return kPlayErrors;
  }
  if (options.watch && open_file_watch(options.request.input, &session.watch) != 0) {
    std::fprintf(stderr, "drumscore play: cannot watch %s (%s)\n", session.name.c_str(), std::strerror(errno));
    return kPlayErrors;
  }
  // The kit is had once, here: its note is said once, and a private kit folder
  // (an untrusted cache) is made once and removed when play ends, which a round's
  // child, ending with _exit, would not do.
  if (resolve_song_kit(options.request, &session.kit_dir, stderr) != 0) {
    close_file_watch(&session.watch);
    return kPlayErrors;
  }

  sigset_t handled;
  sigset_t old_mask;
  sigemptyset(&handled);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGHUP);  // the terminal closed: as Ctrl-C, so no player or kit folder outlives play
  sigaddset(&handled, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &handled, &old_mask);
  struct sigaction ignore {};
  struct sigaction old_pipe {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  session.signals = ::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
  if (session.signals < 0) {
    std::fprintf(stderr, "drumscore play: cannot read signals (%s)\n", std::strerror(errno));
    end_session(&session, kPlayErrors);
  } else {
    run_session(&session);
    ::close(session.signals);
  }
  close_file_watch(&session.watch);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  return session.status;
}

}  // namespace drumrender
