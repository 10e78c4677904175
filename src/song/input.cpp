#include "song/input.h"

#include <fcntl.h>
#include <unistd.h>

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
  const std::string text(line);
  std::vector<BarSpan> pool;
  TabLine tab;
  LineProblem problem;
  return read_tab_line(text.data(), 0, static_cast<uint32_t>(text.size()), 1, &pool, &tab, &problem) == LineRead::kTab;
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
    const Source silent{source.name, quiet != nullptr ? quiet : source.err};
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
