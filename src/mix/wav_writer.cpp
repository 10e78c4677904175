#include "mix/wav_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mix/mix.h"

namespace drumrender {

namespace {

// Values are converted to little-endian bytes in blocks of this many where the
// host's own order differs, so a full buffer goes out in a handful of system calls.
constexpr int32_t kSlotsPerWrite = 32768;

// Where the buffer already holds the file's byte order, its bytes go out in writes
// of at most this many (the first one gathered with the header): a 10-second file
// in one, an hour's in 76.
constexpr size_t kBytesPerGatheredWrite = size_t{4} << 20;

// Attempts at a fresh temporary name before giving up on one directory.
constexpr int kTempNameTries = 16;

constexpr mode_t kNewFileMode = 0666;  // less the umask, applied by open

// Paths are held in fixed buffers (no allocation, no C++ runtime): a longer one is
// more than the system resolves, and is written in place, where the open refuses it.
constexpr size_t kPathBytes = PATH_MAX;

// The output file between write_wav_header and write_samples.
struct OutputFile {
  bool prepared;   // the header below is still to be written
  bool replace;    // a new file, to be put at target_path once complete
  bool unnamed;    // the new file has no name yet (O_TMPFILE); else it is temp_path
  bool failed;     // the new file cannot be completed; nothing may replace the old one
  bool had_old;    // a file stood at target_path when the output was opened; old holds its status
  struct stat old;
  uint8_t header[kWavHeaderBytes];
  const char* path;               // as given on the command line
  char target_path[kPathBytes];   // the regular file (or its future name) that is replaced
  char temp_path[kPathBytes];     // the new file's temporary name, once it has one
  // Set by write_file_through: what fills the file instead of the header and the mix.
  int (*fill)(int fd, void* context);
  void* fill_context;
  int64_t fill_bytes;
};

OutputFile g_output;

bool g_unnamed_allowed = true;  // see set_unnamed_temp_allowed

void put_tag(uint8_t* dst, const char* tag) { std::memcpy(dst, tag, 4); }

// How the output path is to be written.
enum class OutputPlan { kReplace, kInPlace };

// Copies the directory part of path ("." when it has none) into dir; false when it
// does not fit.
bool directory_of(const char* path, char* dir, size_t dir_bytes) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return std::snprintf(dir, dir_bytes, ".") > 0;
  const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (length >= dir_bytes) return false;
  std::memcpy(dir, path, length);
  dir[length] = '\0';
  return true;
}

// Follows symlinks from path to the file they end at. kReplace with target set to
// that file when it is regular or does not exist yet; kInPlace for anything else
// (a device, a FIFO, a directory, a path the system refuses to resolve), which the
// plain open then handles as it always has.
OutputPlan plan_output(const char* path, char* target) {
  char at[kPathBytes];
  if (std::snprintf(at, sizeof at, "%s", path) >= static_cast<int>(sizeof at)) return OutputPlan::kInPlace;
  for (int hop = 0; hop <= kMaxSymlinkHops; ++hop) {
    const size_t length = std::strlen(at);
    if (length == 0 || at[length - 1] == '/') return OutputPlan::kInPlace;
    struct stat st {};
    if (::lstat(at, &st) != 0) {
      if (errno != ENOENT) return OutputPlan::kInPlace;
      std::memcpy(target, at, length + 1);
      return OutputPlan::kReplace;
    }
    if (S_ISREG(st.st_mode)) {
      std::memcpy(target, at, length + 1);
      return OutputPlan::kReplace;
    }
    if (!S_ISLNK(st.st_mode)) return OutputPlan::kInPlace;
    char link[kPathBytes];
    const ssize_t n = ::readlink(at, link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return OutputPlan::kInPlace;
    link[n] = '\0';
    if (link[0] == '/') {
      std::memcpy(at, link, static_cast<size_t>(n) + 1);
      continue;
    }
    // A relative link is read from the directory that holds it.
    char dir[kPathBytes];
    if (!directory_of(at, dir, sizeof dir)) return OutputPlan::kInPlace;
    if (std::snprintf(at, sizeof at, "%s/%s", dir, link) >= static_cast<int>(sizeof at)) {
      return OutputPlan::kInPlace;
    }
  }
  return OutputPlan::kInPlace;  // a loop of links: the open reports it
}

// Writes into name a path for a temporary file in dir that nobody is likely to be
// using; false when it does not fit.
bool temp_name(const char* dir, int attempt, char* name, size_t name_bytes) {
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    // No entropy yet: the process id and the attempt still make a fresh name likely.
    const auto seed = static_cast<uint32_t>(::getpid()) * 2654435761U + static_cast<uint32_t>(attempt);
    for (size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(seed >> (4 * i));
  }
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char suffix[sizeof random + 1];
  for (size_t i = 0; i < sizeof random; ++i) suffix[i] = kDigits[random[i] % 36];
  suffix[sizeof random] = '\0';
  const int n = std::snprintf(name, name_bytes, "%s/.drumrender-%s.tmp", dir, suffix);
  return n > 0 && static_cast<size_t>(n) < name_bytes;
}

// Creates a new, unnamed file in the directory of target (O_TMPFILE): a run killed
// while it is written leaves nothing behind. Its descriptor, or -1 with errno set
// (EOPNOTSUPP or EISDIR where the filesystem or the kernel has no such files).
int create_unnamed(const char* target) {
  char dir[kPathBytes];
  if (!directory_of(target, dir, sizeof dir)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return ::open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode);
}

// Gives the unnamed file fd the name `name`, which must not exist (EEXIST if it
// does); 0, or -1 with errno set. AT_EMPTY_PATH needs a capability most users lack;
// the link through /proc does not.
int link_unnamed(int fd, const char* name) {
  if (::linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return -1;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

// Creates a new temporary file beside target; its descriptor, or -1 with errno set.
int create_temp(const char* target, char* temp_path) {
  char dir[kPathBytes];
  if (!directory_of(target, dir, sizeof dir)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    if (!temp_name(dir, attempt, temp_path, kPathBytes)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    // O_EXCL: never an existing file or a symlink planted under that name.
    const int fd = ::open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Allocates the new file's blocks before it is written. ext4 flushes a file renamed
// over another one when its blocks are still unallocated (delayed allocation), which
// costs the rename milliseconds; allocated blocks leave nothing to flush. A failure
// changes nothing: the writes then allocate as usual (and report a full disk).
void reserve_blocks(int fd, int64_t bytes) {
  if (bytes > 0) (void)::fallocate(fd, 0, 0, static_cast<off_t>(bytes));
}

int open_in_place(const char* path) {
  return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
}

// Whether this user may write the regular file at target, as an open-and-truncate
// of it would (0: it may, or there is none yet; -1 with errno: it may not), and
// its status in old when it is there. The open truncates nothing.
int check_existing(const char* target, bool* had_old, struct stat* old) {
  *had_old = false;
  // O_NONBLOCK: a FIFO put there since the path was looked at must not block us.
  const int fd = ::open(target, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  *had_old = ::fstat(fd, old) == 0;
  ::close(fd);
  return 0;
}

// The replaced file's owner (where we may set it: root, or a group we are in) and
// permission bits go to the new file, as they would stay with a file written in
// place. Set-id bits are not copied.
void keep_owner_and_mode(int fd, const struct stat& old) {
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  (void)::fchmod(fd, old.st_mode & 0777);
}

// Writes every byte of iov[0 .. count - 1] with gathered writes, going on after a
// partial write; 0, or -1 on a failed write.
int write_gathered(int fd, iovec* iov, int count) {
  while (count > 0) {
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    const ssize_t written = ::writev(fd, iov, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (written == 0) return -1;  // no progress: the device takes nothing more
    auto left = static_cast<size_t>(written);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return 0;
}

// The prepared header (lead) and the first output_length slots, gathered; or what
// write_file_through's fill writes.
int write_file_bytes(int fd, const uint8_t* lead, size_t lead_bytes) {
  if (g_output.fill != nullptr) return g_output.fill(fd, g_output.fill_context);
  const int32_t count = std::max<int32_t>(0, output_length);
  if constexpr (std::endian::native == std::endian::little) {
    // The buffer already holds the file's byte order: the header and the first
    // samples in one writev, the rest in bounded writes.
    auto* const bytes = reinterpret_cast<uint8_t*>(mix_buffer);
    const size_t total = static_cast<size_t>(count) * 2;
    size_t done = std::min(total, kBytesPerGatheredWrite);
    iovec iov[2] = {{const_cast<uint8_t*>(lead), lead_bytes}, {bytes, done}};
    if (write_gathered(fd, iov, 2) != 0) return -1;
    for (; done < total; done += kBytesPerGatheredWrite) {
      if (write_all(fd, bytes + done, std::min(kBytesPerGatheredWrite, total - done)) != 0) return -1;
    }
    return 0;
  } else {
    return write_values(fd, mix_buffer, count, lead, lead_bytes);
  }
}

// Gives the finished unnamed file its name: the target itself when no file stood
// there (done: *at_target), else a fresh temporary name beside it in temp_path, to
// be renamed over the target. 0, or -1 with errno set when it cannot be linked.
int name_unnamed(int fd, OutputFile& out, bool* at_target) {
  *at_target = false;
  if (!out.had_old) {
    if (link_unnamed(fd, out.target_path) == 0) {
      *at_target = true;
      return 0;
    }
    if (errno != EEXIST) return -1;  // else a file came meanwhile: it is replaced
  }
  char dir[kPathBytes];
  if (!directory_of(out.target_path, dir, sizeof dir)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    if (!temp_name(dir, attempt, out.temp_path, sizeof out.temp_path)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (link_unnamed(fd, out.temp_path) == 0) return 0;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// The size of the new file, as far as it is known.
int64_t new_file_bytes(const OutputFile& out) {
  return out.fill != nullptr ? out.fill_bytes : kWavHeaderBytes + int64_t{2} * output_length;
}

// The new file once more, as a named temporary file (temp_path), when the unnamed
// one could not be linked (no /proc, a filesystem that refuses): 0, or -1 with no
// file left.
int write_named_copy(OutputFile& out) {
  const int fd = create_temp(out.target_path, out.temp_path);
  if (fd < 0) return -1;
  if (out.had_old) keep_owner_and_mode(fd, out.old);
  reserve_blocks(fd, new_file_bytes(out));
  bool failed = write_file_bytes(fd, out.header, sizeof out.header) != 0;
  if (::close(fd) != 0) failed = true;
  if (failed) ::unlink(out.temp_path);
  return failed ? -1 : 0;
}

// The path written in place after all, when the finished temporary file could not
// be renamed over it (a directory that forbids replacing files of others).
int rewrite_in_place(const OutputFile& out) {
  const int fd = open_in_place(out.path);
  if (fd < 0) return -1;
  const bool failed = write_file_bytes(fd, out.header, sizeof out.header) != 0;
  return (::close(fd) != 0 || failed) ? -1 : 0;
}

}  // namespace

void write_le(uint8_t* dst, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) dst[i] = static_cast<uint8_t>(value >> (8 * i));
}

void encode_wav_header(uint8_t* dst, int32_t length) {
  // Both sizes in 32-bit arithmetic; length never exceeds kMixCapacityMax, so they fit.
  const auto data_bytes = static_cast<uint32_t>(length) * 2U;
  put_tag(dst + 0, "RIFF");
  write_le(dst + 4, data_bytes + 36U, 4);
  put_tag(dst + 8, "WAVE");
  put_tag(dst + 12, "fmt ");
  write_le(dst + 16, 16, 4);                  // format chunk size
  write_le(dst + 20, 1, 2);                   // integer PCM
  write_le(dst + 22, 1, 2);                   // mono
  write_le(dst + 24, kSampleRate, 4);         // samples per second
  write_le(dst + 28, kSampleRate * 2, 4);     // bytes per second
  write_le(dst + 32, 2, 2);                   // bytes per frame
  write_le(dst + 34, 16, 2);                  // bits per sample
  put_tag(dst + 36, "data");
  write_le(dst + 40, data_bytes, 4);
}

int write_all(int fd, const void* data, size_t n) {
  iovec iov = {const_cast<void*>(data), n};
  return write_gathered(fd, &iov, 1);
}

int write_values(int fd, const int16_t* values, int32_t count, const uint8_t* lead, size_t lead_bytes) {
  uint8_t block[kSlotsPerWrite * 2];
  if (count <= 0) return lead_bytes > 0 ? write_all(fd, lead, lead_bytes) : 0;
  // In 64 bits: the block after the last one may start past INT32_MAX.
  for (int64_t first = 0; first < count; first += kSlotsPerWrite) {
    const auto slots = static_cast<int32_t>(std::min<int64_t>(kSlotsPerWrite, count - first));
    for (int32_t i = 0; i < slots; ++i) write_le(block + 2 * i, static_cast<uint16_t>(values[first + i]), 2);
    iovec iov[2] = {{const_cast<uint8_t*>(lead), first == 0 ? lead_bytes : 0},
                    {block, static_cast<size_t>(slots) * 2}};
    if (write_gathered(fd, iov, 2) != 0) return -1;
  }
  return 0;
}

void set_unnamed_temp_allowed(bool allowed) { g_unnamed_allowed = allowed; }

int write_wav_header(const char* path) {
  OutputFile& out = g_output;
  out.prepared = false;
  out.replace = false;
  out.unnamed = false;
  out.failed = false;
  out.had_old = false;
  out.path = path;
  encode_wav_header(out.header, output_length);
  current_fd = -1;
  if (plan_output(path, out.target_path) == OutputPlan::kReplace) {
    // A file this user may not write is not replaced either: the run fails as an
    // open-and-truncate of it would.
    if (check_existing(out.target_path, &out.had_old, &out.old) != 0) return -1;
    if (g_unnamed_allowed) {
      current_fd = create_unnamed(out.target_path);
      out.unnamed = current_fd >= 0;
    }
    if (current_fd < 0) current_fd = create_temp(out.target_path, out.temp_path);
    if (current_fd >= 0) {
      if (out.had_old) keep_owner_and_mode(current_fd, out.old);
      out.replace = true;
      out.prepared = true;
      return 0;
    }
    if ((errno == ENOSPC || errno == EDQUOT) && out.had_old) {
      // No room for a new file beside an existing one: writing it in place would
      // lose it. The path is opened (not truncated) only to have a descriptor that
      // write_samples closes: the write then fails and the old file stays.
      current_fd = ::open(path, O_WRONLY | O_CLOEXEC);
      if (current_fd < 0) return -1;
      out.failed = true;
      return 0;
    }
    // The directory does not let us make a file there: write in place, as ever.
  }
  current_fd = open_in_place(path);
  if (current_fd < 0) {
    current_fd = -1;
    return -1;
  }
  out.prepared = true;
  return 0;
}

int write_samples() {
  const int fd = current_fd;
  OutputFile& out = g_output;
  bool failed = out.failed;
  if (!failed && out.replace) reserve_blocks(fd, new_file_bytes(out));
  if (!failed) {
    failed = out.prepared ? write_file_bytes(fd, out.header, sizeof out.header) != 0
                          : write_values(fd, mix_buffer, output_length) != 0;
  }
  // An unnamed file is linked while its descriptor is open; one that cannot be
  // linked is written again under a temporary name.
  bool named = out.replace && !out.unnamed;  // temp_path holds the new file, to be renamed
  bool at_target = false;                    // linked at the target itself: nothing to rename
  bool copy = false;
  if (!failed && out.replace && out.unnamed) {
    if (name_unnamed(fd, out, &at_target) == 0) {
      named = !at_target;
    } else {
      copy = true;
    }
  }
  if (::close(fd) != 0) failed = true;
  current_fd = -1;
  if (!failed && copy) {
    failed = write_named_copy(out) != 0;
    named = !failed;
  }
  if (failed && at_target) {
    ::unlink(out.target_path);  // no file stood there before; an incomplete one goes
  } else if (named) {
    if (!failed && ::rename(out.temp_path, out.target_path) != 0) {
      const int rename_error = errno;
      ::unlink(out.temp_path);
      failed = (rename_error == EACCES || rename_error == EPERM || rename_error == EBUSY)
                   ? rewrite_in_place(out) != 0
                   : true;
    } else if (failed) {
      ::unlink(out.temp_path);
    }
  }
  out.prepared = false;
  out.replace = false;
  out.unnamed = false;
  out.failed = false;
  return failed ? -1 : 0;
}

int write_file_through(const char* path, int64_t size_hint, int (*fill)(int fd, void* context), void* context) {
  if (write_wav_header(path) != 0) return -1;
  g_output.fill = fill;
  g_output.fill_context = context;
  g_output.fill_bytes = size_hint;
  const int status = write_samples();
  g_output.fill = nullptr;
  g_output.fill_context = nullptr;
  return status;
}

}  // namespace drumrender
