#include "driver/score.h"

#include <pthread.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/console.h"
#include "common/cpu.h"
#include "driver/dispatch.h"
#include "driver/run.h"
#include "render/render.h"

namespace drumrender {

ScoreObserver score_observer = nullptr;

namespace {

constexpr int kLineFeed = 10;
constexpr int kCarriageReturn = 13;
constexpr int kCtrlZ = 26;
constexpr int kEnd = -1;        // input ended (end of file or Ctrl-Z)
constexpr int kReadError = -2;  // the input could not be read
constexpr int kGoOn = -1;       // carry_out: the piece is done, read the next one

constexpr size_t kInputBytes = 65536;
// Bytes after the input buffer that the line scan's 16-byte loads may touch; it
// looks only at the bytes below the buffer's end.
constexpr size_t kInputPad = 16;

// Buffered reader over one descriptor. The score streams through these fixed
// buffers, so a score of any length runs in constant memory.
struct ScoreInput {
  int fd;
  size_t pos;
  size_t len;
  bool ended;   // end of file or Ctrl-Z seen: nothing more is read
  bool failed;  // a read failed while looking ahead; the next byte is kReadError
  int64_t line;    // physical line (1-based) of the next raw byte
  int64_t column;  // raw column (1-based) of the next raw byte in its line
  uint8_t bytes[kInputBytes + kInputPad];
};

ScoreInput g_input;
char g_line[kLineBytes];
char g_number_text[kLineBytes];  // a matched number, terminated for strtof

// What the slow reader saw while taking one piece.
struct PieceInfo {
  size_t raw;         // raw bytes consumed (CRs and a final Ctrl-Z included)
  int64_t cr_column;  // first dropped CR not directly before the line feed; 0 when none
  bool ctrl_z;        // a Ctrl-Z ended the input inside the piece
};

// Reading ahead. With more than one thread and a score longer than one input
// buffer, a second thread reads and scans the lines while the reading thread carries
// them out: the scan is about half of what a line costs. The scanner hands over what
// a line asks for in score order through a small ring of blocks; everything that
// prints or renders (the dispatch, the "data missing" and read-error messages, the
// end of the score) still happens on the reading thread, in order, so the log and
// the file are those of the plain reader. A tool watching the lines (the observer)
// always gets the plain reader.
enum class AheadKind : uint8_t { kCommand, kNoSpace, kReadError, kEnd };

// One line for the reading thread: the command row its name matched (lines that
// match none do nothing and are not handed over) and its three numbers.
struct AheadLine {
  float numbers[3];
  int8_t row;
  AheadKind kind;
};

constexpr uint32_t kAheadBlockLines = 512;
constexpr uint32_t kAheadBlocks = 4;
constexpr size_t kAheadStackBytes = size_t{256} << 10;

// Blocks, and the two counters below, each on cache lines of their own: the
// scanner copies into one block while the reading thread reads another and spins
// on the counter the scanner moves.
struct alignas(64) AheadBlock {
  uint32_t count;
  AheadLine lines[kAheadBlockLines];
};

AheadBlock g_ahead_blocks[kAheadBlocks];
// Blocks handed over and blocks given back, counted from the start of the score.
alignas(64) std::atomic<uint64_t> g_ahead_published{0};  // changed by the scanner only
alignas(64) std::atomic<uint64_t> g_ahead_released{0};   // changed by the reading thread only
// A side that finds nothing to do spins a while (the other side usually answers
// within a block's time) and then sleeps on the condition; the other side wakes it
// only when someone sleeps, so a block costs no system call in the common case.
constexpr int kAheadSpins = 1000;
alignas(64) std::atomic<int> g_ahead_sleepers{0};
pthread_mutex_t g_ahead_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_ahead_changed = PTHREAD_COND_INITIALIZER;
bool g_ahead = false;  // set on the scanning thread's side: lines go to the ring

// Waits until ready() holds.
template <typename Ready>
void ahead_wait(Ready ready) {
  for (int i = 0; i < kAheadSpins; ++i) {
    if (ready()) return;
    cpu_relax();
  }
  pthread_mutex_lock(&g_ahead_lock);
  g_ahead_sleepers.fetch_add(1);
  // The counter is read after the sleeper is counted, and the other side reads the
  // sleepers after it moves the counter, so one of the two always sees the other.
  while (!ready()) pthread_cond_wait(&g_ahead_changed, &g_ahead_lock);
  g_ahead_sleepers.fetch_sub(1);
  pthread_mutex_unlock(&g_ahead_lock);
}

// Moves a counter on and wakes the other side if it sleeps.
void ahead_advance(std::atomic<uint64_t>& counter) {
  counter.fetch_add(1);
  if (g_ahead_sleepers.load() > 0) {
    pthread_mutex_lock(&g_ahead_lock);
    pthread_cond_broadcast(&g_ahead_changed);
    pthread_mutex_unlock(&g_ahead_lock);
  }
}

// The lines scanned and not yet handed over, on the scanner's side only. A line is
// written here, where it stays in the scanner's cache, and a block's worth is
// copied into a free block at once: a store into a block that the reading thread
// has just read must first take its cache line back, and one copy does that for
// the whole block in a burst rather than one line at a time amid the scan.
alignas(64) AheadLine g_ahead_staged[kAheadBlockLines];
uint32_t g_ahead_staged_count = 0;

// Hands the staged lines to the reading thread (nothing when there are none): waits
// for a free block, copies them into it and publishes it.
void ahead_publish() {
  const uint32_t count = g_ahead_staged_count;
  if (count == 0) return;
  ahead_wait([] { return g_ahead_published.load() - g_ahead_released.load() < kAheadBlocks; });
  AheadBlock& block = g_ahead_blocks[g_ahead_published.load(std::memory_order_relaxed) % kAheadBlocks];
  std::memcpy(block.lines, g_ahead_staged, count * sizeof(AheadLine));
  block.count = count;
  ahead_advance(g_ahead_published);
  g_ahead_staged_count = 0;
}

// Stages one line for the reading thread; a full block is handed over at once.
void ahead_push(const AheadLine& line) {
  g_ahead_staged[g_ahead_staged_count++] = line;
  if (g_ahead_staged_count == kAheadBlockLines) ahead_publish();
}

// Refills the buffer when it is used up; false at the end of the input or on a
// read error (then `failed` is set).
bool fill_input() {
  while (g_input.pos >= g_input.len) {
    if (g_input.ended || g_input.failed) return false;
    // The lines scanned so far go to the reading thread before a read that may
    // wait (a pipe from a program or a person), so none waits for more input.
    if (g_ahead) ahead_publish();
    const ssize_t got = ::read(g_input.fd, g_input.bytes, kInputBytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      g_input.failed = true;
      return false;
    }
    if (got == 0) {
      g_input.ended = true;
      return false;
    }
    g_input.pos = 0;
    g_input.len = static_cast<size_t>(got);
  }
  return true;
}

// The next raw byte, kEnd or kReadError.
int next_raw_byte() {
  if (g_input.ended) return kEnd;
  if (!fill_input()) return g_input.failed ? kReadError : kEnd;
  return g_input.bytes[g_input.pos++];
}

// The byte-by-byte reader: reads one piece (up to and including a line feed, at
// most kLineChars characters) into g_line, terminated. A carriage return is dropped
// and the byte after it is taken as it is; a Ctrl-Z ends the input. Returns the
// characters read, or -1 on a read error.
long read_piece_slow(PieceInfo* info) {
  size_t count = 0;
  while (count < kLineChars) {
    int c = next_raw_byte();
    if (c == kReadError) return -1;
    if (c == kEnd) break;
    ++info->raw;
    if (c == kCtrlZ) {
      g_input.ended = true;
      info->ctrl_z = true;
      break;
    }
    if (c == kCarriageReturn) {
      const int64_t cr_column = g_input.column + static_cast<int64_t>(info->raw) - 1;
      c = next_raw_byte();
      if (c == kReadError) return -1;
      if (c != kLineFeed && info->cr_column == 0) info->cr_column = cr_column;
      if (c == kEnd) break;
      ++info->raw;
    }
    g_line[count++] = static_cast<char>(c);
    if (c == kLineFeed) break;
  }
  g_line[count] = '\0';
  return static_cast<long>(count);
}

constexpr uint64_t kByteOnes = 0x0101010101010101ULL;
constexpr uint64_t kByteHighs = 0x8080808080808080ULL;

// Nonzero when one of the eight bytes of word is zero (exact as a yes/no answer).
uint64_t zero_byte_in(uint64_t word) { return (word - kByteOnes) & ~word & kByteHighs; }

// Nonzero when one of the eight bytes of word is a carriage return, a Ctrl-Z or zero.
uint64_t special_byte_in(uint64_t word) {
  return zero_byte_in(word) | zero_byte_in(word ^ (kByteOnes * kCarriageReturn)) |
         zero_byte_in(word ^ (kByteOnes * kCtrlZ));
}

// True when bytes[0 .. n - 1] hold a byte the fast reader cannot take as it is: a
// carriage return, a Ctrl-Z or a zero byte. Eight bytes at a time; the last word
// overlaps the one before it rather than reading past the end.
bool has_special_byte(const uint8_t* bytes, size_t n) {
  if (n < sizeof(uint64_t)) {
    for (size_t i = 0; i < n; ++i) {
      if (bytes[i] == 0 || bytes[i] == kCarriageReturn || bytes[i] == kCtrlZ) return true;
    }
    return false;
  }
  uint64_t word;
  for (size_t i = 0; i + sizeof word < n; i += sizeof word) {
    std::memcpy(&word, bytes + i, sizeof word);
    if (special_byte_in(word) != 0) return true;
  }
  std::memcpy(&word, bytes + n - sizeof word, sizeof word);
  return special_byte_in(word) != 0;
}

// The fast reader: when the buffer holds a whole line (its line feed within
// kLineChars bytes) free of special bytes, apart from one carriage return right
// before the line feed, returns its raw length with the line feed; 0 otherwise (the
// slow reader takes over). For such a line both readers give the same piece.
size_t plain_line_length() {
  if (g_input.ended || g_input.pos >= g_input.len) return 0;
  const uint8_t* start = g_input.bytes + g_input.pos;
  const size_t window = std::min(g_input.len - g_input.pos, kLineChars);
  const void* line_feed = std::memchr(start, kLineFeed, window);
  if (line_feed == nullptr) return 0;
  const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(line_feed) - start) + 1;
  const size_t text = length >= 2 && start[length - 2] == kCarriageReturn ? length - 2 : length - 1;
  if (has_special_byte(start, text)) return 0;
  return length;
}

constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr size_t kExactDigits = 19;          // digits whose value always fits uint64
constexpr uint64_t kExactMantissa = 1ULL << 53;  // integers below this are exact in double
constexpr size_t kExactFraction = 22;        // 10^22 is the largest power of ten exact in double
constexpr uint64_t kFloatDroppedBits = (1ULL << 29) - 1;  // double fraction bits below float precision
constexpr uint64_t kFloatMidpoint = 1ULL << 28;

constexpr double kPowersOfTen[kExactFraction + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr uint64_t kFloatExactMantissa = 1ULL << 24;  // integers below this are exact in float
constexpr size_t kFloatExactFraction = 10;            // 10^10 = 2^10 x 5^10 is exact in float
constexpr float kFloatPowersOfTen[kFloatExactFraction + 1] = {1e0F, 1e1F, 1e2F, 1e3F, 1e4F, 1e5F,
                                                              1e6F, 1e7F, 1e8F, 1e9F, 1e10F};

// Rounds mantissa / 10^fraction to single precision exactly as strtof rounds the
// same decimal text, where that can be proven cheaply: both operands are exact
// doubles, so the quotient is the decimal rounded once to double; rounding that to
// float again gives the once-rounded float unless the double lands exactly on a
// midpoint between two floats (then false: the caller asks strtof). The quotient
// lies between 1e-22 and 2^53, where both formats are normal.
bool exact_decimal(uint64_t mantissa, size_t fraction, bool negative, float* value) {
  if (mantissa < kFloatExactMantissa && fraction <= kFloatExactFraction) {
    // Both operands are exact floats, so one single-precision division rounds the
    // decimal once, as strtof does (a whole number needs none).
    const float whole = static_cast<float>(mantissa);
    const float rounded = fraction == 0 ? whole : whole / kFloatPowersOfTen[fraction];
    *value = negative ? -rounded : rounded;
    return true;
  }
  if (mantissa >= kExactMantissa || fraction > kExactFraction) return false;
  // Whole numbers need no division (and are common in scores).
  const double quotient =
      fraction == 0 ? static_cast<double>(mantissa) : static_cast<double>(mantissa) / kPowersOfTen[fraction];
  if (mantissa != 0 && (std::bit_cast<uint64_t>(quotient) & kFloatDroppedBits) == kFloatMidpoint) return false;
  const float rounded = static_cast<float>(quotient);
  *value = negative ? -rounded : rounded;
  return true;
}

}  // namespace

void print_line(const char* text) { say("%s\n", text); }

namespace {

// The reference conversion, for every number exact_decimal does not take: the
// matched text is plain decimal, so strtof rounds it once, correctly.
[[gnu::noinline]] float strtof_of(const char* text, size_t length) {
  std::memcpy(g_number_text, text, length);
  g_number_text[length] = '\0';
  return std::strtof(g_number_text, nullptr);
}

// The end of an exponent at p ("e" or "E", a sign, digits), setting *exponent, or p
// itself: an exponent counts only when at least one digit follows the letter and
// its sign.
inline const char* after_exponent(const char* p, bool* exponent) {
  if (*p != 'e' && *p != 'E') return p;
  const char* exp = p + 1;
  if (*exp == '+' || *exp == '-') ++exp;
  if (!is_digit(*exp)) return p;
  *exponent = true;
  while (is_digit(*exp)) ++exp;
  return exp;
}

// scan_number's work, inlined into the scan of a line.
inline size_t scan_decimal(const char* text, float* value) {
  const char* p = text;
  while (is_space(*p)) ++p;
  const char* start = p;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  // The digits are gathered into an integer as they are matched (it wraps, unused,
  // past kExactDigits digits).
  uint64_t mantissa = 0;
  const char* int_start = p;
  while (is_digit(*p)) mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
  auto digits = static_cast<size_t>(p - int_start);
  size_t fraction = 0;
  if (*p == '.') {
    const char* frac_start = ++p;
    while (is_digit(*p)) mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
    fraction = static_cast<size_t>(p - frac_start);
    digits += fraction;
  }
  if (digits == 0) return 0;
  bool exponent = false;
  p = after_exponent(p, &exponent);
  if (exponent || digits > kExactDigits || !exact_decimal(mantissa, fraction, negative, value)) {
    *value = strtof_of(start, static_cast<size_t>(p - start));
  }
  return static_cast<size_t>(p - text);
}

// Character classes for scan_in_line.
constexpr uint8_t kBlankClass = 1;   // white space other than the line feed
constexpr uint8_t kSignClass = 2;    // '+', '-'
constexpr uint8_t kGoesOnClass = 4;  // '.', 'e', 'E': a number may go on after its digits

struct CharClasses {
  uint8_t of[256];
};

constexpr CharClasses make_char_classes() {
  CharClasses classes{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if (is_space(ch) && ch != '\n') classes.of[c] |= kBlankClass;
    if (ch == '+' || ch == '-') classes.of[c] |= kSignClass;
    if (ch == '.' || ch == 'e' || ch == 'E') classes.of[c] |= kGoesOnClass;
  }
  return classes;
}

constexpr CharClasses kCharClasses = make_char_classes();

inline uint8_t char_class(const char* p) { return kCharClasses.of[static_cast<uint8_t>(*p)]; }

// Appends the digits at p to mantissa (it wraps, unused, past kExactDigits digits);
// returns the end of their run.
inline const char* append_digits(const char* p, uint64_t* mantissa) {
  for (uint32_t digit = 0; (digit = static_cast<uint8_t>(*p) - uint32_t{'0'}) <= 9; ++p) {
    *mantissa = *mantissa * 10 + digit;
  }
  return p;
}

// scan_decimal for a line in the input buffer, whose line feed ends it (the bytes
// after it are the next line's): the white space before a number stops at the line
// feed, as it stops at the zero byte after the line feed in the line buffer, and a
// number never runs past a line feed. Returns the end of the number read, or
// nullptr when none stands at text; the value as scan_decimal gives it.
inline const char* scan_in_line(const char* text, float* value) {
  const char* p = text;
  while ((char_class(p) & kBlankClass) != 0) ++p;
  const char* start = p;
  const bool negative = *p == '-';
  if ((char_class(p) & kSignClass) != 0) ++p;
  uint64_t mantissa = 0;
  const char* int_start = p;
  p = append_digits(p, &mantissa);
  auto digits = static_cast<size_t>(p - int_start);
  size_t fraction = 0;
  bool exponent = false;
  if ((char_class(p) & kGoesOnClass) != 0) {
    if (*p == '.') {
      const char* frac_start = ++p;
      p = append_digits(p, &mantissa);
      fraction = static_cast<size_t>(p - frac_start);
      digits += fraction;
    }
    if (digits != 0) p = after_exponent(p, &exponent);
  }
  if (digits == 0) return nullptr;
  if (exponent || digits > kExactDigits || !exact_decimal(mantissa, fraction, negative, value)) {
    *value = strtof_of(start, static_cast<size_t>(p - start));
  }
  return p;
}

}  // namespace

size_t scan_number(const char* text, float* value) { return scan_decimal(text, value); }

size_t scan_number_in_line(const char* text, float* value) {
  const char* end = scan_in_line(text, value);
  return end == nullptr ? 0 : static_cast<size_t>(end - text);
}

int scan_three(const char* text, float numbers[3], size_t* end) {
  int read = 0;
  size_t pos = 0;
  while (read < 3) {
    const size_t used = scan_decimal(text + pos, &numbers[read]);
    if (used == 0) break;
    pos += used;
    ++read;
  }
  if (end != nullptr) *end = pos;
  return read;
}

namespace {

// A line without a space ends the score: says so (or has the reading thread say
// so, in its turn); returns the status the score ends with.
int stop_without_space() {
  if (g_ahead) {
    ahead_push({{}, -1, AheadKind::kNoSpace});
  } else {
    print_line("error : data missing");
  }
  return kScoreNoSpace;
}

// Carries out the piece in g_line (length characters) that started at line/column:
// reports it to the observer, then skips it, dispatches it or stops. Returns kGoOn
// or the status read_score_from ends with.
int carry_out(size_t length, int64_t line, int64_t column, const PieceInfo& info) {
  const bool line_ended = g_line[length - 1] == '\n';
  ScoreLineEvent event;
  if (score_observer != nullptr) {
    event.line = line;
    event.column = column;
    event.text = g_line;
    event.length = length;
    // Look at the byte after the piece: a Ctrl-Z there ends the input right after
    // it, and a piece that fills the line buffer is cut only if the line goes on.
    const bool more = !info.ctrl_z && !g_input.ended && fill_input();
    const bool ctrl_z_next = more && g_input.bytes[g_input.pos] == kCtrlZ;
    event.cut = length == kLineChars && !line_ended && more && !ctrl_z_next;
    event.cr_column = info.cr_column;
    event.ctrl_z = info.ctrl_z || ctrl_z_next;
    event.outcome = LineOutcome::kEmpty;
    event.space_pos = 0;
    event.numbers_read = 0;
    event.numbers[0] = event.numbers[1] = event.numbers[2] = 0.0F;
    event.scan_end = 0;
  }
  if (g_line[0] == '\n') {
    if (score_observer != nullptr) score_observer(event);
    return kGoOn;
  }
  // The first space, as strchr finds it (a zero byte ends the text); names are
  // short, so a plain loop beats the library's set-up.
  char* space = g_line;
  while (*space != ' ' && *space != '\0') ++space;
  if (*space == '\0') {
    if (score_observer != nullptr) {
      event.outcome = LineOutcome::kNoSpace;
      score_observer(event);
    }
    return stop_without_space();
  }
  float numbers[3];
  size_t scanned = 0;
  const int read = scan_three(space + 1, numbers, &scanned);
  if (score_observer != nullptr) {
    event.outcome = read == 3 ? LineOutcome::kDispatched : LineOutcome::kTooFewNumbers;
    event.space_pos = static_cast<size_t>(space - g_line);
    event.numbers_read = read;
    for (int i = 0; i < read; ++i) event.numbers[i] = numbers[i];
    event.scan_end = event.space_pos + 1 + scanned;
    score_observer(event);
  }
  if (read != 3) return kGoOn;
  *space = '\0';
  if (g_ahead) {
    const int row = command_row(g_line);
    if (row >= 0) ahead_push({{numbers[0], numbers[1], numbers[2]}, static_cast<int8_t>(row), AheadKind::kCommand});
    return kGoOn;
  }
  dispatch_command(g_line, numbers[0], numbers[1], numbers[2]);
  return kGoOn;
}

}  // namespace

namespace {

constexpr size_t kNoLine = SIZE_MAX;

// Where a plain line ends: the index of its line feed, and of its first space
// (kNoLine when none stands before the line feed).
struct PlainLine {
  size_t end;
  size_t space;
};

// The line at start when its line feed lies in start[0 .. limit - 1] and no
// carriage return, Ctrl-Z or zero byte stands before it (apart from a CR right
// before the line feed); end is kNoLine otherwise. One pass over the bytes; reads
// up to 15 bytes past limit (inside the input buffer's pad) and ignores them.
PlainLine plain_line(const uint8_t* start, size_t limit) {
  constexpr PlainLine kNotPlain{kNoLine, kNoLine};
  size_t space = kNoLine;
#if defined(__SSE2__)
  constexpr size_t kChunk = 16;
  constexpr uint32_t kLastByte = 1U << (kChunk - 1);
  bool carried_cr = false;  // a CR in the last byte of the chunk before
  for (size_t i = 0; i < limit; i += kChunk) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start + i));
    const auto equal = [bytes](int c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(c))); };
    const auto line_feeds = static_cast<uint32_t>(_mm_movemask_epi8(equal(kLineFeed)));
    const auto specials = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(equal(kCarriageReturn), equal(kCtrlZ)), equal(0))));
    if (space == kNoLine) {
      const auto spaces = static_cast<uint32_t>(_mm_movemask_epi8(equal(' ')));
      if (spaces != 0) space = i + static_cast<size_t>(std::countr_zero(spaces));
    }
    if (line_feeds != 0) {
      const auto at = static_cast<unsigned>(std::countr_zero(line_feeds));
      const size_t end = i + at;
      if (end >= limit || (carried_cr && at != 0)) return kNotPlain;
      const uint32_t before = specials & ((1U << at) - 1);
      if (before != 0 && !(before == 1U << (at - 1) && start[end - 1] == kCarriageReturn)) return kNotPlain;
      return {end, space < end ? space : kNoLine};
    }
    if (carried_cr) return kNotPlain;
    if (specials != 0) {
      // Only a CR in the chunk's last byte may still stand right before a line feed.
      if (specials != kLastByte || start[i + kChunk - 1] != kCarriageReturn) return kNotPlain;
      carried_cr = true;
    }
  }
