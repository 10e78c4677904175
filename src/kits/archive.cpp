/*
 * Unpacks a tar archive, compressed or not, into a fresh private folder, treating each entry's
 * name, type and size as unproven until checked. The work runs in one pass: the file is opened and
 * measured, the library is obtained, the folder is made, then entries are taken one by one, so
 * earlier ones are already on disk when a later one is refused. From the first successful open of
 * the reader onwards, each error path closes the input descriptor and goes through one helper that
 * frees the reader and deletes the folder. Builds without libarchive keep the same entry point,
 * which then just reports an error.
 */
#include "kits/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#ifdef DRUMRENDER_HAVE_LIBARCHIVE
#include "kits/archive_lib.h"
#endif

#include "mix/wav_writer.h"

namespace drumrender {

void remove_tree(const std::string& path) {
  // The overload taking an error_code reports filesystem failures through it instead of throwing,
  // so cleanup on an error path cannot replace the error being reported.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string make_private_folder(const std::string& what, std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  // A relative or empty TMPDIR falls back to /tmp, so the returned path is absolute and does not
  // depend on the working directory.
  const std::string parent = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  std::string pattern = parent + "/drumrender-" + what + "-XXXXXX";
  // mkdtemp overwrites the six X in place, so it needs a writable buffer with its own terminating
  // zero.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {  // mkdtemp makes it 0700
    *error = "cannot create a private folder in " + parent + " (" + std::strerror(errno) + ")";
    return "";
  }
  return name.data();
}

#ifdef DRUMRENDER_HAVE_LIBARCHIVE

