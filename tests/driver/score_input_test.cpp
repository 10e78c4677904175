#include "driver/score_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drumrender {
namespace {

// The bytes of a line in a buffer whose window ends at limit, then the 16 bytes a
// 16-byte load may touch past it: line feeds, which plain_line must ignore.
std::vector<uint8_t> window_of(const std::string& bytes, size_t limit) {
  std::vector<uint8_t> buffer(bytes.begin(), bytes.end());
  buffer.resize(std::max(bytes.size(), limit) + kInputPad, kLineFeed);
  return buffer;
}

std::string describe(const PlainLine& p) {
  const auto at = [](size_t i) { return i == kNoLine ? std::string("none") : std::to_string(i); };
  return "end " + at(p.end) + ", space " + at(p.space);
}

// Each branch plain_line may be built with, on lines of every kind the readers meet.
std::vector<PlainLine (*)(const uint8_t*, size_t)> branches() {
  std::vector<PlainLine (*)(const uint8_t*, size_t)> all = {plain_line_scalar};
#if defined(__SSE2__)
  all.push_back(plain_line_sse2);
#endif
  return all;
}

TEST(PlainLine, TakesWholeLinesFreeOfCrCtrlZAndZeroBytes) {
  using namespace std::string_literals;  // for the zero bytes
  const std::string fifteen(15, 'a');   // fills a 16-byte chunk but its last byte
  const std::string long_text = "a " + std::string(kLineChars - 3, 'b');  // its line feed is the line's last character
  struct Case {
    const char* rule;
    std::string bytes;
    size_t limit;  // 0: the size of bytes
    PlainLine expected;
  };
  const Case cases[] = {
      {"a command line", "len 1 2 3\nx", 0, {9, 3}},
      {"an empty line", "\n", 0, {0, kNoLine}},
      {"a line without a space", "abc\n d", 0, {3, kNoLine}},
      {"a tab is not a space", "a\tb\n", 0, {3, kNoLine}},
      {"CR LF", "a b\r\n", 0, {4, 1}},
      {"CR LF alone", "\r\n", 0, {1, kNoLine}},
      {"a CR inside the line", "a\rb 1\n", 0, kNotPlain},
      {"a CR first", "\ra b\n", 0, kNotPlain},
      {"two CRs before the line feed", "a b\r\r\n", 0, kNotPlain},
      {"a Ctrl-Z", "a \x1a\n", 0, kNotPlain},
      {"a Ctrl-Z after the line feed belongs to the next line", "a b\n\x1a", 0, {3, 1}},
      {"a zero byte", "a\0b 1\n"s, 0, kNotPlain},
      {"a zero byte after the line feed", "a b\n\0"s, 0, {3, 1}},
      {"no line feed in the window", "a b c", 0, kNotPlain},
      {"the line feed at the window's last byte", "a b\n", 0, {3, 1}},
      {"the line feed just past the window", "a b\n", 3, kNotPlain},
      {"a CR at the window's last byte", "a b\r\n", 4, kNotPlain},
      {"the line feed at a chunk's last byte", fifteen + "\n", 0, {15, kNoLine}},
      {"the line feed at a chunk's first byte", fifteen + " \n", 0, {16, 15}},
      {"CR LF across two chunks", fifteen + "\r\n", 0, {16, kNoLine}},
      {"a CR at a chunk's end, then another byte", fifteen + "\rx \n", 0, kNotPlain},
      {"a CR at a chunk's end, then a CR LF", fifteen + "\r\r\n", 0, kNotPlain},
      {"a Ctrl-Z in a later chunk", std::string(40, 'a') + " \x1a\n", 0, kNotPlain},
      {"a space in a later chunk", std::string(40, 'a') + " b\n", 0, {42, 40}},
      {"the longest line", long_text + "\n", kLineChars, {kLineChars - 1, 1}},
      {"one character longer", long_text + "b\n", kLineChars, kNotPlain},
  };
  for (auto* branch : branches()) {
    for (const Case& c : cases) {
      const size_t limit = c.limit == 0 ? c.bytes.size() : c.limit;
      const std::vector<uint8_t> buffer = window_of(c.bytes, limit);
      EXPECT_EQ(describe(branch(buffer.data(), limit)), describe(c.expected))
          << c.rule << (branch == plain_line_scalar ? " (scalar)" : " (SSE2)");
    }
  }
}

TEST(PlainLine, BranchesAgreeWhereverTheQuirkyBytesStand) {
  // Every byte that matters for a plain line, at every place of lines that end
  // before, at and past the 16-byte chunk edges and the window's end.
  const uint8_t quirks[] = {kCarriageReturn, kCtrlZ, 0, kLineFeed, ' '};
  const std::vector<PlainLine (*)(const uint8_t*, size_t)> all = branches();
  for (size_t length = 1; length <= 40; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (const uint8_t quirk : quirks) {
        for (const uint8_t second : {uint8_t{kCarriageReturn}, uint8_t{'x'}}) {
          std::string bytes(length, 'x');
          bytes[at] = static_cast<char>(quirk);
          if (at + 1 < length) bytes[at + 1] = static_cast<char>(second);
          bytes[length - 1] = '\n';
          for (size_t limit : {length - 1, length, length + 1}) {
            if (limit == 0) continue;
            const std::vector<uint8_t> buffer = window_of(bytes, limit);
            const PlainLine reference = plain_line_scalar(buffer.data(), limit);
            for (auto* branch : all) {
              ASSERT_EQ(describe(branch(buffer.data(), limit)), describe(reference))
                  << testing::PrintToString(bytes) << " limit " << limit;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace drumrender
