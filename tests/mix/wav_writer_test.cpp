#include "mix/wav_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "driver/run.h"
#include "e2e/run_binary.h"
#include "mix/mix.h"

namespace drumrender {
namespace {

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

class WavWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    dir_ = drumtest::make_scratch_dir();
  }
  std::string dir_;
};

TEST(WavHeader, CanonicalFieldsForOneSecond) {
  uint8_t header[kWavHeaderBytes];
  encode_wav_header(header, 44100);
  const uint8_t expected[kWavHeaderBytes] = {
      'R', 'I', 'F', 'F', 0xAC, 0x58, 0x01, 0x00, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      16, 0, 0, 0, 1, 0, 1, 0, 0x44, 0xAC, 0, 0, 0x88, 0x58, 0x01, 0, 2, 0, 16, 0,
      'd', 'a', 't', 'a', 0x88, 0x58, 0x01, 0x00};
  EXPECT_EQ(std::memcmp(header, expected, sizeof expected), 0);
}

TEST(WavHeader, SizesFollowTheOutputLength) {
  struct Case {
    int32_t length;
    uint32_t riff;
    uint32_t data;
  };
  const Case cases[] = {{0, 36, 0},
                        {44100, 88236, 88200},
                        {441000, 882036, 882000},
                        {1, 38, 2},
                        {158760000, 317520036, 317520000},  // an hour
                        {kMixCapacityMax, 4294967294U, 4294967258U}};
  for (const Case& c : cases) {
    uint8_t header[kWavHeaderBytes];
    encode_wav_header(header, c.length);
    EXPECT_EQ(le32(header + 4), c.riff) << c.length;
    EXPECT_EQ(le32(header + 40), c.data) << c.length;
  }
}

TEST_F(WavWriterTest, SlotsGoOutLittleEndianAndUnchanged) {
  set_output_length(4);
  mix_buffer[0] = -1;
  mix_buffer[1] = 1;
  mix_buffer[2] = -32768;
  mix_buffer[3] = 0x1234;
  mix_buffer[4] = 77;  // beyond the output length: not written
  const std::string path = dir_ + "/out.wav";
  ASSERT_EQ(write_wav_header(path.c_str()), 0);
  ASSERT_EQ(write_samples(), 0);
  const std::string bytes = drumtest::read_file(path);
  ASSERT_EQ(bytes.size(), 44U + 8U);
  EXPECT_EQ(bytes.substr(44), std::string("\xFF\xFF\x01\x00\x00\x80\x34\x12", 8));
  EXPECT_EQ(mix_buffer[0], -1);  // writing leaves the buffer as it was
}

// The whole buffer, the 10-second one and one whose samples take several writes
// (of 2,097,152 slots each).
TEST_F(WavWriterTest, FullBufferOfAnyCapacity) {
  for (int32_t capacity : {kMixSlots, 5000000}) {
    ASSERT_EQ(set_mix_capacity(capacity), 0);
    set_output_length(capacity);
    // Not periodic in 2^16 slots, so that a block written twice or out of place shows.
    const auto value = [](int64_t i) { return static_cast<int16_t>(i * 7 + (i >> 16)); };
    for (int32_t i = 0; i < capacity; ++i) mix_buffer[i] = value(i);
    const std::string path = dir_ + "/full.wav";
    ASSERT_EQ(write_wav_header(path.c_str()), 0);
    ASSERT_EQ(write_samples(), 0);
    const std::string bytes = drumtest::read_file(path);
    ASSERT_EQ(bytes.size(), 44 + 2 * static_cast<size_t>(capacity));
    int64_t wrong = -1;
    for (int64_t i = 0; i < capacity && wrong < 0; ++i) {
      if (drumtest::wav_slot(bytes, i) != value(i)) wrong = i;
    }
    EXPECT_EQ(wrong, -1) << capacity;
  }
}

TEST_F(WavWriterTest, ExistingFileIsTruncatedAndRewritten) {
  const std::string path = dir_ + "/old.wav";
  drumtest::write_file(path, std::string(5000, 'x'));
  ASSERT_EQ(write_wav_header(path.c_str()), 0);
  ASSERT_EQ(write_samples(), 0);
  EXPECT_EQ(drumtest::read_file(path).size(), 44U);
}

