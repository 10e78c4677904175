// Song output: writes slots of the mix buffer as a WAV or FLAC file, or as a WAV
// stream on a descriptor, and decides which outputs may be written at all.
//
// WAV is the canonical 44-byte-header mono 16-bit 44.1 kHz file that drumrender
// writes; a name ending in `.flac` (any case) is FLAC through libsndfile, lossless
// (it decodes to the very samples of the WAV). A file is written through the WAV
// writer's temporary file and rename (mix/wav_writer.h), so a failed or killed
// write leaves the old file as it was. `-`, /dev/stdout and /dev/fd/1 are the
// standard output: the WAV stream alone, sizes known, since the render is done
// before anything is written.
//
// Refused: an output that is the input (also through a link), a regular file
// that already holds something other than a WAV or FLAC file, a WAV stream to a
// terminal, and FLAC from a drumscore built without libsndfile (it names the
// package to install). Limits: a WAV holds at most kMixCapacityMax slots (its
// sizes are 32-bit), the most a run's buffer holds. Failures: -1 with the reason
// set; nothing here exits.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace drumrender {

enum class SongFormat { kWav, kFlac };

// The format a path asks for: FLAC when it ends in ".flac" (any case), else WAV.
SongFormat format_for_path(const std::string& path);

// "wav" or "flac" (the file name's extension).
const char* format_extension(SongFormat format);

// Whether FLAC can be written (libsndfile was built in).
bool flac_supported();

// Whether path names the standard output: "-", /dev/stdout or /dev/fd/1.
bool is_stdout_path(const std::string& path);

// Checks that path may be written: not the input (input_st; st_ino 0 when the
// input has no file to compare), not an existing regular file holding something
// other than a WAV or FLAC file, FLAC only when supported. 0, or -1 with reason.
int check_output_path(const std::string& path, SongFormat format, const struct stat& input_st, std::string* reason);

// Checks that the standard output may take a WAV stream (not a terminal, not the
// input). 0, or -1 with reason set.
int check_output_stream(int fd, const struct stat& input_st, std::string* reason);

// Writes mix slots [first, first + count) to path as format, through a temporary
// file and rename. 0, or -1 with reason set (the old file is then as it was).
int write_song_file(const std::string& path, SongFormat format, int64_t first, int64_t count, std::string* reason);

// Writes mix slots [first, first + count) to fd as a WAV stream (name: the stream,
// for the reason). 0, or -1 with reason set.
int write_song_stream(int fd, const std::string& name, int64_t first, int64_t count, std::string* reason);

}  // namespace drumrender
