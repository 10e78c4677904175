// Score input for the checker (see score_input.h).
#include "check/score_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/read_all.h"

namespace drumrender {

namespace {

constexpr size_t kBlockBytes = 65536;
constexpr size_t kLongLineBytes = size_t{1} << 20;  // a line this long is named when the copy stops
constexpr char kCarriageReturn = 13;
constexpr char kCtrlZ = 26;

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Copies fd to its end into a new unlinked temporary file, at most kMaxInputBytes.
int copy_to_temp(int fd, int* out, std::string* reason) {
  // The copy lives in a file without a name. The duplicate descriptor keeps it alive once fclose
  // has dropped the stream, and the space is freed when the caller closes that descriptor.
  std::FILE* temp = std::tmpfile();
  if (temp == nullptr) {
    *reason = std::string("cannot make a temporary file (") + std::strerror(errno) + ")";
    return -1;
  }
  const int temp_fd = ::dup(fileno(temp));
  std::fclose(temp);
  if (temp_fd < 0) {
    *reason = std::strerror(errno);
    return -1;
  }
  // Static keeps 64 KiB off the stack; the price is that two threads must not copy at the same
  // time.
  static char block[kBlockBytes];
  size_t total = 0;
  int64_t lines = 1;       // the line being read
  size_t line_start = 0;   // where it starts
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *reason = std::strerror(errno);
      ::close(temp_fd);
      return -1;
    }
    if (got == 0) break;
    // Comparing with the room left cannot wrap around, since total never passes kMaxInputBytes. An
    // input of exactly the cap is accepted, one byte more is not.
    if (static_cast<size_t>(got) > kMaxInputBytes - total) {
      *reason = "larger than 64 MiB";
      // An endless line (a device of zeros, a stream without line feeds) is named as
      // such, with what it holds of the block that passes the cap.
      const void* feed = std::memchr(block, '\n', static_cast<size_t>(got));
      // The open line runs from line_start to the first line feed in this block, or through the
      // whole block if it has none. With total at 67108864, line_start 0 and 65536 bytes without a
      // feed that is 67174400 bytes, shown as 64 MiB.
      const size_t line_bytes =
          total + (feed != nullptr ? static_cast<size_t>(static_cast<const char*>(feed) - block) : static_cast<size_t>(got)) -
          line_start;
      if (line_bytes >= kLongLineBytes) {
        reason->append(" (line ").append(std::to_string(lines)).append(" goes on for ");
        reason->append(std::to_string(line_bytes >> 20)).append(" MiB without a line feed)");
      }
      ::close(temp_fd);
      return -1;
    }
    // After a feed on the block's last byte the search length is 0, which ends the loop.
    // line_start needs total as it was before this block, so the count must come before total is
    // raised.
    for (const char* at = block; (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(got) - static_cast<size_t>(at - block)))) != nullptr; ++at) {
      ++lines;
      line_start = total + static_cast<size_t>(at - block) + 1;
    }
    total += static_cast<size_t>(got);
    // write may take fewer bytes than asked, so the rest is offered again from done; a result of 0
    // counts as a failure, or the loop could spin forever.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(temp_fd, block + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        *reason = std::string("cannot hold the score in a temporary file (") + std::strerror(errno) + ")";
        ::close(temp_fd);
        return -1;
      }
      done += put;
    }
  }
  if (::lseek(temp_fd, 0, SEEK_SET) != 0) {
    *reason = std::strerror(errno);
    ::close(temp_fd);
    return -1;
  }
  *out = temp_fd;
  return 0;
}

}  // namespace

int open_score_input(int fd, ScoreInput* input, std::string* reason) {
  *input = ScoreInput{};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *reason = std::strerror(errno);
    return -1;
  }
  // A regular file stays the caller's descriptor: owned remains false and base is its current
  // offset, so whatever was read before is not part of the score. If the offset cannot be had, the
  // input is copied like a pipe.
  if (S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0) {
      input->fd = fd;
      input->base = at;
      return 0;
    }
  }
  if (copy_to_temp(fd, &input->fd, reason) != 0) return -1;
  // Set only once the copy has succeeded; after a failure fd is still -1 and close_score_input
  // closes nothing.
  input->owned = true;
  return 0;
}

