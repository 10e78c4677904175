// Song input: what `drumscore render` is given, told apart by its content, and
// turned into a score in a file the checker can read again.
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
// Limits: a score in a regular file is never held in memory, whatever its size: its
// kind is told by reading it a block at a time, each line judged by its first
// kDetectLineBytes bytes, and the checker reads the file itself. An input that is
// not a regular file (a pipe, a terminal) is first copied into a temporary file, at
// most kMaxInputBytes (common/read_all.h). A tab or a MIDI file, at most
// kMaxInputBytes, is held while it is converted; the score made from it lies in a
// temporary file. Failures: read_song_input, scan_song_input, load_song_bytes and
// convert_to_score return -1 with the reason (or the reader's own messages on the
// source's stream).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "check/score_input.h"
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

// A line longer than this is judged by its first kDetectLineBytes bytes.
constexpr size_t kDetectLineBytes = size_t{1} << 20;

// Tells the kind of the bytes by their content. With score_decides it stops at the
// first score line, after which the kind is a score whatever follows (tab_line and
// ambiguous then say nothing of the lines after it): enough for a caller that reads
// an ambiguous text as a score, and it spares judging every later line as a tab's.
Detection detect_input(std::string_view bytes, bool score_decides = false);

// "score", "tab" or "midi" (--input's words); "auto" for kAuto.
const char* input_kind_name(InputKind kind);

// What a message calls the kind: "a score", "a tab", "a MIDI file"; "an input" for kAuto.
const char* input_kind_phrase(InputKind kind);

// Reads --input's value; 0, or -1 when it names no kind.
int parse_input_kind(const char* text, InputKind* kind);

// Whether the bytes hold nothing but white space (an empty input).
bool is_blank_input(std::string_view bytes);

// Whether one line (without its line end) reads as a drum tab line.
bool reads_as_tab_line(std::string_view line);

// Whether one line reads as a score command: a command name, a space, a number.
bool reads_as_score_line(std::string_view line);

// An input as opened: its file's status (for the output-is-input check), the input
// as a file that can be read again (its own regular file from where it stood, or a
// temporary copy), and the bytes of a tab or a MIDI file once load_song_bytes has
// read them.
struct SongInput {
  struct stat st {};
  ScoreInput file;
  int opened = -1;     // the descriptor opened for the input's path (-1 for standard input)
  std::string bytes;
};

// Opens the input named by path ("-": standard input) so that it can be read again.
// 0, or -1 with reason set. close_song_input closes what it opened.
int read_song_input(const std::string& path, SongInput* input, std::string* reason);
void close_song_input(SongInput* input);

// Tells the input's kind as detect_input does and whether it is blank (is_blank_input),
// reading it a block at a time. 0, or -1 with reason set when it cannot be read.
int scan_song_input(const SongInput& input, Detection* detection, bool* blank, std::string* reason);

// Reads the whole input into input->bytes (a tab or a MIDI file); 0, or -1 with
// reason set (a read error, or an input larger than kMaxInputBytes).
int load_song_bytes(SongInput* input, std::string* reason);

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
  int64_t base = 0;       // the offset of the score's start in fd
  bool owned = false;     // fd is a temporary file of the score's own (close_song_score closes it)
  bool has_clock = false; // a MIDI file: clock holds its tempo map and bars
  MidiClock clock;
  bool has_layout = false; // a tab: layout holds its bars in the order they play
  Layout layout;
  ReportCounts said;       // what the tab's or MIDI file's reader said, by kind
};

// Makes the score of input read as `kind` (kScore, kTab or kMidi): the input's
// file itself (or its copy), or the converted groove of its bytes (load_song_bytes),
// in a temporary file. The
// readers' warnings go to source. 0, or -1 when the input cannot be converted
// (the reader has said why) or no temporary file can hold it (said too).
int convert_to_score(const SongInput& input, InputKind kind, const ConvertOptions& options, const Source& source,
                     SongScore* score);
void close_song_score(SongScore* score);

}  // namespace drumrender
