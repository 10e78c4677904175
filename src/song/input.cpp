/*
 * Tells MIDI files, tabs and scores apart by content, then makes the chosen kind available as a
 * score on a descriptor. The calls run in order: read_song_input opens, scan_song_input judges,
 * load_song_bytes fills the bytes that a tab or MIDI file needs, and convert_to_score produces the
 * SongScore. A plain score borrows the input's descriptor, so the SongInput must stay open while
 * that SongScore is in use. detect_input and scan_song_input share detect_line and
 * finish_detection, so text in memory and text read in blocks are judged by the same rules.
 */
#include "song/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/read_all.h"
#include "driver/dispatch.h"
#include "import/tab_lines.h"

namespace drumrender {

namespace {

constexpr char kMidiMagic[] = "MThd";
constexpr size_t kMidiMagicBytes = 4;
// The UTF-8 mark is three bytes; sizeof also counts the terminating NUL, hence the - 1 wherever it
// is used.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

bool blank(char c) { return c == ' ' || c == '\t'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool reads_as_tab_line(std::string_view line) {
  // The tab reader's own reading of a line, on a copy of it alone.
  if (line.size() >= sizeof kByteOrderMark - 1 && line.substr(0, sizeof kByteOrderMark - 1) == kByteOrderMark) {
    line.remove_prefix(sizeof kByteOrderMark - 1);
  }
  if (line.size() > kMaxInputBytes) return false;
  // Runs before the copy and the vector below, so a line refused here costs no allocation.
  if (!may_read_as_tab_line(line.data(), 0, static_cast<uint32_t>(line.size()))) return false;
  const std::string text(line);
  std::vector<BarSpan> pool;
  TabLine tab;
  LineProblem problem;
  // Only the verdict matters: the bars, tab and problem filled in here are dropped.
  return read_tab_line(text.data(), 0, static_cast<uint32_t>(text.size()), 1, &pool, &tab, &problem) == LineRead::kTab;
}

// Looks only as far as the number's first digit. "NAME  -.5" passes for a known command: the extra
// space, the sign and the point are skipped and 5 is a digit. A line that starts with a space
// fails, as does one with only a tab character after the name.
bool reads_as_score_line(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return false;
  const std::string name(line.substr(0, space));
  if (command_row(name.c_str()) < 0) return false;
  size_t at = space + 1;
  while (at < line.size() && (blank(line[at]) || line[at] == '\v' || line[at] == '\f')) ++at;
  if (at < line.size() && (line[at] == '+' || line[at] == '-')) ++at;
  if (at < line.size() && line[at] == '.') ++at;
  return at < line.size() && digit(line[at]);
}

namespace {

// Smaller than kDetectLineBytes: a line of that full length spans at least 16 blocks, so the scan
// must carry partial lines over.
constexpr size_t kScanBlockBytes = 65536;

bool starts_as_midi(std::string_view bytes) {
  // The size test comes first because memcmp would read past the end of a shorter view.
  return bytes.size() >= kMidiMagicBytes && std::memcmp(bytes.data(), kMidiMagic, kMidiMagicBytes) == 0;
}

bool blank_byte(char c) { return blank(c) || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Judges line `number` (without its line feed) for detect_input and scan_song_input.
void detect_line(std::string_view line, int64_t number, Detection* d) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The score test goes first, and the line that sets score_line is not tried as a tab, so one
  // line cannot make the input ambiguous by itself. Numbers start at 1, which leaves 0 to mean
  // none.
  if (d->score_line == 0 && reads_as_score_line(line)) d->score_line = number;
  if (d->tab_line == 0 && d->score_line != number && reads_as_tab_line(line)) d->tab_line = number;
}

// Only the first line of each sort is kept, so once both are set no later line can change the
// result.
bool detection_done(const Detection& d) { return d.tab_line != 0 && d.score_line != 0; }

void finish_detection(Detection* d) {
  d->ambiguous = d->tab_line != 0 && d->score_line != 0;
  d->kind = d->tab_line != 0 && d->score_line == 0 ? InputKind::kTab : InputKind::kScore;
}

}  // namespace

Detection detect_input(std::string_view bytes, bool score_decides) {
  Detection d;
  if (starts_as_midi(bytes)) {
    d.kind = InputKind::kMidi;
    return d;
  }
  size_t start = 0;
  for (int64_t number = 1; start < bytes.size() && !detection_done(d) && !(score_decides && d.score_line != 0); ++number) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    detect_line(bytes.substr(start, std::min(end - start, kDetectLineBytes)), number, &d);
    // Without a final line feed, end is the size and start passes it, ending the loop. A line feed
    // as the last byte adds no empty line after it.
    start = end + 1;
  }
  finish_detection(&d);
  return d;
}

const char* input_kind_name(InputKind kind) {
  switch (kind) {
    case InputKind::kAuto: return "auto";
    case InputKind::kScore: return "score";
    case InputKind::kTab: return "tab";
    case InputKind::kMidi: return "midi";
  }
  return "auto";
}

const char* input_kind_phrase(InputKind kind) {
  switch (kind) {
    case InputKind::kAuto: return "an input";
    case InputKind::kScore: return "a score";
    case InputKind::kTab: return "a tab";
    case InputKind::kMidi: return "a MIDI file";
  }
  return "an input";
}

int parse_input_kind(const char* text, InputKind* kind) {
  // Compares with input_kind_name, so the accepted words and the printed ones cannot drift apart.
  // The match is exact, case included, and *kind is untouched on failure.
  for (InputKind k : {InputKind::kAuto, InputKind::kScore, InputKind::kTab, InputKind::kMidi}) {
    if (std::strcmp(text, input_kind_name(k)) == 0) {
      *kind = k;
      return 0;
    }
  }
  return -1;
}

bool is_blank_input(std::string_view bytes) {
  for (char c : bytes) {
    if (!blank_byte(c)) return false;
  }
  return true;
}

int read_song_input(const std::string& path, SongInput* input, std::string* reason) {
  const bool from_stdin = path == "-";
  int fd = STDIN_FILENO;
  if (!from_stdin) {
    // Never one of the standard descriptors, even when one is closed: a closed
    // standard output must not become the input.
    const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // F_DUPFD_CLOEXEC picks the lowest free descriptor from 3 up: if open returned 1, the input
    // moves to 3 or higher and 1 is closed again.
    fd = opened >= 0 && opened <= STDERR_FILENO ? ::fcntl(opened, F_DUPFD_CLOEXEC, STDERR_FILENO + 1) : opened;
    // close may change errno, which must still hold the reason open or fcntl failed.
    const int saved = errno;
    if (opened >= 0 && opened != fd) ::close(opened);
    errno = saved;
    if (fd < 0) {
      *reason = std::strerror(errno);
      return -1;
    }
    // Recorded before the checks below, so close_song_input can release it even when this function
    // fails. Standard input leaves it at -1 and is not closed through it.
    input->opened = fd;
  }
  if (::fstat(fd, &input->st) != 0) {
    *reason = std::strerror(errno);
    return -1;
  }
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(input->st.st_mode)) {
    *reason = std::strerror(EISDIR);
    return -1;
  }
  return open_score_input(fd, &input->file, reason);
}

void close_song_input(SongInput* input) {
  close_score_input(&input->file);
  if (input->opened >= 0) ::close(input->opened);
  input->opened = -1;
}

int scan_song_input(const SongInput& input, Detection* detection, bool* blank, std::string* reason) {
  *detection = Detection{};
  *blank = true;
  std::vector<char> block(kScanBlockBytes);
  std::string line;     // the line being read, at most kDetectLineBytes of it
  int64_t number = 1;
  int64_t offset = 0;
  for (;;) {
    // A read of 0 bytes means either the end or an error; clearing errno first lets the next test
    // tell them apart.
    errno = 0;
    const size_t got = read_raw(input.file, offset, block.data(), block.size());
    if (got == 0 && errno != 0) {
      *reason = std::strerror(errno);
      return -1;
    }
    if (offset == 0 && starts_as_midi(std::string_view(block.data(), got))) {
      detection->kind = InputKind::kMidi;
      *blank = false;
      return 0;
    }
    if (got == 0) break;
    for (size_t at = 0; at < got;) {
      const char* feed = static_cast<const char*>(std::memchr(block.data() + at, '\n', got - at));
      const size_t end = feed != nullptr ? static_cast<size_t>(feed - block.data()) : got;
      for (size_t i = at; i < end && *blank; ++i) *blank = blank_byte(block[i]);
      // Adds to what earlier blocks left in line. Once line holds kDetectLineBytes the count is 0,
      // so the rest of a long line is passed over without using memory.
      line.append(block.data() + at, std::min(end - at, kDetectLineBytes - line.size()));
      // The line goes on in the next block: it stays in line, unjudged and with its number
      // unchanged.
      if (feed == nullptr) break;
      detect_line(line, number++, detection);
      line.clear();
      at = end + 1;
    }
    offset += static_cast<int64_t>(got);
    if (detection_done(*detection) && !*blank) break;
  }
  // The last line may lack a line feed. After an early stop this call changes nothing, since both
  // line numbers are already set.
  if (!line.empty()) detect_line(line, number, detection);
  finish_detection(detection);
  return 0;
}

int load_song_bytes(SongInput* input, std::string* reason) {
  input->bytes.clear();
  // Puts the input back at its start, wherever earlier reading left it, before the whole of it is
  // read.
  if (rewind_score_input(input->file) != 0) {
    *reason = std::strerror(errno);
    return -1;
  }
  return read_all_fd(input->file.fd, &input->bytes, reason);
}

namespace {

// A temporary file holding the score (removed once closed); -1 with a message on source.
int temporary_score(const Source& source, std::FILE** file) {
  *file = std::tmpfile();
  if (*file == nullptr) {
    report(source, 0, "error", "cannot make a temporary file for the score (%s)", std::strerror(errno));
    return -1;
  }
  return 0;
}

// Hands the finished temporary file to score as a descriptor at its start; -1 (message said) when it cannot be.
int keep_score(std::FILE* file, const Source& source, SongScore* score) {
  // Buffered writes can fail as late as the flush, so both it and the error flag are checked. The
  // duplicate keeps the temporary file alive after fclose below.
  const int fd = std::fflush(file) == 0 && !std::ferror(file) ? ::dup(fileno(file)) : -1;
  std::fclose(file);
  // The duplicate shares its offset with the stream's descriptor, which writing left past the
  // start.
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    report(source, 0, "error", "cannot write the score into a temporary file (%s)", std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  score->fd = fd;
  score->owned = true;
  return 0;
}

}  // namespace

int convert_to_score(const SongInput& input, InputKind kind, const ConvertOptions& options, const Source& source,
                     SongScore* score) {
  *score = SongScore{};
  score->kind = kind == InputKind::kAuto ? InputKind::kScore : kind;
  if (score->kind == InputKind::kScore) {
    // The input's own file, or its copy: read where it stands, never held.
    if (rewind_score_input(input.file) != 0) {
      report(source, 0, "error", "cannot read the score again (%s)", std::strerror(errno));
      return -1;
    }
    // Borrowed: owned stays false, so close_song_score leaves this descriptor to close_song_input.
    score->fd = input.file.fd;
    score->base = input.file.base;
    return 0;
  }
  std::FILE* file = nullptr;
  if (temporary_score(source, &file) != 0) return -1;
  if (score->kind == InputKind::kTab) {
    // Written as the hits are made; the layout is read once more, quietly (its
    // messages were said), for the bars a section may name.
    const int written = write_tab_score(input.bytes.data(), input.bytes.size(), options.tab, options.synth, source, file);
    if (written != 0) {
      std::fclose(file);
      if (written == kTabWriteFailed) {
        report(source, 0, "error", "cannot write the score into a temporary file (%s)", std::strerror(errno));
      }
      return -1;
    }
    std::FILE* quiet = std::fopen("/dev/null", "w");
    // If /dev/null cannot be opened, the messages are repeated on the source's stream and the
    // conversion goes on.
    const Source silent{source.name, quiet != nullptr ? quiet : source.err};
    // A failure here does not fail the conversion: has_layout stays false, and place_song_time
    // then refuses BAR:BEAT times while seconds still work.
    score->has_layout = read_layout(input.bytes.data(), input.bytes.size(), options.tab, silent, &score->layout) == 0;
    if (quiet != nullptr) std::fclose(quiet);
    return keep_score(file, source, score);
  }
  Groove groove;
  int read = 0;
  if (!midi_supported()) {
    report(source, 0, "error", "this drumscore was built without MIDI support (Debian: install libsmf-dev and rebuild)");
    read = -1;
  } else {
    read = read_midi(reinterpret_cast<const uint8_t*>(input.bytes.data()), input.bytes.size(), options.midi, source,
                     &groove, &score->clock);
    // The clock is filled by the same read as the groove, so MIDI needs no second pass as a tab
    // does.
    score->has_clock = read == 0;
  }
  if (read != 0) {
    std::fclose(file);
    return -1;
  }
  if (write_score(groove, options.synth, source, file) != 0) {
    std::fclose(file);
    report(source, 0, "error", "cannot write the score into a temporary file (%s)", std::strerror(errno));
    return -1;
  }
  // keep_score closes file whether it succeeds or not, so it must not be closed again here.
  return keep_score(file, source, score);
}

void close_song_score(SongScore* score) {
  // Closes only a temporary file of the score's own. Resetting both fields makes a second call do
  // nothing.
  if (score->owned && score->fd >= 0) ::close(score->fd);
  score->fd = -1;
  score->owned = false;
}

}  // namespace drumrender