void close_score_input(ScoreInput* input) {
  if (input->owned && input->fd >= 0) ::close(input->fd);
  *input = ScoreInput{};
}

int rewind_score_input(const ScoreInput& input) {
  return ::lseek(input.fd, static_cast<off_t>(input.base), SEEK_SET) == static_cast<off_t>(input.base) ? 0 : -1;
}

size_t read_raw(const ScoreInput& input, int64_t offset, char* bytes, size_t n) {
  size_t done = 0;
  while (done < n) {
    // pread leaves the descriptor's own offset alone, so raw reads can be mixed with a sequential
    // read of the same score. A count below n means the end or an error.
    const ssize_t got = ::pread(input.fd, bytes + done, n - done, static_cast<off_t>(input.base + offset) + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

int64_t raw_line_start(ScoreInput* input, int64_t line) {
  if (line < input->known_line) {
    input->known_line = 1;
    input->known_offset = 0;
  }
  static char block[kBlockBytes];
  int64_t offset = input->known_offset;
  int64_t at_line = input->known_line;
  while (at_line < line) {
    const size_t got = read_raw(*input, offset, block, sizeof block);
    if (got == 0) return -1;
    size_t i = 0;
    while (at_line < line) {
      const void* feed = std::memchr(block + i, '\n', got - i);
      if (feed == nullptr) break;
      i = static_cast<size_t>(static_cast<const char*>(feed) - block) + 1;
      ++at_line;
    }
    offset += static_cast<int64_t>(at_line < line ? got : i);
  }
  input->known_line = at_line;
  input->known_offset = offset;
  return offset;
}

int64_t lines_from(const ScoreInput& input, int64_t offset) {
  static char block[kBlockBytes];
  int64_t lines = 0;
  // Starting as a line feed makes an empty rest count 0 lines. "a\nb" gives 1 feed plus 1, and
  // "a\nb\n" gives 2 with nothing added.
  char last = '\n';
  for (;;) {
    const size_t got = read_raw(input, offset, block, sizeof block);
    if (got == 0) break;
    for (size_t i = 0; i < got; ++i) lines += block[i] == '\n' ? 1 : 0;
    last = block[got - 1];
    offset += static_cast<int64_t>(got);
  }
  return lines + (last != '\n' ? 1 : 0);
}

int64_t find_ctrl_z(const ScoreInput& input, int64_t offset) {
  static char block[kBlockBytes];
  // Kept across blocks, so a carriage return at the end of one block still covers the first byte
  // of the next. In CR CR Ctrl-Z the second CR is the covered byte, and the Ctrl-Z at offset 2 is
  // found.
  bool after_cr = false;
  for (;;) {
    const size_t got = read_raw(input, offset, block, sizeof block);
    if (got == 0) return -1;
    for (size_t i = 0; i < got; ++i) {
      if (after_cr) {
        after_cr = false;  // taken as it is
        continue;
      }
      if (block[i] == kCtrlZ) return offset + static_cast<int64_t>(i);
      after_cr = block[i] == kCarriageReturn;
    }
    offset += static_cast<int64_t>(got);
  }
}

int64_t find_text(const ScoreInput& input, int64_t offset) {
  static char block[kBlockBytes];
  for (;;) {
    const size_t got = read_raw(input, offset, block, sizeof block);
    if (got == 0) return -1;
    for (size_t i = 0; i < got; ++i) {
      const char c = block[i];
      if (!is_blank_byte(c) && c != kCtrlZ && c != '\0') return offset + static_cast<int64_t>(i);
    }
    offset += static_cast<int64_t>(got);
  }
}

int64_t line_feeds_between(const ScoreInput& input, int64_t from, int64_t to) {
  static char block[kBlockBytes];
  int64_t feeds = 0;
  // An empty or reversed range counts 0, and a score that ends before `to` gives the feeds up to
  // its end.
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(to - from, static_cast<int64_t>(sizeof block)));
    const size_t got = read_raw(input, from, block, want);
    if (got == 0) break;
    for (size_t i = 0; i < got; ++i) feeds += block[i] == '\n' ? 1 : 0;
    from += static_cast<int64_t>(got);
  }
  return feeds;
}

}  // namespace drumrender
