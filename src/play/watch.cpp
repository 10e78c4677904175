#include "play/watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace drumrender {

namespace {

constexpr uint32_t kSaveEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO;
constexpr uint32_t kGoneEvents = IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED;
// Room for many events at once; each is a header and a name of at most NAME_MAX bytes.
constexpr size_t kEventBufferBytes = 64 * 1024;

}  // namespace

int open_file_watch(const std::string& path, FileWatch* watch) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    errno = EISDIR;
    return -1;
  }
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  // The folder's own end, and a move of it away (the path no longer leads to it).
  const int folder_watch = ::inotify_add_watch(fd, folder.c_str(), kSaveEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (folder_watch < 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  watch->fd = fd;
  watch->folder = folder_watch;
  watch->name = name;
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
      if (event->wd != watch->folder) continue;
      if ((event->mask & (kGoneEvents | IN_MOVE_SELF)) != 0) return kWatchGone;
      // The name is padded with zero bytes to the event's length.
      if ((event->mask & kSaveEvents) != 0 &&
          std::string_view(event->name, ::strnlen(event->name, event->len)) == watch->name) {
        result = kWatchSaved;
      }
    }
  }
}

void close_file_watch(FileWatch* watch) {
  if (watch->fd >= 0) ::close(watch->fd);
  watch->fd = -1;
  watch->folder = -1;
}

}  // namespace drumrender
