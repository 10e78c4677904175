// What the end-to-end tests of foreign kits share: the groove they render, the
// seven file names, whether this drumscore converts kits at all, and a small
// Hydrogen kit made on the spot.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/run_binary.h"
#include "kits/kit_fixture.h"

namespace drumtest {

inline const std::string kGroove = std::string(DRUMRENDER_SOURCE_DIR) + "/examples/kit-groove.txt";
inline const char* const kFiles[] = {"kick.wav", "chh.wav", "sd.wav", "ohh.wav", "ride.wav", "crash.wav", "tamb.wav"};

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether this drumscore converts foreign kits (it says so when it cannot).
inline bool converts() {
  static const int answer = [] {
    const std::string dir = make_scratch_dir();
    write_file(dir + "/kick.wav", sine_wav(2, 48000, 24, 480, 100.0, 0.5));
    ScopedEnv cache("XDG_CACHE_HOME", (dir + "/cache").c_str());
    return run_drumscore({"render", "--kit", ".", kGroove, "out.wav"}, dir).status == 0 ? 1 : 0;
  }();
  return answer == 1;
}

#define REQUIRE_CONVERSION() \
  if (!converts()) GTEST_SKIP() << "drumscore is built without libsndfile, libsamplerate, libxml2 or libarchive"

inline int peak(const std::string& wav) {
  int largest = 0;
  for (int64_t i = 0; i < (static_cast<int64_t>(wav.size()) - 44) / 2; ++i) largest = std::max(largest, std::abs(int{wav_slot(wav, i)}));
  return largest;
}

// The test kit: a layered 24-bit stereo 48 kHz kick (the hard layer at instrument
// gain 2 times layer gain 0.5), a canonical snare beside its rim shot, a 22.05 kHz
// closed hat and a cowbell; no open hat, ride, crash or tambourine.
struct TestKit {
  std::string root;     // a search folder holding the kit
  std::string folder;   // root + "/Test Kit"
  std::string snare;    // the snare's canonical file
};

inline TestKit make_test_kit() {
  TestKit kit;
  kit.root = make_scratch_dir();
  kit.folder = kit.root + "/Test Kit";
  EXPECT_EQ(mkdir(kit.folder.c_str(), 0777), 0);
  std::vector<int16_t> snare(4410);
  for (size_t i = 0; i < snare.size(); ++i) snare[i] = static_cast<int16_t>(((i * 7919) % 8000) - 4000);
  kit.snare = make_wav(snare);
  write_file(kit.folder + "/kick_soft.wav", sine_wav(2, 48000, 24, 24000, 100.0, 0.2));
  write_file(kit.folder + "/kick_hard.wav", sine_wav(2, 48000, 24, 24000, 60.0, 0.3));
  write_file(kit.folder + "/snare.wav", kit.snare);
  write_file(kit.folder + "/rim.wav", make_wav({1000, -1000, 1000}));
  write_file(kit.folder + "/hat.wav", sine_wav(1, 22050, 16, 2205, 5000.0, 0.2));
  write_file(kit.folder + "/cow.wav", sine_wav(1, 44100, 16, 4410, 800.0, 0.3));
  write_file(kit.folder + "/drumkit.xml",
             drumkit_xml("Test Kit", {{"Kick", 2.0, {{"kick_soft.wav", 0.0, 0.5, 1.0}, {"kick_hard.wav", 0.5, 1.0, 0.5}}},
                                      {"Snare Rimshot", 1.0, {{"rim.wav", 0.0, 1.0, 1.0}}},
                                      {"Snare", 1.0, {{"snare.wav", 0.0, 1.0, 1.0}}},
                                      {"Closed HH", 1.0, {{"hat.wav", 0.0, 1.0, 1.0}}},
                                      {"Cowbell", 1.0, {{"cow.wav", 0.0, 1.0, 1.0}}}}));
  return kit;
}

}  // namespace drumtest
