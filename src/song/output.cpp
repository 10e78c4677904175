#include "song/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "mix/mix.h"
#include "mix/wav_writer.h"

#include "kits/sndfile_lib.h"

namespace drumrender {

namespace {

constexpr size_t kMagicBytes = 12;
// FLAC is encoded this many slots at a time (libsndfile copies each block).
constexpr int64_t kFlacBlockSlots = 65536;
// A WAV's samples go out in writes of at most this many bytes.
constexpr size_t kWriteBytes = size_t{4} << 20;

// What to write: slots of the mix buffer.
struct Slots {
  int64_t first;
  int64_t count;
};

const int16_t* mix_slots() { return mix_buffer; }  // the run's buffer: the region's, or a mapped one

bool ends_with_flac(const std::string& path) {
  static const char kFlac[] = ".flac";
  const size_t n = sizeof kFlac - 1;
  if (path.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = path[path.size() - n + i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kFlac[i]) return false;
  }
  return true;
}

// Whether the regular file at path is empty or starts as a WAV or FLAC file does:
// a file the user will not miss when it is replaced by a render.
bool replaceable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[kMagicBytes] = {};
  const ssize_t got = ::read(fd, head, sizeof head);
  ::close(fd);
  if (got == 0) return true;
  if (got >= 4 && std::memcmp(head, "fLaC", 4) == 0) return true;
  return got == static_cast<ssize_t>(kMagicBytes) && std::memcmp(head, "RIFF", 4) == 0 &&
         std::memcmp(head + 8, "WAVE", 4) == 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_ino != 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int fill_wav(int fd, void* context) {
  const auto* slots = static_cast<const Slots*>(context);
  uint8_t header[kWavHeaderBytes];
  encode_wav_header(header, static_cast<int32_t>(slots->count));
  const int16_t* first = mix_slots() + slots->first;
  if constexpr (std::endian::native == std::endian::little) {
    // The buffer holds the file's byte order already: written as it is, in bounded writes.
    if (write_all(fd, header, sizeof header) != 0) return -1;
    const auto* bytes = reinterpret_cast<const uint8_t*>(first);
    const auto total = static_cast<size_t>(slots->count) * sizeof(int16_t);
    for (size_t done = 0; done < total; done += kWriteBytes) {
      if (write_all(fd, bytes + done, std::min(kWriteBytes, total - done)) != 0) return -1;
    }
    return 0;
  } else {
    return write_values(fd, first, static_cast<int32_t>(slots->count), header, sizeof header);
  }
}

#ifdef DRUMRENDER_HAVE_SNDFILE
// What fill_flac writes and with which library.
struct FlacJob {
  Slots slots;
  const SndfileLib* lib;
  std::string error;   // libsndfile's reason when it fails
};

int fill_flac(int fd, void* context) {
  auto* job = static_cast<FlacJob*>(context);
  const SndfileLib& sf = *job->lib;
  SF_INFO info{};
  info.samplerate = kSampleRate;
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* file = sf.sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (file == nullptr) {
    job->error = sf.sf_strerror(nullptr);
    return -1;
  }
  // libsndfile starts the FLAC stream at the first frame written: a song of no
  // samples would leave an empty file, not a FLAC file that holds none.
  bool failed = job->slots.count == 0 && sf.sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0) != 0;
  for (int64_t done = 0; done < job->slots.count && !failed; done += kFlacBlockSlots) {
    const int64_t n = std::min(kFlacBlockSlots, job->slots.count - done);
    failed = sf.sf_writef_short(file, mix_slots() + job->slots.first + done, n) != n;  // mono: a frame a slot
  }
  if (failed) job->error = sf.sf_strerror(file);
  if (sf.sf_close(file) != 0) failed = true;
  return failed ? -1 : 0;
}
#endif

}  // namespace

SongFormat format_for_path(const std::string& path) { return ends_with_flac(path) ? SongFormat::kFlac : SongFormat::kWav; }

const char* format_extension(SongFormat format) { return format == SongFormat::kFlac ? "flac" : "wav"; }

bool flac_supported() {
#ifdef DRUMRENDER_HAVE_SNDFILE
  return true;
#else
  return false;
#endif
}

bool is_stdout_path(const std::string& path) { return path == "-" || path == "/dev/stdout" || path == "/dev/fd/1"; }

int check_output_path(const std::string& path, SongFormat format, const struct stat& input_st, std::string* reason) {
  if (format == SongFormat::kFlac && !flac_supported()) {
    *reason = "this drumscore was built without FLAC support (Debian: install libsndfile1-dev and rebuild)";
    return -1;
  }
#ifdef DRUMRENDER_HAVE_SNDFILE
  // The library is found before anything is rendered.
  if (format == SongFormat::kFlac && sndfile_lib(reason) == nullptr) return -1;
#endif
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;  // a new file (or one the open will explain)
  if (same_file(input_st, st)) {
    *reason = "refusing to write over the input itself (" + path + ")";
    return -1;
  }
  if (S_ISREG(st.st_mode) && !replaceable(path)) {
    *reason = "refusing to write over " + path + ": it exists and is not a WAV or FLAC file";
    return -1;
  }
  return 0;
}

int check_output_stream(int fd, const struct stat& input_st, std::string* reason) {
  if (::isatty(fd) == 1) {
    *reason = "refusing to write a WAV stream to a terminal: redirect the standard output or name a file";
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && same_file(input_st, st)) {
    *reason = "refusing to write over the input itself (the standard output is the input's file)";
    return -1;
  }
  return 0;
}

int write_song_file(const std::string& path, SongFormat format, int64_t first, int64_t count, std::string* reason) {
  Slots slots{first, count};
  if (first < 0 || count < 0 || first + count > mix_capacity) {
    *reason = "the section lies outside the mix buffer";
    return -1;
  }
  errno = 0;
  std::string error;
  int written = -1;
  if (format == SongFormat::kWav) {
    written = write_file_through(path.c_str(), kWavHeaderBytes + 2 * count, fill_wav, &slots);
  } else {
#ifdef DRUMRENDER_HAVE_SNDFILE
    FlacJob job{slots, sndfile_lib(&error), ""};
    if (job.lib != nullptr) {
      written = write_file_through(path.c_str(), 0, fill_flac, &job);
      if (errno == 0) error = job.error;
    }
#else
    error = "built without FLAC support";
#endif
  }
  if (written != 0) {
    if (errno != 0) error = std::strerror(errno);
    *reason = "cannot write " + path + " (" + (error.empty() ? "write failed" : error) + ")";
    return -1;
  }
  return 0;
}

int write_song_stream(int fd, const std::string& name, int64_t first, int64_t count, std::string* reason) {
  if (first < 0 || count < 0 || first + count > mix_capacity) {
    *reason = "the section lies outside the mix buffer";
    return -1;
  }
  Slots slots{first, count};
  if (fill_wav(fd, &slots) != 0) {
    *reason = "cannot write " + name + " (" + std::strerror(errno) + ")";
    return -1;
  }
  return 0;
}

}  // namespace drumrender
