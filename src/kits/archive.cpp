/*
 * Unpacks a tar kit archive through libarchive's table of functions into a fresh private folder,
 * and removes such folders on failure, on request or on an interrupt. unpack_kit_archive checks
 * the archive file, makes the folder, then handles each entry in turn: clean the name, count it,
 * refuse bad paths and types, create folders, copy data. From the reader's creation on, errors
 * close the descriptor and drop the folder. make_private_folder enters the folder in a fixed table
 * that the signal handler reads, and remove_tree clears that entry again, so both must be used as
 * a pair.
 */
#include "kits/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#ifdef DRUMRENDER_HAVE_LIBARCHIVE
#include "kits/archive_lib.h"
#endif

#include "mix/wav_writer.h"

namespace drumrender {

namespace {

// The private folders that exist now, so that an interrupt (SIGINT, SIGTERM,
// SIGHUP) removes them before the process ends, as the normal paths do. Only the
// process that made them removes them: a child of a batch or of play, ended by the
// same signal, leaves its parent's folders alone.
constexpr int kTrackedFolders = 8;
constexpr int kTreeDepth = 16;  // deeper folders are left (an archive's are a few deep)
char g_tracked[kTrackedFolders][PATH_MAX];
// Nonzero marks a slot whose path is complete. The handler looks at a path only through this flag,
// so it must be set after the copy.
volatile sig_atomic_t g_tracked_used[kTrackedFolders];
// A forked child inherits this value but has another pid, which is how the handler tells the two
// apart.
pid_t g_tracked_owner = 0;
bool g_handlers_installed = false;

// Removes name under dir_fd and everything in it, with system calls alone (it
// runs in a signal handler).
void remove_now(int dir_fd, const char* name, int depth) {
  // Flag 0 removes files and links themselves. A folder makes this fail, and only then is it
  // opened and emptied below.
  if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return;
  if (depth >= kTreeDepth) return;
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // The kernel packs records of varying length in here. The alignment lets them be read in place
  // as dirent64.
  alignas(dirent64) char entries[2048];
  // Entries removed while the folder is read may move others: read it again until
  // a pass finds nothing to remove.
  for (bool removed = true; removed;) {
    removed = false;
    if (::lseek(fd, 0, SEEK_SET) != 0) break;
    for (;;) {
      const ssize_t got = ::getdents64(fd, entries, sizeof entries);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
        // Step on before the skip below, or "." would be read again forever.
        at += entry->d_reclen;
        const char* n = entry->d_name;
        // Following ".." would climb out of the folder and delete its parent's contents.
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        remove_now(fd, n, depth + 1);
        removed = true;
      }
    }
  }
  ::close(fd);
  ::unlinkat(dir_fd, name, AT_REMOVEDIR);
}

// The signal is blocked while its own handler runs, so the one raised at the end stays pending and
// ends the process on return. Everything called here must be allowed in a signal handler: no
// allocation, no locks, no std::filesystem.
void remove_tracked_and_die(int signal) {
  const int saved = errno;
  if (::getpid() == g_tracked_owner) {
    for (int i = 0; i < kTrackedFolders; ++i) {
      // Tracked paths are absolute, since make_private_folder insists on a leading '/', so a
      // changed working directory does not matter.
      if (g_tracked_used[i] != 0) remove_now(AT_FDCWD, g_tracked[i], 0);
    }
  }
  errno = saved;
  // SA_RESETHAND has put the default action back: end as the signal ends a process.
  ::raise(signal);
}

// Handlers for the interrupts whose action is the default (an ignored SIGINT, as
// in a background job, stays ignored; a verb that reads them itself blocks them).
void install_handlers() {
  if (g_handlers_installed) return;
  g_handlers_installed = true;
  g_tracked_owner = ::getpid();
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // The SA_SIGINFO test is needed because sa_handler may share storage with sa_sigaction and
    // says nothing by itself when that flag is set.
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO) != 0) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = remove_tracked_and_die;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signal, &action, nullptr);
  }
}

// A path too long for a slot, or a ninth folder while eight are tracked, is simply not recorded:
// remove_tree still removes it, but an interrupt does not.
void track(const std::string& dir) {
  if (dir.size() >= PATH_MAX) return;
  install_handlers();
  for (int i = 0; i < kTrackedFolders; ++i) {
    if (g_tracked_used[i] != 0) continue;
    std::memcpy(g_tracked[i], dir.c_str(), dir.size() + 1);
    g_tracked_used[i] = 1;
    return;
  }
}

void untrack(const std::string& path) {
  for (int i = 0; i < kTrackedFolders; ++i) {
    if (g_tracked_used[i] != 0 && path == g_tracked[i]) g_tracked_used[i] = 0;
  }
}

}  // namespace

void remove_tree(const std::string& path) {
  std::error_code ignored;
  // Untracked only after the removal, so an interrupt halfway through still lets the handler
  // finish the job.
  std::filesystem::remove_all(path, ignored);
  untrack(path);
}

