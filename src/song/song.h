// Whole songs: renders a score, a drum tab or a Standard MIDI File of any length
// (up to --max-length) on drumrender's engine, after the checker's diagnostics,
// into a WAV or FLAC file, or as a WAV stream on a descriptor.
//
// The input is told apart by content (song/input.h) unless --input says what it
// is; a score is read where it lies (a pipe's through a temporary copy), and a tab
// or MIDI file is read whole and becomes its score, in a temporary file, its bytes
// let go before the render. The mix buffer is sized to the
// score: the larger of 10 s and the score's largest len (as the reader reads it),
// so a score within 10 s renders exactly drumrender's bytes; a len past
// --max-length (default an hour) is refused, nothing written. The checker renders
// the score (check/check.h); its diagnostics go to the error stream first, named
// after the input (`<stdin>` for standard input; for a tab or a MIDI file,
// `<score of NAME>`, whose lines are those of the score `drumscore tab` or
// `drumscore midi` writes). A score with errors, or one on which drumrender
// stops, is not rendered; warnings stop it only with --strict. --from and --to
// cut a section of the output (song/section.h). Memory: a tab or a MIDI file (at
// most kMaxInputBytes) while it is converted, never a score however large, then 2
// bytes a slot of the buffer where hits land, and the checker's bounded tables.
//
// Exit statuses (the verbs'): 0 written, 1 --strict and the checker warns
// (nothing written), 2 for a usage error, an input that cannot be read, is empty
// or cannot be converted, a score with errors, an output refused or not written.
// Nothing here ends the process.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "song/input.h"
#include "song/output.h"
#include "song/section.h"

namespace drumrender {

constexpr int kSongOk = 0;
constexpr int kSongWarnings = 1;
constexpr int kSongFailed = 2;

constexpr double kDefaultMaxLengthSeconds = 3600;
// The longest --max-length: the most slots a len can reach (ms_to_samples' int32 range).
constexpr double kMaxMaxLengthSeconds = 2147483647.0 / 44100.0;

// One render: the input and how to read it. parse_song_options fills it from
// the command line; the defaults are those of `drumscore render INPUT OUTPUT`.
struct SongRequest {
  std::string verb = "render";      // names the messages: "drumscore VERB: ..."
  std::string usage = "usage: drumscore render [OPTIONS] INPUT OUTPUT";  // shown after a usage error
  std::string input = "-";          // a path, or "-" for standard input
  InputKind kind = InputKind::kAuto;  // --input
  std::string kit;                  // --kit; "" for the default kit
  std::vector<std::string> maps;    // --map COMMAND=INSTRUMENT, in order
  ConvertOptions convert;           // --bpm, --steps-per-beat, --synth, --channel
  SongTime from;                    // --from
  SongTime to;                      // --to
  double max_length_seconds = kDefaultMaxLengthSeconds;  // --max-length
  bool strict = false;              // --strict
  bool verbose = false;             // -v: drumrender's log
  bool say_failure = true;          // print why a render fails (the batch names failures itself)
};

// Options a verb adds to the input options: getopt_long entries (ending in a zero
// entry) whose codes are at least kSongExtraCodes, and what takes their values.
constexpr int kSongExtraCodes = 1000;
struct SongExtraOptions {
  const option* table = nullptr;
  const char* short_options = "";   // their one-letter forms, getopt style ("j:")
  // 0 when the value is taken, -1 (message printed on err) when it is wrong.
  int (*take)(int code, const char* value, void* context, std::FILE* err) = nullptr;
  void* context = nullptr;
};

// The input options, for help texts: one line each.
extern const char kSongOptionsHelp[];

// Parses argv[1 ..] (argv[0] is the verb) for the input options (--kit, --map,
// --input, --bpm, --steps-per-beat, --synth, --channel, --from, --to,
// --max-length, --strict, -v) and those of extra, into request. Operands may
// stand anywhere; they end up in argv[returned index .. argc). Returns that
// index (>= 1), 0 after --help was asked for (the caller prints its help), or -1
// after a usage error, with the message on err.
int parse_song_options(int argc, char** argv, SongRequest* request, std::FILE* err,
                       const SongExtraOptions* extra = nullptr);

// Where a render goes: a file (path set), or a WAV stream on fd.
struct SongTarget {
  std::string path;   // "" for the stream
  int fd = -1;
  SongFormat format = SongFormat::kWav;
  // What the messages call the stream, and how a message about a render that
  // writes nothing ends ("" for "NAME not written", NAME the path or stream_name):
  // play's stream goes to a player, not to the standard output.
  std::string stream_name = "the standard output";
  std::string unwritten;
};

// What a render did, for the batch mode: its status and, when it failed, why.
struct SongOutcome {
  int status = kSongOk;
  std::string reason;   // one line; "" when written
};

// Renders the request to target: diagnostics and messages on err, drumrender's
// log (-v) on log. kit_dir is the kit already resolved (resolve_song_kit; "" for
// the current folder), or nullptr to resolve the request's kit once the input and
// the output are known to be usable. Returns the exit status and its reason.
SongOutcome render_song(const SongRequest& request, const std::string* kit_dir, const SongTarget& target,
                        std::FILE* err, std::FILE* log);

// Resolves the request's kit into *dir ("" for the current folder), its messages
// on err; 0, or -1 (message printed) when it cannot be had.
int resolve_song_kit(const SongRequest& request, std::string* dir, std::FILE* err);

// Renders the input as `drumscore render INPUT -` does and writes the WAV stream
// to fd: diagnostics on err first; a score with errors is not rendered (2);
// warnings do not stop it unless --strict (1); the log (-v) also goes to err.
// Returns render's exit status.
int render_song_to_fd(const SongRequest& request, int fd, std::FILE* err);

}  // namespace drumrender
