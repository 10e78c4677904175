// What a line's text says (see check_internal.h): lines that stop the run or are
// skipped, unknown names and the names meant, input quirks. Each rule looks only at
// the piece in hand; the few that need the raw bytes (columns after a dropped
// carriage return, the lines after a stop) read them from the score's file.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "check/check_internal.h"
#include "common/edit_distance.h"
#include "common/escape.h"
#include "driver/dispatch.h"

namespace drumrender {

namespace check_detail {

namespace {

constexpr char kCarriageReturn = 13;
constexpr const char* kBom = "\xEF\xBB\xBF";
constexpr size_t kBomBytes = 3;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_with_bom(std::string_view t) { return t.substr(0, kBomBytes) == kBom; }

// A line meant as a comment: starts with '#' (after a byte-order mark, if any).
bool looks_like_comment(std::string_view t) {
  const size_t at = starts_with_bom(t) ? kBomBytes : 0;
  return t.size() > at && t[at] == '#';
}

// A comment written as other languages write them: `//` or `;`.
bool foreign_comment(std::string_view t) { return t.substr(0, 2) == "//" || t.substr(0, 1) == ";"; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const char* ordinal(int i) {
  static const char* const kWords[] = {"first number (start)", "second number (length)", "third number (volume)"};
  return kWords[std::clamp(i, 0, 2)];
}

// raw_column of a character at or after the piece's first dropped carriage return.
int64_t raw_column_after_cr(Checker& c, const ScoreLineEvent& e, size_t index) {
  const int64_t line_start = raw_line_start(c.input, e.line);
  if (line_start < 0) return e.column + static_cast<int64_t>(index);
  // Each character of the text took at most two raw bytes.
  std::string raw(2 * (index + 1) + 1, '\0');
  raw.resize(read_raw(*c.input, line_start + e.column - 1, raw.data(), raw.size()));
  size_t r = 0;
  size_t j = 0;
  for (;;) {
    if (r < raw.size() && raw[r] == kCarriageReturn) ++r;  // dropped; the next byte is taken as it is
    if (j == index || r >= raw.size()) break;
    ++r;
    ++j;
  }
  return e.column + static_cast<int64_t>(r);
}

// The raw column of character `index` of a piece's text: a carriage return dropped
// inside it stands in the raw line but not in the text.
inline int64_t raw_column(Checker& c, const ScoreLineEvent& e, size_t index) {
  if (e.cr_column == 0 || static_cast<int64_t>(index) + e.column < e.cr_column) {
    return e.column + static_cast<int64_t>(index);
  }
  return raw_column_after_cr(c, e, index);
}

// Why number `index` (0-based) of a skipped line could not be read.
void explain_unreadable(Checker& c, const ScoreLineEvent& e, std::string_view t, std::string_view name) {
  if (!c.f.room(Severity::kWarning)) return;
  const int index = e.numbers_read;
  const size_t stop = std::min(e.scan_end, t.size());  // just past the last number read (or the first space + 1)
  size_t q = stop;
  while (q < t.size() && is_blank(t[q])) ++q;
  const bool touching = q == stop && e.numbers_read > 0;
  const std::string prefix = "line skipped: ";
  if (q >= t.size()) {
    std::string msg = prefix + "missing field: " + quoted(name) + " needs three numbers (start length volume) and has " +
                      (e.numbers_read == 0 ? std::string("none") : std::to_string(e.numbers_read));
    if (name == "len") msg += "; write `len MS 0 0`";
    c.f.add(e.line, raw_column(c, e, std::min(q, e.length)), Severity::kWarning, msg);
    return;
  }
  size_t word_end = q;
  while (word_end < t.size() && !is_blank(t[word_end])) ++word_end;
  const std::string word(t.substr(q, word_end - q));
  // The number just read, as written, for the messages about what follows it.
  size_t number_begin = stop;
  while (number_begin > e.space_pos + 1 && !is_blank(t[number_begin - 1])) --number_begin;
  const std::string before(t.substr(number_begin, stop - number_begin));
  std::string unsigned_word = lower(word);
  if (!unsigned_word.empty() && (unsigned_word[0] == '+' || unsigned_word[0] == '-')) unsigned_word.erase(0, 1);
  std::string msg;
  int64_t column = raw_column(c, e, q);
  if (touching && (t[q] == 'x' || t[q] == 'X') && (before == "0" || before == "+0" || before == "-0")) {
    msg = "the " + std::string(ordinal(index - 1)) + " is hexadecimal (" + quoted(before + word) +
          "): only decimal numbers are read, so it stops at the x; write it in decimal";
    column = raw_column(c, e, number_begin);
  } else if (touching && t[q] == ',' && q + 1 < t.size() && is_digit(t[q + 1])) {
    msg = "decimal comma in " + quoted(before + word) + ": a comma is not a decimal point, so the " +
          ordinal(index) + " cannot be read; write " + quoted(before + "." + word.substr(1));
  } else if (touching && is_letter(t[q])) {
    size_t unit_end = q;
    while (unit_end < t.size() && is_letter(t[unit_end])) ++unit_end;
    msg = "unit " + quoted(t.substr(q, unit_end - q)) + " after " + quoted(before) +
          ": a letter ends a number, so the " + ordinal(index) +
          " cannot be read; write the number alone (times are milliseconds)";
  } else if (unsigned_word.rfind("inf", 0) == 0 || unsigned_word.rfind("nan", 0) == 0) {
    msg = "the " + std::string(ordinal(index)) + " is " + quoted(word) + ": inf and nan are not numbers here";
  } else if (e.space_pos == 0 && index == 0) {
    msg = "the line begins with a space, so its name is empty and " + quoted(word) +
          " stands where the first number should; remove the space";
  } else {
    msg = "the " + std::string(ordinal(index)) + " is " + quoted(word) + ", which is not a number";
  }
  c.f.add(e.line, column, Severity::kWarning, prefix + msg);
}

// An unknown command name: a drummer's word, the nearest known one, case, byte-order mark, tab.
void explain_unknown_name(Checker& c, const ScoreLineEvent& e, std::string_view name) {
  if (!c.f.room(Severity::kWarning)) return;
  // A score repeats its mistakes: the message of the last unknown name is kept.
  if (!c.unknown_message.empty() && name == c.unknown_name) {
    c.f.add(e.line, e.column, Severity::kWarning, c.unknown_message);
    return;
  }
  std::string msg;
  if (name.empty()) {
    msg = "the line begins with a space, so its name is empty and drumrender ignores the line; remove the space";
  } else if (starts_with_bom(name)) {
    msg = "the line starts with a UTF-8 byte-order mark (bytes EF BB BF, added by some editors), so its name is not " +
          quoted(name.substr(kBomBytes)) + " and drumrender ignores the line; save the score without a byte-order mark";
  } else if (const size_t tab = name.find('\t'); tab != std::string_view::npos) {
    const std::string head(name.substr(0, tab));
    msg = "the name " + quoted(name) + " holds a tab: a tab does not end the name, only a space does";
    if (!nearest_command(head).empty()) msg += "; put a space after " + quoted(head);
  } else {
    msg = "unknown name " + quoted(name) + ": drumrender ignores the line";
    const std::string word = drummer_word(std::string(name));
    const std::string near = word.empty() ? nearest_command(std::string(name)) : "";
    if (!word.empty()) {
      msg += "; did you mean " + word + "?";
    } else if (!near.empty() && lower(near) == lower(name)) {
      msg += "; names are case-sensitive: did you mean `" + near + "`?";
    } else if (!near.empty()) {
      msg += "; did you mean `" + near + "`?";
    }
  }
  c.unknown_name.assign(name);
  c.unknown_message = msg;
  c.f.add(e.line, e.column, Severity::kWarning, msg);
}

// Text behind the third number: harmless, but a decimal comma or a hexadecimal
// volume there changes the hit.
void explain_trailing(Checker& c, const ScoreLineEvent& e, std::string_view t, size_t q) {
  const size_t stop = e.scan_end;
  size_t number_begin = stop;
  while (number_begin > e.space_pos + 1 && !is_blank(t[number_begin - 1])) --number_begin;
  const std::string before(t.substr(number_begin, stop - number_begin));
  size_t word_end = q;
  while (word_end < t.size() && !is_blank(t[word_end])) ++word_end;
  const std::string word(t.substr(q, word_end - q));
  if (q == stop && t[q] == ',' && q + 1 < t.size() && is_digit(t[q + 1])) {
    if (!c.f.room(Severity::kWarning)) return;
    c.f.add(e.line, raw_column(c, e, number_begin), Severity::kWarning,
            "decimal comma in " + quoted(before + word) + ": a comma is not a decimal point, so the volume is " +
                format_number(e.numbers[2]) + "; write " + quoted(before + "." + word.substr(1)));
  } else if (q == stop && (t[q] == 'x' || t[q] == 'X') && (before == "0" || before == "+0" || before == "-0")) {
    if (!c.f.room(Severity::kWarning)) return;
    c.f.add(e.line, raw_column(c, e, number_begin), Severity::kWarning,
            "the volume is hexadecimal (" + quoted(before + word) + "): it reads as 0; write it in decimal");
  } else {
    if (!c.f.room(Severity::kNote)) return;
    c.f.add(e.line, raw_column(c, e, q), Severity::kNote, "text after the third number is ignored: " + quoted(t.substr(q)));
  }
}

// Why a line without a space stops the run, and how much is never read after it.
void explain_no_space(Checker& c, const ScoreLineEvent& e, std::string_view t) {
  const std::string_view whole(e.text, e.length);
  std::string why;
  if (looks_like_comment(t)) {
    const size_t hash = t.find('#');
    why = quoted(t) + " looks like a comment, but drumrender has no comments: a line without a space stops the run; "
          "write `# " + shown(t.substr(hash + 1)) + "`";
  } else if (foreign_comment(t)) {
    why = quoted(t) + " is meant as a comment, but comments start with `#` followed by a space";
  } else if (whole.find('\0') != std::string_view::npos && whole.find(' ') != std::string_view::npos) {
    why = "a NUL byte ends the line's text before its first space";
  } else if (t.find('\t') != std::string_view::npos) {
    why = "the line " + quoted(t) + " is separated by tabs only";
  } else if (starts_with_bom(t)) {
    // The mark is invisible: quoting it would show an empty line.
    why = "the line is a UTF-8 byte-order mark (bytes EF BB BF, added by some editors)" +
          (t.size() > kBomBytes ? " and " + quoted(t.substr(kBomBytes)) : std::string(" alone"));
  } else {
    why = "the line is " + quoted(t);
  }
  // Lines after this one are never read; say how many, so that none of their
  // silence comes as a surprise.
  int64_t rest = 0;
  const int64_t next = raw_line_start(c.input, e.line + 1);
  if (next >= 0) rest = lines_from(*c.input, next);
  std::string unread;
  if (rest > 0) {
    unread = "; the " + std::to_string(rest) + (rest == 1 ? " line after it is" : " lines after it are") + " not read";
  }
  c.f.add_always(e.line, e.column, Severity::kError,
                 "no space after the name; a tab does not count (" + why +
                     "): drumrender stops here with \"error : data missing\" and writes no file" + unread);
}

void explain_quirks(Checker& c, const ScoreLineEvent& e, bool comment) {
  if (e.cut && c.f.room(Severity::kWarning)) {
    c.f.add(e.line, e.column, Severity::kWarning,
            "the line is longer than 16,383 characters: drumrender reads it in pieces, and the rest, from column " +
                std::to_string(raw_column(c, e, e.length)) + ", as a line of its own");
  }
  if (comment) return;
  if (e.cr_column != 0) {
    c.f.add(e.line, e.cr_column, Severity::kWarning,
            "a carriage return inside the line is dropped and the byte after it taken in its place");
  }
  const void* nul = std::memchr(e.text, '\0', e.length);
  if (nul != nullptr) {
    c.f.add(e.line, raw_column(c, e, static_cast<size_t>(static_cast<const char*>(nul) - e.text)), Severity::kWarning,
            "a NUL byte: the rest of the line is ignored");
  }
}

// A line that makes no hit, in the picture's lane of its own: at its first number
// when that is a time, else where the score stands.
void mark_skipped(Checker& c, const ScoreLineEvent& e, std::string_view t) {
  int32_t at = c.last_start;
  if (e.numbers_read >= 1) {
    int32_t start = 0;
    if (ms_to_samples(e.numbers[0], &start) == 0) at = start;
  }
  // The label is drawn only while the lane shows its lines one by one.
  const CheckLane& lane = c.result->lanes[kSkippedLane];
  std::string label = lane.column_slots == 0 && lane.hits.size() < kLaneHitCap ? shown(t) : std::string();
  add_to_lane(c, kSkippedLane, CheckHit{e.line, at, 0, 0.0F, HitState::kSkipped, std::move(label)});
}

// The warning for a `//` or `;` comment that holds a space (the run goes on).
void explain_foreign_comment(Checker& c, const ScoreLineEvent& e, std::string_view t) {
  if (!c.f.room(Severity::kWarning)) return;
  c.f.add(e.line, e.column, Severity::kWarning,
          "comments start with `#`: drumrender reads " + quoted(t) +
              " as a line named " + quoted(t.substr(0, e.space_pos)) + " and ignores it; write `# ...`");
}

}  // namespace

// Control bytes become \t, \xNN, \uNNNN (common/escape.h); at most limit bytes of
// the text, then "...".
std::string shown(std::string_view text, size_t limit) {
  std::string out;
  if (escape_text(text, limit, &out) < text.size()) out += "...";
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "`";
  out += shown(text);
  out += '`';
  return out;
}

std::string format_number(double v) {
  char text[48];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string format_seconds(int64_t slots) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(slots) / kSampleRate);
  std::string s = text;
  while (s.find('.') != std::string::npos && (s.back() == '0' || s.back() == '.')) {
    const bool dot = s.back() == '.';
    s.pop_back();
    if (dot) break;
  }
  return s + " s";
}

void examine_piece(Checker& c, const ScoreLineEvent& e) {
  if (e.ctrl_z && !c.ctrl_z) {
    c.ctrl_z = true;
    c.ctrl_z_line = e.line;
    c.ctrl_z_column = e.column;
  }
  // The text as the parser sees it: up to its first zero byte, without its line feed.
  size_t end = strnlen(e.text, e.length);
  const bool nul = end < e.length;
  if (end > 0 && e.text[end - 1] == '\n') --end;
  const std::string_view t(e.text, end);
  const bool comment = looks_like_comment(t) && e.outcome != LineOutcome::kNoSpace;
  if (e.cut || e.cr_column != 0 || nul) explain_quirks(c, e, comment);
  if (comment) return;
  switch (e.outcome) {
    case LineOutcome::kEmpty:
      return;
    case LineOutcome::kNoSpace:
      explain_no_space(c, e, t);
      add_to_lane(c, kSkippedLane, CheckHit{e.line, c.last_start, 0, 0.0F, HitState::kSkipped, shown(t)});
      return;
    case LineOutcome::kTooFewNumbers: {
      if (t.find_first_not_of(" \t\v\f\r") == std::string_view::npos) return;  // blanks only: harmless
      const std::string_view name = t.substr(0, std::min(e.space_pos, t.size()));
      if (foreign_comment(t)) {
        explain_foreign_comment(c, e, t);
        return;
      }
      const bool known = e.row >= 0;
      // A tab after a known name is the one cause worth saying; the numbers it shifts follow from it.
      const size_t tab = name.find('\t');
      const bool tabbed = !known && tab != std::string_view::npos && !nearest_command(std::string(name.substr(0, tab))).empty();
      if (!tabbed) explain_unreadable(c, e, t, name);
      if (!name.empty() && !known) explain_unknown_name(c, e, name);
      mark_skipped(c, e, t);
      return;
    }
    case LineOutcome::kDispatched:
      break;
  }
  // The common line: a known name and three numbers.
  const int row = e.row;
  if (row < 0) {
    if (foreign_comment(t)) {
      explain_foreign_comment(c, e, t);
    } else {
      explain_unknown_name(c, e, t.substr(0, std::min(e.space_pos, t.size())));
    }
    mark_skipped(c, e, t);
    return;
  }
  size_t q = e.scan_end;
  while (q < t.size() && is_blank(t[q])) ++q;
  if (q < t.size()) explain_trailing(c, e, t, q);
  PendingCommand& p = c.pending;
  p.line = e.line;
  p.column = e.column;
  p.number_column = raw_column(c, e, e.space_pos + 1);
  p.drum = c.row_drums[row];
  for (int i = 0; i < 3; ++i) p.numbers[i] = e.numbers[i];
  c.has_pending = true;
}

}  // namespace check_detail

std::string nearest_command(const std::string& name) {
  std::string best;
  size_t best_distance = 3;  // at most two edits away
  const std::string low = check_detail::lower(name);
  for (int row = 0; row < kCommandRows; ++row) {
    const std::string candidate = command_name(row);
    // The name with its `s_` left out (`sd0`) is that command, before any other
    // as few edits away (`s_bd0`).
    if (low == check_detail::lower(candidate) || "s_" + low == candidate) return candidate;
    const size_t distance = edit_distance(name, candidate, false);
    if (distance < best_distance) {
      best_distance = distance;
      best = candidate;
    }
  }
  return best;
}

std::string drummer_word(const std::string& name) {
  struct Word {
    const char* word;
    const char* commands;
  };
  static const char* const kKick = "`s_bd` (kick.wav) or `s_bd0` (the synthesized kick)";
  static const char* const kSnare = "`s_sd` (sd.wav) or `s_sd0` (the synthesized snare)";
  static const char* const kClosed = "`s_hhc` (chh.wav) or `s_hhc0` (the synthesized closed hat)";
  static const char* const kOpen = "`s_hho` (ohh.wav) or `s_hho0` (the synthesized open hat)";
  // Written without blanks, hyphens and underscores (`hi-hat`, `open_hat`); the
  // sample files' names (`chh`, `ohh`) stand for their commands too.
  static const Word kWords[] = {
      {"kick", kKick},          {"kickdrum", kKick},        {"bass", kKick},         {"bassdrum", kKick},
      {"bd", kKick},            {"snare", kSnare},          {"snaredrum", kSnare},   {"sd", kSnare},
      {"hihat", kClosed},       {"hh", kClosed},            {"hat", kClosed},        {"closedhat", kClosed},
      {"closedhihat", kClosed}, {"hihatclosed", kClosed},   {"chh", kClosed},        {"hhc", kClosed},
      {"open", kOpen},          {"openhat", kOpen},         {"openhihat", kOpen},    {"hihatopen", kOpen},
      {"ohh", kOpen},           {"hho", kOpen},             {"oh", kOpen},
      {"crash", "`s_crash` (crash.wav)"},                   {"crashcymbal", "`s_crash` (crash.wav)"},
      {"ride", "`s_ride` (ride.wav)"},                      {"ridecymbal", "`s_ride` (ride.wav)"},
      {"ridebell", "`s_ride` (ride.wav)"},                  {"tamb", "`s_tamb` (tamb.wav)"},
      {"tambourine", "`s_tamb` (tamb.wav)"},
  };
  std::string low = check_detail::lower(name);
  if (nearest_command(name) == "s_" + low) return "";   // `sd0`: the command s_sd0, its `s_` left out
  // The word dressed as a command (`s_kick`, `s_snare0`) means the same; a command
  // in the wrong case (`S_BD0`) is told as such by the caller.
  if (low.size() > 2 && low.compare(0, 2, "s_") == 0 && check_detail::lower(nearest_command(name)) != low) {
    low.erase(0, 2);
    if (low.size() > 1 && low.back() == '0') low.pop_back();
  }
  std::string word;
  for (char ch : low) {
    if (ch != '-' && ch != '_') word.push_back(ch);
  }
  if (word.size() > 1 && word.back() == '0') word.pop_back();   // `kick0`, as `s_bd0` is written
  for (const Word& w : kWords) {
    if (word == w.word) return w.commands;
  }
  return "";
}

}  // namespace drumrender
