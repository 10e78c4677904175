#include "play/watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace drumrender {

namespace {

constexpr uint32_t kSaveEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO;
// The folder's own end, and a move of it away (the path no longer leads to it).
constexpr uint32_t kFolderEvents = kSaveEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kGoneEvents = IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED;
// Room for many events at once; each is a header and a name of at most NAME_MAX bytes.
constexpr size_t kEventBufferBytes = 64 * 1024;

// The folder and the name of path ("." for a bare name).
void split_path(const std::string& path, std::string* folder, std::string* name) {
  const size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Also watches the folder of the file a symlink at path points to; nothing when
// path is no link or leads nowhere (the link's own folder is watched all the same).
void watch_link_target(const std::string& path, FileWatch* watch) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return;
  std::string folder;
  std::string name;
  split_path(real, &folder, &name);
  std::free(real);
  // The same folder as the link's gives the same watch, with the same mask.
  const int target = ::inotify_add_watch(watch->fd, folder.c_str(), kFolderEvents);
  if (target < 0) return;
  watch->target_folder = target;
  watch->target_name = name;
}

bool names(const inotify_event* event, const std::string& name) {
  // The name is padded with zero bytes to the event's length.
  return std::string_view(event->name, ::strnlen(event->name, event->len)) == name;
}

}  // namespace

int open_file_watch(const std::string& path, FileWatch* watch) {
  std::string folder;
  std::string name;
  split_path(path, &folder, &name);
  if (name.empty() || name == "." || name == "..") {
    errno = EISDIR;
    return -1;
  }
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  const int folder_watch = ::inotify_add_watch(fd, folder.c_str(), kFolderEvents);
  if (folder_watch < 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  watch->fd = fd;
  watch->folder = folder_watch;
  watch->name = name;
  watch_link_target(path, watch);
  return 0;
}

WatchEvents read_file_watch(FileWatch* watch) {
  alignas(inotify_event) char buffer[kEventBufferBytes];
  WatchEvents result = kWatchQuiet;
  for (;;) {
    const ssize_t got = ::read(watch->fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return result;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const ssize_t size = static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (at + size > got) break;
      at += size;
      if ((event->mask & IN_Q_OVERFLOW) != 0 && result == kWatchQuiet) result = kWatchSaved;
      const bool saved = (event->mask & kSaveEvents) != 0;
      if (event->wd == watch->target_folder && saved && names(event, watch->target_name)) result = kWatchSaved;
      if (event->wd != watch->folder) continue;
      if ((event->mask & (kGoneEvents | IN_MOVE_SELF)) != 0) return kWatchGone;
      if (saved && names(event, watch->name)) result = kWatchSaved;
    }
  }
}

void close_file_watch(FileWatch* watch) {
  if (watch->fd >= 0) ::close(watch->fd);
  watch->fd = -1;
  watch->folder = -1;
  watch->target_folder = -1;
  watch->target_name.clear();
}

}  // namespace drumrender
