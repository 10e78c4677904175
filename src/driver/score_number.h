// Score numbers: the decimal grammar of a score line's three numbers, and their
// rounding to single precision.
//
// A number is optional white space, an optional sign, digits with at most one
// decimal point among them (at least one digit), then an optional exponent (e or
// E, an optional sign, at least one digit; without its digits the letter is left
// behind). No inf, nan or hexadecimal. The value is the decimal rounded once to
// single precision, as strtof rounds it: short decimals are converted here, the
// rest (exponents, more than 19 digits, quotients on a float midpoint) by strtof.
// A number of more than kLineChars characters is outside the grammar's limit (no
// line holds one). Failure value: 0 characters (or nullptr) when no number stands
// at the text; the value is then left as it was.
//
// One scanner serves both readers. The line-buffer reader scans a zero-terminated
// line and lets the white space before a number run over a line feed (the zero
// byte after it ends the scan). The in-place reader scans a line where it lies in
// the input buffer, with the next line's bytes after its line feed: there the white
// space stops at the line feed, which gives the same numbers without reading the
// next line. The scanner is inline so that the in-place reader's loop keeps it
// inlined (the numbers are most of a line's cost).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "driver/score.h"

namespace drumrender {

// Scans one number at text: optional white space, then the longest prefix that is a
// decimal real. Returns the characters consumed (0 when no number stands there) and
// stores the value rounded to single precision. Does not change the text.
size_t scan_number(const char* text, float* value);

// scan_number for a text that a line feed ends (what follows it is not read): the
// white space before the number stops at the line feed. Returns the characters
// consumed (0 when no number stands there) and stores the value, both as
// scan_number gives them for the text up to its line feed.
size_t scan_number_in_line(const char* text, float* value);

// Scans up to three numbers from text; returns how many were read (0 .. 3) and, when
// end is given, stores the index just past the last number read (0 when none).
int scan_three(const char* text, float numbers[3], size_t* end = nullptr);

namespace number_detail {

// strtof of text[0 .. length - 1] (length <= kLineChars), copied and terminated
// first: the reference conversion for every number exact_decimal does not take.
float strtof_of(const char* text, size_t length);

constexpr size_t kExactDigits = 19;                        // digits whose value always fits uint64
constexpr uint64_t kExactMantissa = 1ULL << 53;            // integers below this are exact in double
constexpr size_t kExactFraction = 22;                      // 10^22 is the largest power of ten exact in double
constexpr uint64_t kFloatDroppedBits = (1ULL << 29) - 1;  // double fraction bits below float precision
constexpr uint64_t kFloatMidpoint = 1ULL << 28;

inline constexpr double kPowersOfTen[kExactFraction + 1] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr uint64_t kFloatExactMantissa = 1ULL << 24;  // integers below this are exact in float
constexpr size_t kFloatExactFraction = 10;            // 10^10 = 2^10 x 5^10 is exact in float
inline constexpr float kFloatPowersOfTen[kFloatExactFraction + 1] = {1e0F, 1e1F, 1e2F, 1e3F, 1e4F, 1e5F,
                                                                     1e6F, 1e7F, 1e8F, 1e9F, 1e10F};

// Rounds mantissa / 10^fraction to single precision exactly as strtof rounds the
// same decimal text, where that can be proven cheaply: both operands are exact
// doubles, so the quotient is the decimal rounded once to double; rounding that to
// float again gives the once-rounded float unless the double lands exactly on a
// midpoint between two floats (then false: the caller asks strtof). The quotient
// lies between 1e-22 and 2^53, where both formats are normal.
inline bool exact_decimal(uint64_t mantissa, size_t fraction, bool negative, float* value) {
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

// Character classes of the grammar, one table lookup per character.
constexpr uint8_t kSpaceClass = 1;   // white space: space, \t, \n, \v, \f, \r
constexpr uint8_t kBlankClass = 2;   // white space other than the line feed
constexpr uint8_t kSignClass = 4;    // '+', '-'
constexpr uint8_t kGoesOnClass = 8;  // '.', 'e', 'E': a number may go on after its digits

struct CharClasses {
  uint8_t of[256];
};

// The class bits of every byte, built at compile time.
constexpr CharClasses make_char_classes() {
  CharClasses classes{};
  for (int c = 0; c < 256; ++c) {
    const bool space = c == ' ' || (c >= '\t' && c <= '\r');
    if (space) classes.of[c] |= kSpaceClass;
    if (space && c != '\n') classes.of[c] |= kBlankClass;
    if (c == '+' || c == '-') classes.of[c] |= kSignClass;
    if (c == '.' || c == 'e' || c == 'E') classes.of[c] |= kGoesOnClass;
  }
  return classes;
}

inline constexpr CharClasses kCharClasses = make_char_classes();

// The class bits of the character at p.
inline uint8_t char_class(const char* p) { return kCharClasses.of[static_cast<uint8_t>(*p)]; }

// Whether c is a decimal digit.
inline bool is_digit(char c) { return static_cast<uint8_t>(c) - uint32_t{'0'} <= 9; }

// Appends the digits at p to mantissa (it wraps, unused, past kExactDigits digits);
// returns the end of their run.
inline const char* append_digits(const char* p, uint64_t* mantissa) {
  for (uint32_t digit = 0; (digit = static_cast<uint8_t>(*p) - uint32_t{'0'}) <= 9; ++p) {
    *mantissa = *mantissa * 10 + digit;
  }
  return p;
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

// The scanner: skips the characters of class kSkipped (kSpaceClass in a
// zero-terminated line, kBlankClass in a line a line feed ends), then reads the
// longest decimal prefix. Returns the end of the number, or nullptr when none
// stands at text; stores the value only for a number.
template <uint8_t kSkipped>
inline const char* scan_decimal(const char* text, float* value) {
  const char* p = text;
  while ((char_class(p) & kSkipped) != 0) ++p;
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

}  // namespace number_detail

// One number of a line where it lies in the input buffer, which its line feed ends
// (scan_number_in_line's work, inline): the end of the number, or nullptr for none.
inline const char* scan_number_before_line_feed(const char* text, float* value) {
  return number_detail::scan_decimal<number_detail::kBlankClass>(text, value);
}

}  // namespace drumrender