namespace {

constexpr size_t kBlockBytes = 64 * 1024;

// Whether an entry's path stays inside the folder: relative, no ".." step, not empty.
bool safe_path(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  // Compares whole steps between slashes: "a/../b" is refused at its second step, while "a..b"
  // passes because no step equals "..". The last step has no slash, so its end is the path's size
  // and the next start lies past it, which ends the loop.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// mkdir -p for the folders of rel below root (all ours: made 0700 in our folder).
bool make_folders(const std::string& root, const std::string& rel, bool including_last) {
  // Each pass creates one longer prefix: for "a/b/c.wav" that is "a", then "a/b", and "c.wav" too
  // only with including_last. EEXIST is accepted because entries share parent folders.
  size_t at = 0;
  while (true) {
    const size_t slash = rel.find('/', at);
    if (slash == std::string::npos && !including_last) return true;
    const std::string prefix = rel.substr(0, slash == std::string::npos ? rel.size() : slash);
    if (!prefix.empty() && ::mkdir((root + "/" + prefix).c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
    at = slash + 1;
  }
}

// Ends a failed unpacking once the reader exists. It does not close the input descriptor, so
// callers do that first. Library error text must be copied into message before the call, since
// freeing the reader ends its life.
int fail(const ArchiveLib& lib, struct archive* a, const std::string& dir, std::string* error,
         const std::string& message) {
  lib.archive_read_free(a);
  remove_tree(dir);
  *error = message;
  return -1;
}

}  // namespace

int unpack_kit_archive(const std::string& path, std::string* dir, std::string* error) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; fstat on the descriptor
  // then checks the very file that will be read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": " + (fd < 0 ? std::string("cannot open (") + std::strerror(errno) + ")" : "not a regular file");
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (st.st_size > kMaxArchiveBytes) {
    ::close(fd);
    *error = path + ": the archive is larger than " + std::to_string(kMaxArchiveBytes >> 20) + " MiB";
    return -1;
  }
  std::string missing;
  // Asked for before the folder is made, so a failure here leaves nothing to remove.
  const ArchiveLib* loaded = archive_lib(&missing);
  if (loaded == nullptr) {
    ::close(fd);
    *error = path + ": cannot unpack it: " + missing;
    return -1;
  }
  const ArchiveLib& lib = *loaded;
  *dir = make_private_folder("archive", error);
  if (dir->empty()) {
    ::close(fd);
    return -1;
  }
  struct archive* a = lib.archive_read_new();
  if (a == nullptr) {
    ::close(fd);
    remove_tree(*dir);
    *error = path + ": out of memory";
    return -1;
  }
  // Any compression is accepted, but inside it only the tar formats.
  lib.archive_read_support_filter_all(a);
  lib.archive_read_support_format_tar(a);
  lib.archive_read_support_format_gnutar(a);
  if (lib.archive_read_open_fd(a, fd, kBlockBytes) != ARCHIVE_OK) {
    const std::string why = lib.archive_error_string(a) != nullptr ? lib.archive_error_string(a) : "unknown format";
    ::close(fd);
    return fail(lib, a, *dir, error, path + ": not a kit archive (" + why + ")");
  }
  int64_t entries = 0;
  int64_t unpacked = 0;
  std::vector<char> block(kBlockBytes);
  int status = 0;
  struct archive_entry* entry = nullptr;
  // A warning still delivers a usable entry, so the loop goes on. The last status is kept to tell
  // a normal end from a failure.
  while ((status = lib.archive_read_next_header(a, &entry)) == ARCHIVE_OK || status == ARCHIVE_WARN) {
    const char* raw = lib.archive_entry_pathname(entry);
    // Trailing slashes and leading "./" steps are dropped for the checks: "./kit/" becomes "kit",
    // and "./" becomes "." and is skipped below. ".//a" becomes "/a", which safe_path refuses.
    // Messages quote the raw name instead.
    std::string name = raw == nullptr ? "" : raw;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    std::string where = path + ": entry ";
    if (raw == nullptr) {
      where += "without a name";
    } else {
      where.append("'").append(raw).append("'");
    }
    // Counted before anything is skipped, so folders and "." entries use up the limit too.
    if (++entries > kMaxArchiveEntries) {
      ::close(fd);
      return fail(lib, a, *dir, error,
                  path + ": the archive holds more than " + std::to_string(kMaxArchiveEntries) + " entries");
    }
    if (name == "." || name.empty()) continue;
    if (!safe_path(name)) {
      ::close(fd);
      return fail(lib, a, *dir, error,
                  where + " has an unsafe path (absolute or with ..); nothing of the archive is used");
    }
    const mode_t type = lib.archive_entry_filetype(entry);
    // A hard link can be reported with a regular file's type, so the link fields are tested
    // besides the type.
    if (lib.archive_entry_hardlink(entry) != nullptr || lib.archive_entry_symlink(entry) != nullptr ||
        (type != AE_IFREG && type != AE_IFDIR)) {
      ::close(fd);
      return fail(lib, a, *dir, error,
                  where + " is a link, a device or another special file; nothing of the archive is used");
    }
    if (type == AE_IFDIR) {
      if (!make_folders(*dir, name, true)) {
        ::close(fd);
        return fail(lib, a, *dir, error, where + ": cannot create its folder (" + std::strerror(errno) + ")");
      }
      continue;
    }
    // A size in the header past what is left is refused before a byte is written.
    if (lib.archive_entry_size_is_set(entry) != 0 && lib.archive_entry_size(entry) > kMaxUnpackedBytes - unpacked) {
      ::close(fd);
      return fail(lib, a, *dir, error, path + ": the archive unpacks to more than " +
                                       std::to_string(kMaxUnpackedBytes >> 20) + " MiB");
    }
    // An archive need not list a folder before the files in it, so missing parents are made here.
    if (!make_folders(*dir, name, false)) {
      ::close(fd);
      return fail(lib, a, *dir, error, where + ": cannot create its folder (" + std::strerror(errno) + ")");
    }
    const std::string target = *dir + "/" + name;
    // The mode stored in the archive is not applied; each file is readable and writable by its
    // owner alone.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      const std::string why = errno == EEXIST ? "it is in the archive twice" : std::strerror(errno);
      ::close(fd);
      return fail(lib, a, *dir, error, where + ": cannot unpack it (" + why + ")");
    }
    bool ok = true;
    for (;;) {
      const la_ssize_t got = lib.archive_read_data(a, block.data(), block.size());
      if (got == 0) break;
      if (got < 0) {
        ok = false;
        break;
      }
      // The total runs over all entries and counts bytes really delivered, so a size that is
      // absent from the header or too small does not get round the limit. The test comes before
      // the write, and a total equal to the limit passes.
      unpacked += got;
      if (unpacked > kMaxUnpackedBytes) {
        ::close(out);
        ::close(fd);
        return fail(lib, a, *dir, error, path + ": the archive unpacks to more than " +
                                         std::to_string(kMaxUnpackedBytes >> 20) + " MiB");
      }
      if (write_all(out, block.data(), static_cast<size_t>(got)) != 0) {
        const std::string why = std::strerror(errno);
        ::close(out);
        ::close(fd);
        return fail(lib, a, *dir, error, where + ": cannot unpack it (" + why + ")");
      }
    }
    // Some write errors surface only at close, so its result counts as well.
    if (::close(out) != 0) ok = false;
    if (!ok) {
      const std::string why = lib.archive_error_string(a) != nullptr ? lib.archive_error_string(a) : "cut short";
      ::close(fd);
      return fail(lib, a, *dir, error, where + ": cannot unpack it (" + why + ")");
    }
  }
  // Only ARCHIVE_EOF means the archive was read to its end; any other status discards the entries
  // already unpacked.
  if (status != ARCHIVE_EOF) {
    const std::string why = lib.archive_error_string(a) != nullptr ? lib.archive_error_string(a) : "damaged";
    ::close(fd);
    return fail(lib, a, *dir, error, path + ": cannot read the archive (" + why + ")");
  }
  lib.archive_read_free(a);
  ::close(fd);
  // The folder stays in place on this path alone, and from here it belongs to the caller.
  return 0;
}

#else

// The folder argument is left unnamed and untouched, as no folder is made.
int unpack_kit_archive(const std::string& path, std::string*, std::string* error) {
  *error = path + ": this drumscore was built without libarchive and cannot open kit archives "
                  "(install libarchive-dev, then rebuild)";
  return -1;
}

#endif

}  // namespace drumrender