#else
  for (size_t i = 0; i < limit; ++i) {
    const uint8_t c = start[i];
    if (c == ' ') {
      if (space == kNoLine) space = i;
    } else if (c == kLineFeed) {
      return {i, space};
    } else if (c == 0 || c == kCtrlZ || (c == kCarriageReturn && !(i + 1 < limit && start[i + 1] == kLineFeed))) {
      return kNotPlain;
    }
  }
#endif
  return kNotPlain;
}

// The rows of the names met so far, by the name as a word (names of at most 7
// characters): command_row searches the table, and a score repeats a few names.
struct RowMemo {
  uint64_t word;
  int8_t row;
  bool known;
};
constexpr size_t kRowMemoSlots = 64;
constexpr int kRowMemoShift = 58;  // 64 - log2(kRowMemoSlots)
constexpr uint64_t kRowMemoHash = 0x9E3779B97F4A7C15ULL;
RowMemo g_row_memo[kRowMemoSlots];  // emptied by read_score_from

// command_row of the name text[0 .. length - 1] (the byte after it is overwritten
// with a zero when the table is searched); the eight bytes at text may be read
// whatever the length.
int row_of_name(char* text, size_t length) {
  if (length >= sizeof(uint64_t)) {
    text[length] = '\0';
    return command_row(text);
  }
  // The word is loaded before anything is written into it (a store of one byte
  // does not forward to a load of eight).
  uint64_t word;
  std::memcpy(&word, text, sizeof word);
  word &= (uint64_t{1} << (8 * length)) - 1;  // a plain line holds no zero byte, so words differ as names do
  RowMemo& memo = g_row_memo[(word * kRowMemoHash) >> kRowMemoShift];
  if (memo.known && memo.word == word) return memo.row;
  text[length] = '\0';
  const int row = command_row(text);
  memo = {word, static_cast<int8_t>(row), true};
  return row;
}