TEST_F(WavWriterTest, OpenFailureIsReported) {
  const std::string missing = dir_ + "/no/such/dir/out.wav";
  EXPECT_EQ(write_wav_header(missing.c_str()), -1);
  EXPECT_EQ(write_wav_header(dir_.c_str()), -1);  // a directory
}

TEST_F(WavWriterTest, WriteFailureIsReported) {
  // /dev/full accepts the open and fails every write: the header and the samples.
  ASSERT_EQ(write_wav_header("/dev/full"), 0);
  EXPECT_EQ(write_samples(), -1);

  set_output_length(1000);
  ASSERT_EQ(write_wav_header("/dev/full"), 0);
  EXPECT_EQ(write_samples(), -1);
}

// The names in dir: a finished write leaves no temporary file behind.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A regular file is replaced by a new one that is renamed into place: a symlink
// keeps pointing at the file it named, which now holds the new bytes.
TEST_F(WavWriterTest, SymlinksReplaceTheFileTheyName) {
  set_output_length(3);
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0777), 0);
  drumtest::write_file(dir_ + "/sub/target.wav", "old");
  ASSERT_EQ(::symlink("sub/target.wav", (dir_ + "/hop.wav").c_str()), 0);
  ASSERT_EQ(::symlink("hop.wav", (dir_ + "/link.wav").c_str()), 0);    // a chain of relative links
  ASSERT_EQ(::symlink("sub/new.wav", (dir_ + "/dangling.wav").c_str()), 0);
  struct Case {
    const char* path;
    const char* file;  // where the bytes must land
  };
  const Case cases[] = {{"link.wav", "sub/target.wav"}, {"dangling.wav", "sub/new.wav"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = dir_ + "/" + c.path;
    ASSERT_EQ(write_wav_header(path.c_str()), 0);
    ASSERT_EQ(write_samples(), 0);
    EXPECT_EQ(drumtest::read_file(dir_ + "/" + c.file).size(), 44U + 6U);
    EXPECT_TRUE(std::filesystem::is_symlink(path));
  }
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"sub", "hop.wav", "link.wav", "dangling.wav"}));
  EXPECT_EQ(names_in(dir_ + "/sub"), (std::set<std::string>{"target.wav", "new.wav"}));
}

// A replaced file keeps its permission bits (set-id bits aside) and, where we may
// set them, its owner and group; a new file gets 0666 less the umask. The same
// with the named temporary file of filesystems without unnamed files.
TEST_F(WavWriterTest, ReplacedFilesKeepTheirModeNewFilesTakeTheUmask) {
  struct Case {
    const char* rule;
    mode_t old_mode;  // 0: no file there
    mode_t umask;
    mode_t mode;
  };
  const Case cases[] = {
      {"a new file", 0, 022, 0644},
      {"a new file under umask 077", 0, 077, 0600},
      {"a private file stays private", 0600, 022, 0600},
      {"a file more open than the umask stays so", 0666, 077, 0666},
      {"set-id bits are not copied", 04755, 022, 0755},
  };
  for (const bool unnamed : {true, false}) {
    set_unnamed_temp_allowed(unnamed);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.rule) + (unnamed ? "" : ", named temporary file"));
      const std::string path = dir_ + "/out.wav";
      ::unlink(path.c_str());
      if (c.old_mode != 0) {
        drumtest::write_file(path, "old");
        ASSERT_EQ(::chmod(path.c_str(), c.old_mode), 0);
      }
      const mode_t old_mask = ::umask(c.umask);
      EXPECT_EQ(write_wav_header(path.c_str()), 0);
      EXPECT_EQ(write_samples(), 0);
      ::umask(old_mask);
      EXPECT_EQ(mode_of(path), c.mode);
      EXPECT_EQ(drumtest::read_file(path).size(), 44U);
      EXPECT_EQ(names_in(dir_), std::set<std::string>{"out.wav"});
    }
  }
  if (::geteuid() == 0) {  // only root may give a file away
    const std::string path = dir_ + "/theirs.wav";
    drumtest::write_file(path, "old");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(write_wav_header(path.c_str()), 0);
    ASSERT_EQ(write_samples(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534U);
    EXPECT_EQ(st.st_gid, 65534U);
  }
}

