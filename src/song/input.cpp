#include "song/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/read_all.h"
#include "driver/dispatch.h"

namespace drumrender {

namespace {

constexpr char kMidiMagic[] = "MThd";
constexpr size_t kMidiMagicBytes = 4;
constexpr size_t kMaxLabelBytes = 24;   // a tab line's drum label
constexpr size_t kMinTabCells = 2;      // a label, a bar line and one character is not yet a tab

bool blank(char c) { return c == ' ' || c == '\t'; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Characters a tab's cells are written with: rests, hits, accents, ghosts, flams,
// chokes, grouping spaces and bar lines.
bool cell_char(char c) { return std::strchr("-._ xoXOgfdr@#bsc+*()|%", c) != nullptr && c != '\0'; }
bool note_char(char c) { return std::strchr("xoXOgfdr@#bsc+*", c) != nullptr && c != '\0'; }
bool rest_char(char c) { return c == '-' || c == '.' || c == '_'; }

}  // namespace

bool reads_as_tab_line(std::string_view line) {
  size_t at = 0;
  while (at < line.size() && blank(line[at])) ++at;
  // The label: a drum's name or code, starting with a letter.
  const size_t label = at;
  if (at >= line.size() || !alpha(line[at])) return false;
  while (at < line.size() && at - label < kMaxLabelBytes &&
         (alpha(line[at]) || digit(line[at]) || std::strchr(" -._()[]", line[at]) != nullptr)) {
    ++at;
  }
  if (at >= line.size() || (line[at] != '|' && line[at] != ':')) return false;
  ++at;
  // The cells, up to a closing bar line and whatever follows it (a repeat count).
  size_t end = line.size();
  while (end > at && (blank(line[end - 1]) || line[end - 1] == '\r')) --end;
  const size_t last_bar = line.rfind('|', end == 0 ? 0 : end - 1);
  if (last_bar != std::string_view::npos && last_bar >= at) end = last_bar;
  size_t cells = 0;
  bool rest_or_note = false;
  for (size_t i = at; i < end; ++i) {
    const char c = line[i];
    if (!cell_char(c) && !blank(c)) return false;
    if (rest_char(c) || note_char(c)) {
      ++cells;
      rest_or_note = true;
    }
  }
  return rest_or_note && cells >= kMinTabCells;
}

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

Detection detect_input(std::string_view bytes) {
  Detection d;
  if (bytes.size() >= kMidiMagicBytes && std::memcmp(bytes.data(), kMidiMagic, kMidiMagicBytes) == 0) {
    d.kind = InputKind::kMidi;
    return d;
  }
  size_t start = 0;
  for (int64_t number = 1; start < bytes.size() && (d.tab_line == 0 || d.score_line == 0); ++number) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (d.score_line == 0 && reads_as_score_line(line)) d.score_line = number;
    if (d.tab_line == 0 && d.score_line != number && reads_as_tab_line(line)) d.tab_line = number;
    start = end + 1;
  }
  d.ambiguous = d.tab_line != 0 && d.score_line != 0;
  d.kind = d.tab_line != 0 && d.score_line == 0 ? InputKind::kTab : InputKind::kScore;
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

int parse_input_kind(const char* text, InputKind* kind) {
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
    if (!blank(c) && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

int read_song_input(const std::string& path, SongInput* input, std::string* reason) {
  const bool from_stdin = path == "-";
  const int fd = from_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return -1;
  }
  int status = 0;
  if (::fstat(fd, &input->st) != 0) {
    *reason = std::strerror(errno);
    status = -1;
  } else if (S_ISDIR(input->st.st_mode)) {
    *reason = std::strerror(EISDIR);
    status = -1;
  } else {
    status = read_all_fd(fd, &input->bytes, reason);
  }
  // A regular file is read again from its start by the checker; nothing else can be.
  if (status == 0 && !from_stdin && S_ISREG(input->st.st_mode) && ::lseek(fd, 0, SEEK_SET) == 0) {
    input->fd = fd;
  } else if (!from_stdin) {
    ::close(fd);
  }
  return status;
}

void close_song_input(SongInput* input) {
  if (input->fd >= 0) ::close(input->fd);
  input->fd = -1;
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
  const int fd = std::fflush(file) == 0 && !std::ferror(file) ? ::dup(fileno(file)) : -1;
  std::fclose(file);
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
  if (score->kind == InputKind::kScore && input.fd >= 0) {
    score->fd = input.fd;
    return 0;
  }
  std::FILE* file = nullptr;
  if (temporary_score(source, &file) != 0) return -1;
  if (score->kind == InputKind::kScore) {
    if (std::fwrite(input.bytes.data(), 1, input.bytes.size(), file) != input.bytes.size()) {
      std::fclose(file);
      report(source, 0, "error", "cannot write the score into a temporary file (%s)", std::strerror(errno));
      return -1;
    }
    return keep_score(file, source, score);
  }
  Groove groove;
  int read = 0;
  if (score->kind == InputKind::kTab) {
    read = parse_tab(input.bytes.data(), input.bytes.size(), options.tab, source, &groove);
  } else if (!midi_supported()) {
    report(source, 0, "error", "this drumscore was built without MIDI support (Debian: install libsmf-dev and rebuild)");
    read = -1;
  } else {
    read = read_midi(reinterpret_cast<const uint8_t*>(input.bytes.data()), input.bytes.size(), options.midi, source,
                     &groove, &score->clock);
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
  return keep_score(file, source, score);
}

void close_song_score(SongScore* score) {
  if (score->owned && score->fd >= 0) ::close(score->fd);
  score->fd = -1;
  score->owned = false;
}

}  // namespace drumrender