std::string make_private_folder(const std::string& what, std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string parent = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  std::string pattern = parent + "/drumrender-" + what + "-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable copy ending in a null byte.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {  // mkdtemp makes it 0700
    *error = "cannot create a private folder in " + parent + " (" + std::strerror(errno) + ")";
    return "";
  }
  track(name.data());
  return name.data();
}

#ifdef DRUMRENDER_HAVE_LIBARCHIVE

namespace {

constexpr size_t kBlockBytes = 64 * 1024;

// Whether an entry's path stays inside the folder: relative, no ".." step, not empty.
bool safe_path(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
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

// The message is built before the call, so text owned by the reader is already copied when the
// reader is freed. The caller closes the archive's descriptor, which libarchive leaves open.
int fail(const ArchiveLib& lib, struct archive* a, const std::string& dir, std::string* error,
         const std::string& message) {
  lib.archive_read_free(a);
  remove_tree(dir);
  *error = message;
  return -1;
}

}  // namespace

int unpack_kit_archive(const std::string& path, std::string* dir, std::string* error) {
  // O_NONBLOCK keeps the open from waiting for a writer when path is a FIFO; the fstat then
  // refuses it.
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
  // Any compression is accepted, but inside it only tar formats.
  lib.archive_read_support_filter_all(a);
  lib.archive_read_support_format_tar(a);
  lib.archive_read_support_format_gnutar(a);
  if (lib.archive_read_open_fd(a, fd, kBlockBytes) != ARCHIVE_OK) {
    const std::string why = lib.archive_error_string(a) != nullptr ? lib.archive_error_string(a) : "unknown format";
    ::close(fd);
    return fail(lib, a, *dir, error, path + ": not a kit archive (" + why + ")");
  }
  int64_t entries = 0;
  // At most kMaxUnpackedBytes whenever a header is examined, so the room left is never negative
  // and a huge size in a header cannot overflow the comparison.
  int64_t unpacked = 0;
  std::vector<char> block(kBlockBytes);
  int status = 0;
  struct archive_entry* entry = nullptr;
  // A warning still delivers a usable entry. Any other status ends the loop and is judged after
  // it.
  while ((status = lib.archive_read_next_header(a, &entry)) == ARCHIVE_OK || status == ARCHIVE_WARN) {
    const char* raw = lib.archive_entry_pathname(entry);
    // "./kit/" becomes "kit" and "./" becomes ".", the archive's root. A lone "/" is kept, and
    // ".//x" becomes "/x", so both are refused as absolute.
    std::string name = raw == nullptr ? "" : raw;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    std::string where = path + ": entry ";
    if (raw == nullptr) {
      where += "without a name";
    } else {
      where.append("'").append(raw).append("'");
    }
    // Counted before the root is skipped, so entries that write nothing use up the limit too.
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
    // Link targets are tested besides the type, because a hard link may carry a regular file's
    // type.
    const mode_t type = lib.archive_entry_filetype(entry);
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
    // A file's folders need not have entries of their own.
    if (!make_folders(*dir, name, false)) {
      ::close(fd);
      return fail(lib, a, *dir, error, where + ": cannot create its folder (" + std::strerror(errno) + ")");
    }
    const std::string target = *dir + "/" + name;
    // The mode is fixed at 0600; the archive's own permissions and owners are not applied.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      // Taken before the close, which may change errno.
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
      // Counts the bytes really delivered, as a header may give no size. The test comes before the
      // write, so no more than the limit reaches the disk; exactly the limit passes.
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
    // Some file systems report a failed write only at the close.
    if (::close(out) != 0) ok = false;
    if (!ok) {
      const std::string why = lib.archive_error_string(a) != nullptr ? lib.archive_error_string(a) : "cut short";
      ::close(fd);
      return fail(lib, a, *dir, error, where + ": cannot unpack it (" + why + ")");
    }
  }
  // Only a proper end of archive counts as success; a damaged tail discards the files already
  // unpacked.
  if (status != ARCHIVE_EOF) {
    const std::string why = lib.archive_error_string(a) != nullptr ? lib.archive_error_string(a) : "damaged";
    ::close(fd);
    return fail(lib, a, *dir, error, path + ": cannot read the archive (" + why + ")");
  }
  // The folder stays tracked after success, until the caller passes it to remove_tree.
  lib.archive_read_free(a);
  ::close(fd);
  return 0;
}

#else

// Stands in with the same signature when libarchive is not built in, so callers need no test of
// their own; it leaves the folder name untouched.
int unpack_kit_archive(const std::string& path, std::string*, std::string* error) {
  *error = path + ": this drumscore was built without libarchive and cannot open kit archives "
                  "(install libarchive-dev, then rebuild)";
  return -1;
}

#endif

}  // namespace drumrender
