// Demo kit: synthesizes the seven sample files drumrender plays (the sample rows of
// the drum table, common/drums.h: "kick.wav", "chh.wav", "sd.wav", "ohh.wav",
// "ride.wav", "crash.wav", "tamb.wav") and writes them as canonical 44-byte-header
// WAV files (mono, 16-bit, 44,100 Hz), the layout drumrender itself writes, so that
// a new user has a kit without any recording.
//
// Kick, snare and hi-hats are the engine's own synthesized voices, rendered into the
// mix buffer at the drum table's volume and kit length; ride, crash and tambourine
// have generators of their own here. Every sound starts the mix buffer and the
// noise generator from their start-of-process state, so each sound is the same
// bytes on every run whatever was made before it (and leaves both changed). Peaks
// stay well inside 16 bits: nothing wraps. No sound is longer than kKitMaxSamples.
//
// A file already in the folder is never replaced by a different one unless asked
// (-f): it may be the user's own recording under a kit name. An identical one is
// left as it is.
//
// Failures: a wrong command line gives -1 (seen as 255; --help is none: 0); a file
// that differs and was kept gives 1; a folder that cannot be created, a file that
// cannot be read for the comparison or written in full gives -3 (253). Each comes
// with a message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/drums.h"

namespace drumrender {

constexpr int kKitSounds = 7;
constexpr int kDrumkitOk = 0;
constexpr int kDrumkitUsage = -1;
constexpr int kDrumkitKept = 1;
constexpr int kDrumkitCannotWrite = -3;

// The longest sound, in samples (the crash, 2.5 s).
constexpr int32_t kKitMaxSamples = 110250;

// The largest kit file: a canonical 44-byte header and the longest sound.
constexpr size_t kKitMaxFileBytes = 44 + 2 * static_cast<size_t>(kKitMaxSamples);

// A generator fills dst[0 .. n - 1] (dst holds kKitMaxSamples) and returns n.
using KitGenerator = int32_t (*)(int16_t* dst);

struct KitSound {
  const char* file;          // file name inside the kit folder
  const DrumCommand* voice;  // the synthesized row rendered into it, or nullptr
  KitGenerator generate;     // makes its samples when voice is nullptr
};

// The seven sounds, in the order drumkit writes them (the drum table's).
extern const std::array<KitSound, kKitSounds> kit_sounds;

// Fills dst (kKitMaxSamples slots) with sound and returns the number of samples made.
int32_t make_kit_sound(const KitSound& sound, int16_t* dst);

// The generators of the sounds that are not synthesized voices; each fills dst
// (kKitMaxSamples slots) and returns the number of samples made.
int32_t make_ride(int16_t* dst);
int32_t make_crash(int16_t* dst);
int32_t make_tambourine(int16_t* dst);

// Writes `count` samples as a canonical WAV file at path (created with 0666 less the
// umask, truncated if present). 0, or -1 when it could not be opened or written in
// full (a partly written file is removed), or when path is not a regular file
// (errno EINVAL; what is there is left alone).
int write_wav_file(const char* path, const int16_t* samples, int32_t count);

// The bytes write_kit writes for kit_sounds[index], made in memory into dst (room
// for kKitMaxFileBytes); returns their count.
size_t make_kit_file(int index, uint8_t* dst);

// Writes the seven kit files into dir, creating dir (one level) when it does not
// exist, and prints one line per file: "wrote", "unchanged" (already the same bytes),
// or an error naming a file that differs and was kept (unless force, which writes
// every file), or something other than a regular file (a FIFO, a device, a folder)
// under a kit name, which is never opened for writing, force or not, and is kept.
// 0; kDrumkitKept when a file was kept (the others are still written);
// kDrumkitCannotWrite, stopping there, when something could not be read or written.
int write_kit(const char* dir, bool force);

// drumkit's command line: [-f|--force] and exactly one folder, or -h|--help (the
// usage and a summary on standard output, status 0). Returns the exit status.
int run_drumkit(int argc, char** argv);

}  // namespace drumrender
