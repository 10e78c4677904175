#include "mix/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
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
  const Case cases[] = {{0, 36, 0}, {44100, 88236, 88200}, {441000, 882036, 882000}, {1, 38, 2}};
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
  ASSERT_EQ(write_samples(current_fd), 0);
  const std::string bytes = drumtest::read_file(path);
  ASSERT_EQ(bytes.size(), 44U + 8U);
  EXPECT_EQ(bytes.substr(44), std::string("\xFF\xFF\x01\x00\x00\x80\x34\x12", 8));
  EXPECT_EQ(mix_buffer[0], -1);  // writing leaves the buffer as it was
}

TEST_F(WavWriterTest, FullBufferInOnePass) {
  set_output_length(kMixSlots);
  for (int32_t i = 0; i < kMixSlots; ++i) mix_buffer[i] = static_cast<int16_t>(i * 7);
  const std::string path = dir_ + "/full.wav";
  ASSERT_EQ(write_wav_header(path.c_str()), 0);
  ASSERT_EQ(write_samples(current_fd), 0);
  const std::string bytes = drumtest::read_file(path);
  ASSERT_EQ(bytes.size(), 882044U);
  for (int64_t i : {int64_t{0}, int64_t{32767}, int64_t{32768}, int64_t{440999}}) {
    EXPECT_EQ(drumtest::wav_slot(bytes, i), static_cast<int16_t>(i * 7)) << i;
  }
}

TEST_F(WavWriterTest, ExistingFileIsTruncatedAndRewritten) {
  const std::string path = dir_ + "/old.wav";
  drumtest::write_file(path, std::string(5000, 'x'));
  ASSERT_EQ(write_wav_header(path.c_str()), 0);
  ASSERT_EQ(write_samples(current_fd), 0);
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
  EXPECT_EQ(write_samples(current_fd), -1);

  set_output_length(1000);
  ASSERT_EQ(write_wav_header("/dev/full"), 0);
  EXPECT_EQ(write_samples(current_fd), -1);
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
