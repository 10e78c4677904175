// Song input: what `drumscore render` is given, read whole, told apart by its
// content, and turned into a score in a file the checker can read again.
//
// Three kinds: a Standard MIDI File (its first four bytes are `MThd`), a drum tab
// (it holds lines that read as tab lines: a drum label, `|` or `:`, then cells)
// and a score (anything else: the checker explains what a score that is none of
// them does). A text that holds both tab lines and score lines (a command name
// followed by a number) is ambiguous: the caller asks for --input. A tab or a
// MIDI file becomes the score `drumscore tab` or `drumscore midi` would write,
// through the same import readers; a MIDI file also keeps its tempo map and bars
// (MidiClock), a tab its layout (its bars in the order they play), so that
// BAR:BEAT times can be placed.
//
// Limits: the input is at most kMaxInputBytes (common/read_all.h), held while it is
// read and converted; the score made from it lies in a temporary file. Failures:
// read_song_input and convert_to_score return -1 with the reason (or the
// reader's own messages on the source's stream).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "import/groove.h"
#include "import/midi.h"
#include "import/midi_clock.h"
#include "import/tab.h"
#include "import/tab_layout.h"

namespace drumrender {

enum class InputKind { kAuto, kScore, kTab, kMidi };

// What detect_input found.
struct Detection {
  InputKind kind = InputKind::kScore;  // never kAuto
  bool ambiguous = false;              // both tab lines and score lines: kind is not to be trusted
  int64_t tab_line = 0;                // the first line that reads as a tab line (0: none)
  int64_t score_line = 0;              // the first line that reads as a score command (0: none)
};

// Tells the kind of the bytes by their content.
Detection detect_input(std::string_view bytes);

// "score", "tab" or "midi" (for --input and messages); "auto" for kAuto.
const char* input_kind_name(InputKind kind);

// Reads --input's value; 0, or -1 when it names no kind.
int parse_input_kind(const char* text, InputKind* kind);

// Whether the bytes hold nothing but white space (an empty input).
bool is_blank_input(std::string_view bytes);

// Whether one line (without its line end) reads as a drum tab line.
bool reads_as_tab_line(std::string_view line);

// Whether one line reads as a score command: a command name, a space, a number.
bool reads_as_score_line(std::string_view line);

// An input as read: its bytes, its file's status (for the output-is-input check)
// and, for a regular file, its descriptor, open at its start (-1 otherwise).
struct SongInput {
  std::string bytes;
  struct stat st {};
  int fd = -1;
};

// Reads the input named by path ("-": standard input) whole. 0, or -1 with reason
// set. close_song_input closes what it opened.
int read_song_input(const std::string& path, SongInput* input, std::string* reason);
void close_song_input(SongInput* input);

// How a tab or MIDI file is converted (the options of `drumscore tab` and `midi`).
struct ConvertOptions {
  TabOptions tab;
  MidiOptions midi;
  bool synth = false;
};

// The score of an input, ready for the checker: in a regular file, so that the
// checker and the length reader can read it again without holding it.
struct SongScore {
  InputKind kind = InputKind::kScore;
  int fd = -1;            // at its start; the input's own file for a score, else a temporary file
  bool owned = false;     // fd is a temporary file of the score's own (close_song_score closes it)
  bool has_clock = false; // a MIDI file: clock holds its tempo map and bars
  MidiClock clock;
  bool has_layout = false; // a tab: layout holds its bars in the order they play
  Layout layout;
};

// Makes the score of input read as `kind` (kScore, kTab or kMidi): the input's
// file itself, or its bytes, or the converted groove, in a temporary file. The
// readers' warnings go to source. 0, or -1 when the input cannot be converted
// (the reader has said why) or no temporary file can hold it (said too).
int convert_to_score(const SongInput& input, InputKind kind, const ConvertOptions& options, const Source& source,
                     SongScore* score);
void close_song_score(SongScore* score);

}  // namespace drumrender
