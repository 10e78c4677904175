// The I/O floor: the least any renderer of a score must do. Reads standard input to
// its end and writes the 882,044 bytes of a full 10-second output file (the 44-byte
// header and 441,000 zero samples) to the file named by its one argument, in one
// write. bench/compare.sh times drumrender against it. Exit status 0, or 1 when the
// file cannot be written or the input cannot be read.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace {

constexpr size_t kHeaderBytes = 44;
constexpr uint32_t kSlots = 441000;
constexpr uint32_t kSampleRate = 44100;
constexpr size_t kFileBytes = kHeaderBytes + 2 * size_t{kSlots};
constexpr size_t kInputBytes = 65536;

uint8_t g_file[kFileBytes];  // zero: the samples
uint8_t g_input[kInputBytes];

void put(size_t at, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) g_file[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_tag(size_t at, const char* tag) {
  for (int i = 0; i < 4; ++i) g_file[at + i] = static_cast<uint8_t>(tag[i]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, g_input, kInputBytes);
    if (got == 0) break;
    if (got < 0 && errno != EINTR) return 1;
  }
  put_tag(0, "RIFF");
  put(4, 2 * kSlots + 36, 4);
  put_tag(8, "WAVE");
  put_tag(12, "fmt ");
  put(16, 16, 4);
  put(20, 1, 2);
  put(22, 1, 2);
  put(24, kSampleRate, 4);
  put(28, 2 * kSampleRate, 4);
  put(32, 2, 2);
  put(34, 16, 2);
  put_tag(36, "data");
  put(40, 2 * kSlots, 4);
  const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return 1;
  size_t done = 0;
  while (done < kFileBytes) {
    const ssize_t written = ::write(fd, g_file + done, kFileBytes - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return 1;
    done += static_cast<size_t>(written);
  }
  return ::close(fd) == 0 ? 0 : 1;
}
