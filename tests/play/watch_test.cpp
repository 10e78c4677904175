// Watching a file: which changes in its folder are saves of it, and that the watch
// survives an editor's rename over the file and ends with the folder.
#include "play/watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "e2e/run_binary.h"

namespace drumtest {
namespace {

using drumrender::FileWatch;
using drumrender::WatchEvents;

TEST(FileWatch, SavesOfTheFileAndNothingElse) {
  struct Case {
    const char* rule;
    std::function<void(const std::string& dir)> change;
    WatchEvents events;
  };
  const Case cases[] = {
      {"a write in place", [](const std::string& d) { write_file(d + "/s.txt", "len 1 0 0\n"); }, drumrender::kWatchSaved},
      {"a new file renamed over it",
       [](const std::string& d) {
         write_file(d + "/.s.txt.swp", "len 2 0 0\n");
         std::rename((d + "/.s.txt.swp").c_str(), (d + "/s.txt").c_str());
       },
       drumrender::kWatchSaved},
      {"made again after a delete",
       [](const std::string& d) {
         std::remove((d + "/s.txt").c_str());
         write_file(d + "/s.txt", "");
       },
       drumrender::kWatchSaved},
      {"another file, even one named after it",
       [](const std::string& d) {
         write_file(d + "/s.txt~", "backup");
         write_file(d + "/s.tx", "x");
       },
       drumrender::kWatchQuiet},
      {"only read", [](const std::string& d) { read_file(d + "/s.txt"); }, drumrender::kWatchQuiet},
      {"moved away", [](const std::string& d) { std::rename((d + "/s.txt").c_str(), (d + "/old.txt").c_str()); },
       drumrender::kWatchQuiet},
      {"the folder removed", [](const std::string& d) { std::filesystem::remove_all(d); }, drumrender::kWatchGone},
  };
  for (const Case& c : cases) {
    const std::string dir = make_scratch_dir();
    write_file(dir + "/s.txt", "len 1000 0 0\n");
    FileWatch watch;
    ASSERT_EQ(drumrender::open_file_watch(dir + "/s.txt", &watch), 0) << c.rule;
    EXPECT_EQ(drumrender::read_file_watch(&watch), drumrender::kWatchQuiet) << c.rule;
    c.change(dir);
    EXPECT_EQ(drumrender::read_file_watch(&watch), c.events) << c.rule;
    drumrender::close_file_watch(&watch);
  }
  // The watch is on the folder: a second save after a rename-over is seen too.
  const std::string dir = make_scratch_dir();
  FileWatch watch;
  ASSERT_EQ(drumrender::open_file_watch(dir + "/s.txt", &watch), 0);  // the file need not exist yet
  for (int save = 0; save < 2; ++save) {
    write_file(dir + "/new", "len 1 0 0\n");
    std::rename((dir + "/new").c_str(), (dir + "/s.txt").c_str());
    EXPECT_EQ(drumrender::read_file_watch(&watch), drumrender::kWatchSaved) << save;
  }
  drumrender::close_file_watch(&watch);
  EXPECT_NE(drumrender::open_file_watch(dir + "/none/s.txt", &watch), 0);
  EXPECT_NE(drumrender::open_file_watch(dir + "/", &watch), 0);
}

TEST(FileWatch, ASymlinkIsWatchedWhereItPointsToo) {
  // An editor writes through the link: the save lands in the folder of the file it
  // points to; one that renames a new file over the link saves in the link's.
  const std::string real = make_scratch_dir();
  const std::string links = make_scratch_dir();
  write_file(real + "/s.txt", "len 1000 0 0\n");
  ASSERT_EQ(::symlink((real + "/s.txt").c_str(), (links + "/s.txt").c_str()), 0);
  FileWatch watch;
  ASSERT_EQ(drumrender::open_file_watch(links + "/s.txt", &watch), 0);
  write_file(real + "/other.txt", "x");
  EXPECT_EQ(drumrender::read_file_watch(&watch), drumrender::kWatchQuiet);
  write_file(links + "/s.txt", "len 2 0 0\n");
  EXPECT_EQ(drumrender::read_file_watch(&watch), drumrender::kWatchSaved);
  write_file(links + "/new", "len 3 0 0\n");
  std::rename((links + "/new").c_str(), (links + "/s.txt").c_str());
  EXPECT_EQ(drumrender::read_file_watch(&watch), drumrender::kWatchSaved);
  drumrender::close_file_watch(&watch);
}

}  // namespace
}  // namespace drumtest
