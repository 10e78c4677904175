#include "common/console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace drumtest {
namespace {

// Whatever was written to stream since its start.
std::string contents(std::FILE* stream) {
  std::fflush(stream);
  std::rewind(stream);
  std::string text;
  for (int c = std::fgetc(stream); c != EOF; c = std::fgetc(stream)) text.push_back(static_cast<char>(c));
  return text;
}

// console_write copies into the stream's buffer only while the text fits the room
// left there: texts that just fit, just do not, and exceed the whole buffer, mixed
// with formatted prints and single bytes, come out whole and in order.
TEST(ConsoleWrite, KeepsOrderAcrossTheBufferEdge) {
  for (const int mode : {_IOFBF, _IOLBF, _IONBF}) {
    SCOPED_TRACE(mode);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    char buffer[16];
    ASSERT_EQ(std::setvbuf(file, buffer, mode, sizeof buffer), 0);
    drumrender::set_console(file);
    std::string want;
    auto write = [&want](const std::string& text) {
      drumrender::console_write(text.data(), text.size());
      want += text;
    };
    write("");
    write("0123456789");      // into an empty buffer
    write("abcdef");          // exactly fills it
    write("g");               // finds it full
    drumrender::say("<%d>", 42);
    want += "<42>";
    write("line\nline\n");    // line ends in a line-buffered stream
    write(std::string(40, 'x'));  // longer than the buffer
    for (int i = 0; i < 20; ++i) write(std::string(static_cast<size_t>(i % 7), static_cast<char>('A' + i)));
    std::fputc('!', file);
    want += "!";
    write("end");
    drumrender::set_console(nullptr);
    EXPECT_EQ(contents(file), want);
    std::fclose(file);
  }
}

}  // namespace
}  // namespace drumtest
