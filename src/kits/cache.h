// Kit cache: the folders of seven canonical WAV files that drumscore renders with
// when the kit asked for is not one already (a converted foreign kit, or drumkit's
// own kit when there is no --kit and no kit in the current folder).
//
// Layout under the root, $XDG_CACHE_HOME/drumrender (else ~/.cache/drumrender):
//   kits/KEY/      one kit: the seven files and a manifest (each file's size and
//                  hash, and the kit's info lines); KEY is a hash of what the kit was
//                  made from, so a changed kit gets a new folder; `checked` notes the
//                  size, times and inode each file had when it last passed whole
//   sources/KEY    a memo: the content KEY a kit source gave, and the size, times and
//                  inode of every file it was made from, so an unchanged source is
//                  found again without reading it
// A kit is written into a fresh temporary folder beside its place and renamed into
// place, so a render never sees half a kit, and two renders at once leave one whole
// kit. A kit is checked before every use: each file must be a regular file that
// parses as a canonical WAV file and has the recorded size and hash, read again
// unless it stands as `checked` noted it, which any write changes (drumkit's own
// kit: the very bytes drumkit makes, made again in memory, unless a memo says this
// program's file is unchanged since it found them); a kit that fails is made again. Every folder of the cache under the root must be a folder (not a
// link), owned by the user and writable by no one else: one that is not is left
// alone, with a warning, and the kit goes into a private temporary folder for this
// run instead, removed when the process exits.
//
// Failures return -1 with the reason (naming the path) in error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/kit.h"

namespace drumrender {

constexpr size_t kMaxManifestBytes = 64 * 1024;
// The largest file of a kit: a canonical header and a sample as long as the mix buffer.
constexpr size_t kMaxCachedFileBytes = 44 + 2 * size_t{441000};
constexpr int kCacheFormat = 1;  // bump when what a key stands for changes

// The bytes of the seven files of a kit, in the order of kit_sounds.
struct KitFiles {
  std::vector<uint8_t> file[kKitSounds];
};

// Where a kit was found or put.
struct StoredKit {
  std::string dir;                 // the folder of the seven files
  bool made = false;               // written just now
  bool temporary = false;          // a private folder for this run only
  std::string warning;             // why the cache was not used ("" when it was)
  std::vector<std::string> info;   // the info lines recorded with the kit
};

// Whether all seven sample files stand as regular files in dir ("" or "." for the current folder).
bool kit_complete(const std::string& dir);

// The cache's root folder from the environment; "" when neither XDG_CACHE_HOME nor HOME is set.
std::string cache_root();

// The seven files a kit holds in canonical form, from samples (kit_sounds order).
void encode_kit_files(const std::vector<int16_t>* samples, KitFiles* files);

// drumkit's own kit, found in the cache or written into it (or a private folder); 0, or -1.
int ensure_drumkit_kit(StoredKit* out, std::string* error);

// The cached kit named key when it is there and passes its check; false otherwise
// (out->warning says why when the cache itself cannot be trusted).
bool find_cached_kit(const std::string& key, StoredKit* out);

// Writes files (and the info lines) as the kit named key, or into a private folder
// when the cache cannot be used; 0, or -1.
int store_kit(const std::string& key, const KitFiles& files, const std::vector<std::string>& info, StoredKit* out,
              std::string* error);

// The content key a memo recorded for a source, when every file it lists is
// unchanged; "" otherwise.
std::string read_source_memo(const std::string& memo_key);

// A file a kit was made from, with its signature taken before it was read.
struct SourceFile {
  std::string path;
  std::string signature;  // from file_signature
};

// The size, times and inode of the file at path, as a memo records them; "" when
// it cannot be examined.
std::string file_signature(const std::string& path);

// Records that memo_key gave content_key, made from files; best effort (nothing
// is recorded when a signature is missing).
void write_source_memo(const std::string& memo_key, const std::string& content_key,
                       const std::vector<SourceFile>& files);

}  // namespace drumrender