// A run killed while its output is open (between write_wav_header and the end of
// write_samples) leaves the folder as it was where the filesystem has unnamed
// files; only the named temporary file of the others is left behind.
TEST_F(WavWriterTest, KilledRunLeavesNothingBehind) {
  struct Case {
    bool unnamed;
    bool old_file;
    size_t names_left;  // besides the old file
  };
  const Case cases[] = {{true, false, 0}, {true, true, 0}, {false, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.unnamed ? "unnamed" : "named") + (c.old_file ? ", over an old file" : ""));
    const std::string dir = drumtest::make_scratch_dir();
    const std::string path = dir + "/out.wav";
    if (c.old_file) drumtest::write_file(path, "old");
    const pid_t pid = ::fork();
    if (pid == 0) {
      set_unnamed_temp_allowed(c.unnamed);
      set_output_length(kMixSlots);
      if (write_wav_header(path.c_str()) != 0) _exit(1);
      ::kill(::getpid(), SIGKILL);
      _exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::set<std::string> names = names_in(dir);
    EXPECT_EQ(names.size(), (c.old_file ? 1U : 0U) + c.names_left);
    if (c.old_file) {
      EXPECT_EQ(drumtest::read_file(path), "old");
    }
  }
}

// Devices are written in place: a device cannot be replaced by a file.
TEST_F(WavWriterTest, DevicesAreWrittenInPlace) {
  set_output_length(1000);
  ASSERT_EQ(write_wav_header("/dev/null"), 0);
  EXPECT_EQ(write_samples(), 0);
  const std::string link = dir_ + "/null.wav";
  ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
  ASSERT_EQ(write_wav_header(link.c_str()), 0);
  EXPECT_EQ(write_samples(), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// Runs step in a child process working in dir, as an unprivileged user when we are
// root (root may create files in any folder); the child's exit status.
int run_unprivileged_in(const std::string& dir, int (*step)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(100);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(101);
    _exit(step());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A folder that allows no new file, holding a file that may be written: the file is
// written in place, as an open-and-truncate does; a new name there cannot be opened.
TEST_F(WavWriterTest, ReadOnlyFolderWithAWritableFileIsWrittenInPlace) {
  const std::string folder = dir_ + "/locked";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  drumtest::write_file(folder + "/out.wav", "old");
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  ASSERT_EQ(::chmod((folder + "/out.wav").c_str(), 0666), 0);
  const int status = run_unprivileged_in(folder, [] {
    set_output_length(2);
    if (write_wav_header("out.wav") != 0 || write_samples() != 0) return 1;
    return write_wav_header("new.wav") == -1 ? 0 : 2;
  });
  ::chmod(folder.c_str(), 0777);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(drumtest::read_file(folder + "/out.wav").size(), 44U + 4U);
  EXPECT_EQ(names_in(folder), std::set<std::string>{"out.wav"});
}

// A sticky folder (/tmp) lets us write another user's file but not replace it: the
// refused rename leaves no temporary file, and the file is written in place,
// keeping its owner.
TEST_F(WavWriterTest, StickyFolderFileOfAnotherUserIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  const std::string folder = dir_ + "/sticky";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  drumtest::write_file(folder + "/out.wav", "old");
  ASSERT_EQ(::chmod((folder + "/out.wav").c_str(), 0666), 0);
  const int status = run_unprivileged_in(folder, [] {
    set_output_length(2);
    return write_wav_header("out.wav") == 0 && write_samples() == 0 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(drumtest::read_file(folder + "/out.wav").size(), 44U + 4U);
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/out.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0U);
  EXPECT_EQ(names_in(folder), std::set<std::string>{"out.wav"});
}

TEST(WriteAll, FailsOnAClosedDescriptor) {
  const char bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(write_all(-1, bytes, sizeof bytes), -1);
  const int fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write_all(fd, bytes, sizeof bytes), 0);
  ::close(fd);
}

}  // namespace
}  // namespace drumrender