// Carries out, straight from the input buffer, every line it holds in full that
// plain_line takes: such a line reads the same in place as in the line buffer
// (its text ends at its line feed, or at the CR before it, which is white space to
// the scan as the line feed is). Returns kGoOn when the next line is not one of
// them (the caller reads it), or the status read_score_from ends with.
int carry_out_plain_lines() {
  for (;;) {
    if (g_input.pos >= g_input.len && !fill_input()) return kGoOn;
    if (g_input.ended) return kGoOn;
    uint8_t* const start = g_input.bytes + g_input.pos;
    const PlainLine plain = plain_line(start, std::min(g_input.len - g_input.pos, kLineChars));
    const size_t end = plain.end;
    if (end == kNoLine) return kGoOn;
    g_input.pos += end + 1;
    ++g_input.line;
    g_input.column = 1;
    char* const text = reinterpret_cast<char*>(start);
    const size_t chars = end != 0 && text[end - 1] == '\r' ? end - 1 : end;  // before the line end
    if (chars == 0) continue;  // an empty line
    if (plain.space == kNoLine) return stop_without_space();
    // The numbers go straight into the next staged line (or a local); it counts
    // only once the line is taken.
    float local[3];
    float* const numbers = g_ahead ? g_ahead_staged[g_ahead_staged_count].numbers : local;
    // Three scans written out: each number of a score's lines has its own habits.
    const char* p = scan_in_line(text + plain.space + 1, &numbers[0]);
    if (p == nullptr) continue;
    p = scan_in_line(p, &numbers[1]);
    if (p == nullptr) continue;
    if (scan_in_line(p, &numbers[2]) == nullptr) continue;
    const int row = row_of_name(text, plain.space);
    if (row < 0) continue;
    if (g_ahead) {
      AheadLine& line = g_ahead_staged[g_ahead_staged_count];
      line.row = static_cast<int8_t>(row);
      line.kind = AheadKind::kCommand;
      if (++g_ahead_staged_count == kAheadBlockLines) ahead_publish();
    } else {
      dispatch_row(row, numbers[0], numbers[1], numbers[2]);
    }
  }
}

