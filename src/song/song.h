// STAND-IN, replaced when the song room lands: the lead drops this header and
// song_stand_in.cpp at that merge and keeps the song room's own, which has the
// same two calls. Until then it renders what play needs: a score, a drum tab or a
// Standard MIDI File, within drumrender's 10-second buffer.
//
// Rendering one input for a caller that wants the WAV stream on a descriptor, as
// `drumscore render INPUT -` writes it: the checker's diagnostics first, on err; a
// score with errors writes nothing; warnings do not stop it (unless --strict).
//
// Limits: the input is read whole, at most kMaxInputBytes (common/read_all.h); the
// output is at most the 10-second mix buffer; --from, --to and --max-length are
// refused. Failure values: parse_song_options -1 (message on err); render_song_to_fd
// 2 for errors (diagnostics or a message on err), 1 for --strict with warnings.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace drumrender {

struct SongRequest {
  std::string input = "-";        // the file; "-" for standard input
  std::string input_kind;         // --input score|tab|midi; "" to tell by content
  std::string kit;                // --kit K; "" for the default kit
  std::vector<std::string> maps;  // --map COMMAND=INSTRUMENT, in order
  double bpm = 0;                 // --bpm for a tab; 0 when not given
  int steps_per_beat = 0;         // --steps-per-beat for a tab; 0 when not given
  bool synth = false;             // --synth: a tab or MIDI file plays the synthesized drums
  int channel = 0;                // --channel for a MIDI file; 0 when not given
  bool strict = false;            // --strict: nothing written when the checker warns
  bool verbose = false;           // -v: drumrender's log on err
};

// Parses render's input options from argv[1 ..] (argv[0] is the verb) into request,
// operands left for the caller; the index of the first operand, or -1 after a
// usage message on err.
int parse_song_options(int argc, char** argv, SongRequest* request, std::FILE* err);

// Renders request.input as `drumscore render INPUT -` does, the WAV stream written
// to fd; returns render's exit status (0 written, 1 --strict with warnings, 2 errors).
int render_song_to_fd(const SongRequest& request, int fd, std::FILE* err);

}  // namespace drumrender
