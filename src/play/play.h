// drumscore play: hears a score, drum tab or MIDI file at once, through an audio
// player, and with --watch again at every save.
//
// Each round renders the input in a child process of its own (the engine's tables
// are process-wide and a render leaves them changed; a child also keeps this
// process's memory the same however many rounds it plays) into an anonymous
// in-memory file, exactly the WAV stream of `drumscore render INPUT -`. Only a
// render that succeeds reaches the player: its diagnostics come first, on
// standard error, and a score with errors is not played. The kit is resolved once,
// when play starts, and every round renders with it. The stream is then fed to
// the player (player.h) through a non-blocking pipe, while one poll loop also
// watches the input (watch.h) and reads SIGINT, SIGTERM, SIGHUP and SIGCHLD from
// a signalfd. SIGPIPE is ignored: a player that ends early is a failed write.
//
// --watch: a save that has been quiet for kSettleMs is rendered and, when good,
// stops the playback still running and starts the new one; one line a round on
// standard error. --loop: the newest good render again each time the player ends.
// SIGINT, SIGTERM or SIGHUP (the terminal closed) stops the player and ends with
// status 0, the private kit folder removed. Nothing is written to disk.
//
// Exit status: 0 played (or interrupted); 1 --strict and the checker warns; 2 a
// usage error, no player, a player that fails, a score with errors, or the input's
// folder gone while watching.
#pragma once

namespace drumrender {

// drumscore play [--watch] [--loop] [render's input options] INPUT; argv[0] is the verb.
int run_play_verb(int argc, char** argv);

}  // namespace drumrender
