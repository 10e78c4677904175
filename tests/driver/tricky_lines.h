// Random score lines for the reader's tests: the bytes that send a line to the
// byte-by-byte reader or change how it reads, among plain commands.
#pragma once

#include <iterator>
#include <random>
#include <string>

#include "driver/score.h"

namespace drumrender {

// A random score line for the in-place reader: hits whose numbers show in the mix,
// "len" lines whose lengths show in the log, and the bytes that send a line to the
// byte-by-byte reader or change how it reads (CRs anywhere, zero bytes, a name that
// starts like a number right after a line with too few numbers, padding that moves
// a CR onto the edges of the 16-byte chunks), now and then one near 16,383 characters.
inline std::string tricky_line(std::mt19937& random) {
  if (random() % 400 == 0) {
    const size_t chars = kLineChars - 2 + random() % 4;
    const std::string head = "s_sd0 " + std::to_string(random() % 9000) + " 3 0.7";
    return head + std::string(chars - head.size() - 1, ' ') + (random() % 2 == 0 ? "\n" : "\r\n");
  }
  const char* names[] = {"s_bd0", "s_sd0", "s_hhc0", "s_hho0", "len", "s_bd0x", "x", "1", "-2", ".5", "", "s_hhc0\t"};
  const char* gaps[] = {" ", " ", " ", "  ", "\t", " \t", "\r", " \r", "\v", "\r\r"};
  const char* ends[] = {"\n", "\n", "\n", "\r\n", "\r\r\n", " \n", "\n\n", "\r\n\r\n"};
  const char* odd_numbers[] = {"1e3", "-0", ".5", "5.", "+7", "1e", "2.5E+1x", "12345678901234567890",
                               "0.1000000000000000055511151231257827"};
  const std::string name = names[random() % std::size(names)];
  auto number = [&](int field) {
    if (random() % 10 == 0) return std::string(odd_numbers[random() % std::size(odd_numbers)]);
    if (name == "len") return std::to_string(10000 + random() % 500) + "." + std::to_string(random() % 100);
    if (field == 0) return std::to_string(random() % 9900) + "." + std::to_string(random() % 1000);
    if (field == 1) return std::to_string(1 + random() % 4);
    return std::string(random() % 2 == 0 ? "-" : "") + "0." + std::to_string(random() % 100000);
  };
  std::string line = name + " ";
  const int fields = random() % 8 == 0 ? static_cast<int>(random() % 3) : 3;
  for (int f = 0; f < fields; ++f) {
    if (f > 0) line += gaps[random() % std::size(gaps)];
    line += number(f);
  }
  // A zero byte after the first space (one before it would leave no space and end the score).
  if (random() % 30 == 0) line.insert(name.size() + 1 + random() % (line.size() - name.size()), 1, '\0');
  if (random() % 3 == 0) line += std::string(random() % 17, ' ');
  return line + ends[random() % std::size(ends)];
}

}  // namespace drumrender
