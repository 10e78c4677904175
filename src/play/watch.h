// Watching one file for saves, through inotify on the folder that holds it.
//
// The folder is watched, not the file: an editor that saves by writing a new file
// and renaming it over the old one replaces the file's inode, and a watch on the
// inode would end with it. A save is any of these for the file's name: a write
// (IN_MODIFY), a close after writing (IN_CLOSE_WRITE), a file created under it
// (IN_CREATE) or renamed onto it (IN_MOVED_TO); an event queue that overflowed
// counts as a save too, since it may have held one. Events for other names (an
// editor's swap and backup files) are ignored.
//
// A symlink is watched where it lies (a new file renamed over the link) and where
// it points when the watch starts (an editor that writes through the link saves
// the file it points to); a link pointed elsewhere later is not followed. Failures:
// open_file_watch -1 with errno set (no such folder, no inotify); read_file_watch
// kWatchGone once the folder is deleted, moved away or unmounted.
#pragma once

#include <string>

namespace drumrender {

// How long the writes of a save must have been quiet before it is played.
constexpr int kSettleMs = 100;

struct FileWatch {
  int fd = -1;        // the inotify descriptor (non-blocking, close-on-exec)
  int folder = -1;    // the watch on the folder
  std::string name;   // the file's name within it
  int target_folder = -1;   // a symlink's: the watch on the folder of the file it points to
  std::string target_name;  // that file's name there
};

enum WatchEvents { kWatchQuiet = 0, kWatchSaved = 1, kWatchGone = -1 };

// Starts watching the folder of path for saves of its file; 0, or -1 with errno set.
int open_file_watch(const std::string& path, FileWatch* watch);

// Reads every pending event: kWatchSaved when one was a save of the file,
// kWatchQuiet when none was, kWatchGone when the folder's watch has ended.
WatchEvents read_file_watch(FileWatch* watch);

// Stops watching (nothing when not open).
void close_file_watch(FileWatch* watch);

}  // namespace drumrender