// The reading loop: carries out every line, or, scanning ahead, hands it over.
int read_lines() {
  for (;;) {
    if (score_observer == nullptr) {
      const int status = carry_out_plain_lines();
      if (status != kGoOn) return status;
    }
    const int64_t line = g_input.line;
    const int64_t column = g_input.column;
    PieceInfo info{0, 0, false};
    size_t length = plain_line_length();
    if (length != 0) {
      // A CR LF line end becomes LF: the CR is dropped.
      const uint8_t* raw = g_input.bytes + g_input.pos;
      info.raw = length;
      if (length >= 2 && raw[length - 2] == kCarriageReturn) --length;
      std::memcpy(g_line, raw, length - 1);
      g_line[length - 1] = '\n';
      g_line[length] = '\0';
      g_input.pos += info.raw;
    } else {
      const long count = read_piece_slow(&info);
      if (count < 0) {
        if (g_ahead) {
          ahead_push({{}, -1, AheadKind::kReadError});
        } else {
          say("Error: cannot read the score.\n");
        }
        return kScoreReadError;
      }
      if (count == 0) {
        if (g_ahead) {
          ahead_push({{}, -1, AheadKind::kEnd});
        } else {
          // Hits may still be rendering on other threads; the mix is complete only now.
          render_finish();
        }
        return kScoreEnd;
      }
      length = static_cast<size_t>(count);
    }
    if (g_line[length - 1] == '\n') {
      ++g_input.line;
      g_input.column = 1;
    } else {
      g_input.column += static_cast<int64_t>(info.raw);
    }
    const int status = carry_out(length, line, column, info);
    if (status != kGoOn) return status;
  }
}

