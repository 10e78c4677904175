// Audio players for drumscore play: which one to run, starting it with a pipe on
// its standard input, and stopping it.
//
// The player is the command line in $DRUMSCORE_PLAYER, run as
// `/bin/sh -c "exec $DRUMSCORE_PLAYER"` (the user's own text, split as the shell
// splits it), else the first of kPlayerCandidates found on PATH. Finding one reads
// only the two variables and the PATH folders, never the input, so a missing player
// is reported at once.
//
// A player runs in a process group of its own with the default signal handling:
// a terminal's Ctrl-C reaches drumscore alone, which then stops the player with
// SIGTERM to its group (SIGKILL after kPlayerStopGraceMs). The pipe's write end is
// non-blocking and close-on-exec, so that no other child holds it open and the
// player sees its end as soon as drumscore closes it.
//
// Failures: find_player false when no player is found; start_player -1 with errno
// set when the pipe cannot be made or the player cannot be started.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace drumrender {

// Tried in this order on PATH: the program, then its arguments.
struct PlayerCandidate {
  const char* program;
  const char* arguments[5];  // nullptr-terminated
};
inline constexpr PlayerCandidate kPlayerCandidates[] = {
    {"pw-play", {"-", nullptr}},
    {"paplay", {nullptr}},
    {"aplay", {"-q", nullptr}},
    {"play", {"-q", "-t", "wav", "-", nullptr}},
};

// How long a stopped player has to end before it is killed.
constexpr int kPlayerStopGraceMs = 1000;

struct PlayerCommand {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string shown;              // as a user would type it: "aplay -q"
};

// A running player: its process (the leader of its group) and the pipe to it.
struct Player {
  pid_t pid = -1;
  int input = -1;  // the write end of its standard input; -1 once closed
};

// The player for env_player ($DRUMSCORE_PLAYER; nullptr, "" or blanks when unset) and
// path ($PATH; nullptr when unset); false when there is none.
bool find_player(const char* env_player, const char* path, PlayerCommand* out);

// Starts command with a new pipe on its standard input; 0, or -1 with errno set.
int start_player(const PlayerCommand& command, Player* player);

// Closes the pipe to the player (it then reads the end of its input).
void close_player_input(Player* player);

// Stops the player (pipe closed, SIGTERM to its group, SIGKILL after the grace
// time) and reaps it; nothing when none runs.
void stop_player(Player* player);

// "exited with status 3", "was killed by signal 9": a wait status in words.
std::string describe_wait_status(int status);

}  // namespace drumrender
