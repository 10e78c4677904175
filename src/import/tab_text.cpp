/*
 * Picks tempos, time signatures, beat counts, accents and repeats out of single lines of text. The
 * tempo and time signature readers try position after position and stop at the first match, the
 * tempo reader through small matchers that each test one place. The count and accent readers
 * instead walk the line once, keep the display column as they go, and give up at the first
 * character that does not belong. The repeat readers leave the marker itself to read_repeat_marker
 * and check what stands around it. No call depends on an earlier one.
 */
#include "import/tab_text.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "import/tab_lines.h"

namespace drumrender {

namespace {

// Only s is folded to lower case, so word must be given in lower case. Just letters count as
// neighbours that spoil a match: `tempo120` holds the word `tempo`, `tempos` does not.
bool word_at(std::string_view s, size_t i, const char* word) {
  const size_t n = std::strlen(word);
  if (i + n > s.size()) return false;
  for (size_t k = 0; k < n; ++k) {
    if (tab_lower(s[i + k]) != word[k]) return false;
  }
  return (i == 0 || !tab_alpha(s[i - 1])) && (i + n == s.size() || !tab_alpha(s[i + n]));
}

// A number (`96`, `92.5`) at s[i]: true, the value and *next past it.
bool number_at(std::string_view s, size_t i, double* value, size_t* next) {
  // A start inside a number is refused, or a scan over `120` could also find 20 and 0.
  if (i >= s.size() || !tab_digit(s[i]) || (i > 0 && (tab_digit(s[i - 1]) || s[i - 1] == '.'))) return false;
  size_t j = i;
  while (j < s.size() && tab_digit(s[j])) ++j;
  // The point belongs to the number only with a digit behind it: `96.` gives 96 and leaves *next
  // on the point.
  if (j + 1 < s.size() && s[j] == '.' && tab_digit(s[j + 1])) {
    ++j;
    while (j < s.size() && tab_digit(s[j])) ++j;
  }
  // The length includes the point.
  if (j - i > 16) return false;
  *value = std::strtod(std::string(s.substr(i, j - i)).c_str(), nullptr);
  *next = j;
  return true;
}

// The number after a tempo word, past blanks and `:`, `=`, `~`, brackets, and
// after `tempo` a dash too (`Tempo - 132`, `Tempo \u2013 132`; after `bpm` a dash
// parts it from what follows: `120 bpm - 4/4`).
bool number_after(std::string_view s, size_t i, double* value, bool dash = false) {
  size_t skipped = 0;
  while (i < s.size() && skipped < 8) {
    // strchr also finds the terminating zero of its list, so a NUL in the line has to be ruled out
    // separately.
    if (std::strchr(" \t:=~()", s[i]) != nullptr && s[i] != '\0') {
      ++i;
    } else if (dash && s[i] == '-') {
      ++i;
    } else if (dash && s.compare(i, 3, "\xE2\x80\x93") == 0) {
      i += 3;   // U+2013 EN DASH
    } else {
      break;
    }
    ++skipped;
  }
  size_t next = 0;
  return number_at(s, i, value, &next);
}

// `q = 140`, `q. = 60`, `♩ = 120` at s[i]: true, the count and the quarter notes
// of the note counted.
bool note_tempo_at(std::string_view s, size_t i, double* bpm, double* note) {
  // Reads s[i] unchecked, so i must be below s.size(). *bpm and *note are written only on success,
  // which lets read_tempo keep its *note of 0 while it tries further positions.
  size_t j = i;
  if (s[j] == 'q' || s[j] == 'Q') {
    if (i > 0 && tab_alnum(s[i - 1])) return false;
    ++j;
  } else if (s.compare(j, 3, "\xE2\x99\xA9") == 0) {
    j += 3;
  } else {
    return false;
  }
  const bool dotted = j < s.size() && s[j] == '.';
  if (dotted) ++j;
  while (j < s.size() && tab_blank(s[j])) ++j;
  if (j >= s.size() || s[j] != '=') return false;
  ++j;
  while (j < s.size() && tab_blank(s[j])) ++j;
  size_t next = 0;
  double value = 0;
  if (!number_at(s, j, &value, &next)) return false;
  *bpm = value;
  *note = dotted ? 1.5 : 1;
  return true;
}

// Expects w in lower case and compares it whole: `trip` and `let` are two counts, and a run such
// as `ea` is none.
bool is_count_word(std::string_view w) {
  static const char* const kWords[] = {"e", "a", "and", "an", "n", "ee", "y", "ah", "uh", "ta", "ti",
                                       "te", "ka", "ki", "ga", "la", "li", "le", "da", "di", "trip", "let"};
  for (const char* word : kWords) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

bool read_tempo(std::string_view line, double* bpm, double* note) {
  *note = 0;
  // Each pass covers the whole line before the next begins, so the word `tempo` wins over `bpm`,
  // and both over a note, wherever they stand. `Tempo: q = 140` fails here, because no number
  // follows the colon, and is found by the last pass.
  for (size_t i = 0; i < line.size(); ++i) {
    if (word_at(line, i, "tempo") && number_after(line, i + 5, bpm, true)) return true;
  }
  for (size_t i = 0; i < line.size(); ++i) {
    const bool bpm_word = i + 3 <= line.size() && tab_lower(line[i]) == 'b' && tab_lower(line[i + 1]) == 'p' &&
                          tab_lower(line[i + 2]) == 'm' && (i == 0 || !tab_alpha(line[i - 1])) &&
                          (i + 3 == line.size() || !tab_alpha(line[i + 3]));
    if (!bpm_word) continue;
    if (number_after(line, i + 3, bpm)) return true;
    size_t j = i;
    while (j > 0 && tab_blank(line[j - 1])) --j;
    // For `96 BPM`, j stops just past the 6 and start goes back to the 9. The number must end
    // exactly at j, so `1.2.3 bpm` is refused: only `1.2` reads as a number.
    size_t start = j;
    while (start > 0 && (tab_digit(line[start - 1]) || line[start - 1] == '.')) --start;
    size_t next = 0;
    if (start < j && number_at(line, start, bpm, &next) && next == j) return true;
  }
  for (size_t i = 0; i < line.size(); ++i) {
    if (note_tempo_at(line, i, bpm, note)) return true;
  }
  return false;
}

bool read_time_signature(std::string_view line, int* numerator, int* denominator) {
  for (size_t i = 0; i < line.size(); ++i) {
    // Skips digits in the middle of a number, word or fraction, so the 8 of `12/8/24` cannot start
    // a signature.
    const bool joined = i > 0 && (tab_alnum(line[i - 1]) || line[i - 1] == '/' || line[i - 1] == '.');
    if (!tab_digit(line[i]) || joined) continue;
    size_t j = i;
    // Three digits at most keep the sum small; a fourth stands where the slash must be and ends
    // the attempt.
    int top = 0;
    while (j < line.size() && tab_digit(line[j]) && j - i < 3) top = top * 10 + (line[j++] - '0');
    if (j >= line.size() || line[j] != '/') continue;
    size_t k = j + 1;
    int bottom = 0;
    while (k < line.size() && tab_digit(line[k]) && k - j < 4) bottom = bottom * 10 + (line[k++] - '0');
    // A second slash or a trailing letter rules the fraction out, as in `12/8/24`.
    if (k == j + 1 || (k < line.size() && (tab_alnum(line[k]) || line[k] == '/'))) continue;
    if (top >= 2 && top <= 32 && (bottom == 2 || bottom == 4 || bottom == 8 || bottom == 16)) {
      *numerator = top;
      *denominator = bottom;
      return true;
    }
  }
  return false;
}

// On false, *columns and *per_beat may hold what was read before the line failed.
bool read_count_line(std::string_view line, std::vector<uint32_t>* columns, int* per_beat) {
  columns->clear();
  *per_beat = 0;
  int numbers = 0;
  size_t i = 0;
  while (i < line.size() && tab_blank(line[i])) ++i;
  for (const char* word : {"counting", "counts", "count", "beats", "beat"}) {
    if (word_at(line, i, word)) {
      i += std::strlen(word);
      if (i < line.size() && (line[i] == ':' || line[i] == '|')) ++i;
      break;
    }
  }
  bool one = false;
  // The text skipped so far takes up room on screen, so counting starts at its display width, not
  // at 0. From here on just one-byte characters are accepted, and bytes and columns advance alike
  // except at tabs.
  uint32_t column = display_column(line.data(), 0, static_cast<uint32_t>(i));
  while (i < line.size()) {
    const char c = line[i];
    if (tab_blank(c) || c == '|' || c == '-' || c == '.') {
      // A tab at column 3 leads to 8, one at column 8 to 16.
      column = c == '\t' ? (column / 8 + 1) * 8 : column + 1;
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (tab_digit(c)) {
      while (j < line.size() && tab_digit(line[j])) ++j;
      // Three or more digits become 0, which the range check below refuses, so atoi never gets a
      // long number.
      const int n = j - i <= 2 ? std::atoi(std::string(line.substr(i, j - i)).c_str()) : 0;
      if (n < 1 || n > 16) return false;
      one = one || n == 1;
      ++numbers;
    } else if (tab_alpha(c)) {
      while (j < line.size() && tab_alpha(line[j])) ++j;
      std::string word(line.substr(i, j - i));
      for (char& w : word) w = tab_lower(w);
      if (!is_count_word(word)) return false;
    } else if (c != '+' && c != '&') {
      return false;
    }
    // Counts from the first number up to the second: in `1 e + a 2 e + a` the marks 1, e, + and a
    // give 4, and the 2 ends it. Marks ahead of the first number are not included.
    if (numbers == 1) ++*per_beat;
    columns->push_back(column);
    column += static_cast<uint32_t>(j - i);
    i = j;
  }
  // Requiring a 1 and a second count keeps a stray number or word from passing as a count line.
  return one && columns->size() >= 2;
}

// *letters_only says something only when the result is true; it starts true and stays so on a
// blank line.
bool read_accent_line(std::string_view line, std::vector<uint32_t>* columns, bool* letters_only) {
  columns->clear();
  *letters_only = true;
  uint32_t column = 0;
  for (char c : line) {
    if (c == '>' || c == '^' || c == 'A') {
      columns->push_back(column);
      if (c != 'A') *letters_only = false;
    } else if (!tab_blank(c) && c != '|') {
      return false;
    }
    column = c == '\t' ? (column / 8 + 1) * 8 : column + 1;
  }
  return !columns->empty();
}

bool reads_as_unlabeled_cells(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && tab_blank(line[i])) ++i;
  return i < line.size() && line[i] == '|' && looks_like_cells(line.substr(i + 1));
}

namespace {

// A repeat marker and nothing else but blanks.
int64_t marker_alone(std::string_view line) {
  size_t used = 0;
  const int64_t count = read_repeat_marker(line, &used);
  if (count == 0) return 0;
  // `used` is where the marker ended, so other text behind it turns the result into 0.
  for (size_t i = used; i < line.size(); ++i) {
    if (!tab_blank(line[i])) return 0;
  }
  return count;
}

}  // namespace

int64_t read_repeat_line(std::string_view line) {
  // `Repeat 4x`, `(repeat x4)`: the word before the count says what it is.
  size_t from = 0;
  size_t to = line.size();
  while (from < to && tab_blank(line[from])) ++from;
  while (to > from && tab_blank(line[to - 1])) --to;
  const bool bracket = to - from >= 2 && line[from] == '(' && line[to - 1] == ')';
  if (word_at(line, from + (bracket ? 1 : 0), "repeat")) {
    // Cuts off the word and any brackets: `(repeat x4)` has 11 characters, and 3 from index 7
    // leave ` x4`. The lengths cannot go below zero, since the word has already matched inside the
    // trimmed text.
    std::string_view rest = line.substr(from + (bracket ? 7 : 6), to - from - (bracket ? 8 : 6));
    if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    // A blank must come before the count, so `repeat4x` and `repeat:4x` give 0.
    if (rest.empty() || !tab_blank(rest.front())) return 0;
    return marker_alone(rest);
  }
  return marker_alone(line);
}

int64_t read_heading_repeat(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && tab_blank(line[end - 1])) --end;
  // The marker is one of the last words (`x4`, `x 4`, `( x4 )`): a few at most.
  int words = 0;
  // Walks back over word starts, down to index 1: a marker at the very start of the line has no
  // heading before it.
  for (size_t at = end; at-- > 1 && words < 4;) {
    if (!tab_blank(line[at - 1]) || tab_blank(line[at])) continue;
    ++words;
    size_t used = 0;
    const int64_t count = read_repeat_marker(line.substr(at, end - at), &used);
    // The marker must reach the end of the trimmed line. In `Chorus ( x4 )` the tries at `)` and
    // `x4 )` fail, and the one at `( x4 )` fits.
    if (count == 0 || at + used != end) continue;
    // A letter must stand before the marker, so `12 x4` is no heading and gives 0.
    for (size_t i = 0; i < at; ++i) {
      if (tab_alpha(line[i])) return count;
    }
    return 0;
  }
  return 0;
}

}  // namespace drumrender