// The scanning thread: the reading loop, then the last block handed over.
void* scan_ahead(void* /*unused*/) {
  read_lines();
  ahead_publish();
  return nullptr;
}

// Starts the scanning thread; false when it cannot be had (then nothing changed).
bool start_scan_ahead(pthread_t* thread) {
  for (AheadBlock& block : g_ahead_blocks) block.count = 0;
  g_ahead_staged_count = 0;
  g_ahead_published.store(0);
  g_ahead_released.store(0);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kAheadStackBytes);
  g_ahead = true;
  const bool started = pthread_create(thread, &attr, scan_ahead, nullptr) == 0;
  pthread_attr_destroy(&attr);
  if (!started) g_ahead = false;
  return started;
}

// The reading thread's side: carries out the handed-over lines in order until the
// scanner's last one; returns how the score ended.
int carry_out_ahead() {
  for (;;) {
    ahead_wait([] { return g_ahead_released.load(std::memory_order_relaxed) != g_ahead_published.load(); });
    // The scanner leaves this block alone until it is given back.
    const AheadBlock& block = g_ahead_blocks[g_ahead_released.load(std::memory_order_relaxed) % kAheadBlocks];
    int status = kGoOn;
    for (uint32_t i = 0; i < block.count && status == kGoOn; ++i) {
      const AheadLine& line = block.lines[i];
      switch (line.kind) {
        case AheadKind::kCommand:
          dispatch_row(line.row, line.numbers[0], line.numbers[1], line.numbers[2]);
          break;
        case AheadKind::kNoSpace:
          print_line("error : data missing");
          status = kScoreNoSpace;
          break;
        case AheadKind::kReadError:
          say("Error: cannot read the score.\n");
          status = kScoreReadError;
          break;
        case AheadKind::kEnd:
          render_finish();
          status = kScoreEnd;
          break;
      }
    }
    ahead_advance(g_ahead_released);
    if (status != kGoOn) return status;
  }
}

}  // namespace

int read_score_from(int fd) {
  g_input.fd = fd;
  g_input.pos = 0;
  g_input.len = 0;
  g_input.ended = false;
  g_input.failed = false;
  g_input.line = 1;
  g_input.column = 1;
  for (RowMemo& memo : g_row_memo) memo.known = false;
  // A score that fills the first buffer is scanned ahead when there are threads
  // to spare; a short one is not worth starting a thread for.
  if (score_observer == nullptr && render_threads() > 1 && fill_input() && g_input.len == kInputBytes) {
    pthread_t scanner;
    if (start_scan_ahead(&scanner)) {
      const int status = carry_out_ahead();
      pthread_join(scanner, nullptr);
      g_ahead = false;
      return status;
    }
  }
  return read_lines();
}

void read_score() {
  if (read_score_from(STDIN_FILENO) != kScoreEnd) fatal_exit(kExitUsage);
}

}  // namespace drumrender
