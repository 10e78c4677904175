#include "kits/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>

#include "common/read_all.h"
#include "kits/archive.h"
#include "kits/hash.h"
#include "mix/mix.h"
#include "mix/wav_writer.h"

namespace drumrender {

static_assert(kMaxCachedFileBytes == kWavHeaderBytes + 2 * static_cast<size_t>(kMixSlots));

namespace {

constexpr const char* kManifestFile = "manifest";
constexpr const char* kManifestHeader = "drumrender kit 1";
constexpr const char* kMemoHeader = "drumrender kit source 1";
constexpr const char* kCheckedFile = "checked";
constexpr const char* kCheckedHeader = "drumrender kit checked 1";

std::string in_dir(const std::string& dir, const char* file) {
  if (dir.empty()) return file;
  return dir + (dir.back() == '/' ? "" : "/") + file;
}

// Private folders made for this run, removed at exit.
std::vector<std::string> g_private_folders;

void remove_private_folders() {
  for (const std::string& dir : g_private_folders) remove_tree(dir);
}

// A new private folder removed when the process exits; "" with error set.
std::string make_run_folder(std::string* error) {
  const std::string dir = make_private_folder("kit", error);
  if (dir.empty()) return dir;
  if (g_private_folders.empty()) std::atexit(remove_private_folders);
  g_private_folders.push_back(dir);
  return dir;
}

// Whether path is a folder we can trust: a real folder (not a link), ours, and
// writable by no one else. problem says what is wrong otherwise.
bool trusted_folder(const std::string& path, std::string* problem) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    *problem = path + " cannot be examined (" + std::strerror(errno) + ")";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *problem = path + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a folder");
  } else if (st.st_uid != ::geteuid()) {
    *problem = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *problem = path + " is writable by other users";
  } else {
    return true;
  }
  return false;
}

// The user's cache base folder ($XDG_CACHE_HOME, else ~/.cache); "" when neither is set.
std::string cache_base() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // Relative values are to be ignored, as for every XDG base folder.
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.cache";
  return "";
}

// The cache folder base/drumrender/rel, each of its folders below the base checked
// (and made 0700 when missing and create is set); "" with problem set when it
// cannot be used.
std::string cache_folder(const std::string& rel, bool create, std::string* problem) {
  const std::string base = cache_base();
  if (base.empty()) {
    *problem = "neither XDG_CACHE_HOME nor HOME is set, so there is no cache folder";
    return "";
  }
  if (create) {
    // The base and its parents are the user's business: made as mkdir -p would.
    for (size_t i = 1; i <= base.size(); ++i) {
      if (i == base.size() || base[i] == '/') ::mkdir(base.substr(0, i).c_str(), 0777);
    }
  }
  const std::string steps = std::string("drumrender/") + rel;
  std::string path = base;
  size_t at = 0;
  while (at <= steps.size()) {
    size_t slash = steps.find('/', at);
    if (slash == std::string::npos) slash = steps.size();
    path.push_back('/');
    path.append(steps, at, slash - at);
    at = slash + 1;
    if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      *problem = "cannot create " + path + " (" + std::strerror(errno) + ")";
      return "";
    }
    if (!trusted_folder(path, problem)) return "";
  }
  return path;
}

// One buffer for every file a check reads: the largest kit file, taken once.
uint8_t g_file_buffer[kMaxCachedFileBytes];

// Reads a regular file (not a link) of at most cap bytes (cap <= kMaxCachedFileBytes)
// into g_file_buffer; its size, or -1 when it cannot be read or is larger.
int64_t read_into_buffer(const std::string& path, size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  int64_t size = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= cap) {
    size_t done = 0;
    for (;;) {
      const ssize_t got = ::read(fd, g_file_buffer + done, cap - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      if (got == 0) {
        size = static_cast<int64_t>(done);
        break;
      }
      done += static_cast<size_t>(got);
      if (done == cap) {
        // A file that grew past cap since the fstat does not pass for a whole one.
        uint8_t extra = 0;
        if (::read(fd, &extra, 1) == 0) size = static_cast<int64_t>(done);
        break;
      }
    }
  }
  ::close(fd);
  return size;
}

// Reads a small regular file (not a link) whole; false when it cannot be.
bool read_small(const std::string& path, size_t cap, std::string* bytes) {
  const int64_t size = read_into_buffer(path, cap);
  if (size < 0) return false;
  bytes->assign(reinterpret_cast<const char*>(g_file_buffer), static_cast<size_t>(size));
  return true;
}

bool write_new_file(const std::string& path, const void* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write_all(fd, data, size) == 0;
  return ::close(fd) == 0 && ok;
}

// Whether bytes[0 .. size - 1] are a canonical WAV file (the layout drumrender writes).
bool parses_as_kit_file(const uint8_t* bytes, size_t size) {
  if (size < kWavHeaderBytes || (size - kWavHeaderBytes) % 2 != 0) return false;
  uint8_t expected[kWavHeaderBytes];
  encode_wav_header(expected, static_cast<int32_t>((size - kWavHeaderBytes) / 2));
  return std::memcmp(bytes, expected, kWavHeaderBytes) == 0;
}

std::string hash_of(const void* data, size_t size) {
  KitHash hash = kit_hash_start();
  kit_hash_bytes(&hash, data, size);
  return kit_hash_hex(hash);
}

std::string manifest_of(const KitFiles& files, const std::vector<std::string>& info) {
  std::string text = std::string(kManifestHeader) + "\n";
  for (int i = 0; i < kKitSounds; ++i) {
    text += std::string("file ") + kit_sounds[i].file + " " + std::to_string(files.file[i].size()) + " " +
            hash_of(files.file[i].data(), files.file[i].size()) + "\n";
  }
  for (const std::string& line : info) text += "info " + line + "\n";
  return text;
}

// The stat fields of a kit file (a regular file, not a link) that change whenever
// its bytes do; "" when it is none.
std::string kit_file_signature(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// Replaces dir/kCheckedFile with text; best effort (a kit that has none is read whole).
void write_checked(const std::string& dir, const std::string& text) {
  std::string pattern = in_dir(dir, ".checked-XXXXXX");
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return;
  const bool ok = write_all(fd, text.data(), text.size()) == 0;
  if (::close(fd) != 0 || !ok || ::rename(pattern.c_str(), in_dir(dir, kCheckedFile).c_str()) != 0) {
    ::unlink(pattern.c_str());
  }
}

// Checks the kit in dir against its manifest; fills info. false when anything
// differs. A file is read and hashed unless it stands as it stood when it last
// passed so (its manifest line and signature are in dir/kCheckedFile): every write
// to it changes its size or times, so an unchanged one needs no reading, and a
// render from the cache costs no more than one from a plain kit folder.
bool kit_matches_manifest(const std::string& dir, std::vector<std::string>* info) {
  std::string manifest;
  if (!read_small(in_dir(dir, kManifestFile), kMaxManifestBytes, &manifest)) return false;
  std::string checked;
  if (!read_small(in_dir(dir, kCheckedFile), kMaxManifestBytes, &checked)) checked.clear();
  std::string passed = std::string(kCheckedHeader) + "\n";
  bool read_any = false;
  std::istringstream lines(manifest);
  std::string line;
  if (!std::getline(lines, line) || line != kManifestHeader) return false;
  for (int i = 0; i < kKitSounds; ++i) {
    if (!std::getline(lines, line)) return false;
    std::istringstream fields(line);
    std::string word;
    std::string name;
    uint64_t size = 0;
    std::string hash;
    if (!(fields >> word >> name >> size >> hash) || word != "file" || name != kit_sounds[i].file) return false;
    const std::string path = in_dir(dir, kit_sounds[i].file);
    // Taken before the read: a write after it changes it, and the next check reads the file again.
    const std::string signature = kit_file_signature(path);
    const std::string entry = line + "\t" + signature + "\n";
    passed += entry;
    if (!signature.empty() && checked.find("\n" + entry) != std::string::npos) continue;
    read_any = true;
    const int64_t got = read_into_buffer(path, kMaxCachedFileBytes);
    if (got < 0 || static_cast<uint64_t>(got) != size || !parses_as_kit_file(g_file_buffer, size) ||
        hash_of(g_file_buffer, size) != hash) {
      return false;
    }
  }
  if (read_any) write_checked(dir, passed);
  info->clear();
  while (std::getline(lines, line)) {
    if (line.rfind("info ", 0) == 0) info->push_back(line.substr(5));
  }
  return true;
}

// Whether dir holds exactly the bytes of files (drumkit's own kit, compared whole).
bool kit_holds(const std::string& dir, const KitFiles& files) {
  for (int i = 0; i < kKitSounds; ++i) {
    const int64_t got = read_into_buffer(in_dir(dir, kit_sounds[i].file), files.file[i].size());
    if (got < 0 || static_cast<size_t>(got) != files.file[i].size() ||
        std::memcmp(g_file_buffer, files.file[i].data(), files.file[i].size()) != 0) {
      return false;
    }
  }
  return true;
}

// Writes the kit's files and manifest into the empty folder dir; 0, or -1.
int write_kit_into(const std::string& dir, const KitFiles& files, const std::vector<std::string>& info,
                   std::string* error) {
  for (int i = 0; i < kKitSounds; ++i) {
    const std::string path = in_dir(dir, kit_sounds[i].file);
    if (!write_new_file(path, files.file[i].data(), files.file[i].size())) {
      *error = "cannot write " + path + " (" + std::strerror(errno) + ")";
      return -1;
    }
  }
  const std::string manifest = manifest_of(files, info);
  const std::string path = in_dir(dir, kManifestFile);
  if (!write_new_file(path, manifest.data(), manifest.size())) {
    *error = "cannot write " + path + " (" + std::strerror(errno) + ")";
    return -1;
  }
  return 0;
}

// Puts files into a private folder for this run.
int store_privately(const KitFiles& files, const std::vector<std::string>& info, StoredKit* out, std::string* error) {
  out->dir = make_run_folder(error);
  if (out->dir.empty()) return -1;
  if (write_kit_into(out->dir, files, info, error) != 0) return -1;
  out->made = true;
  out->temporary = true;
  out->info = info;
  return 0;
}

using KitCheck = bool (*)(const std::string& dir, const KitFiles* files, std::vector<std::string>* info);

bool check_by_manifest(const std::string& dir, const KitFiles*, std::vector<std::string>* info) {
  return kit_matches_manifest(dir, info);
}

bool check_by_bytes(const std::string& dir, const KitFiles* files, std::vector<std::string>* info) {
  return kit_holds(dir, *files) && kit_matches_manifest(dir, info);
}

// Looks up kits/key with check; false when it is absent or fails (warning set when
// the cache itself is not to be trusted).
bool find_checked(const std::string& key, KitCheck check, const KitFiles* files, StoredKit* out) {
  std::string problem;
  const std::string kits = cache_folder("kits", false, &problem);
  if (kits.empty()) return false;
  const std::string dir = kits + "/" + key;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!trusted_folder(dir, &problem)) {
    out->warning = problem;
    return false;
  }
  std::vector<std::string> info;
  if (!check(dir, files, &info)) return false;
  out->dir = dir;
  out->made = false;
  out->temporary = false;
  out->info = info;
  return true;
}

// Writes the kit as kits/key (replacing a kit there that fails check), or
// privately when the cache cannot be used.
int store_checked(const std::string& key, const KitFiles& files, const std::vector<std::string>& info, KitCheck check,
                  StoredKit* out, std::string* error) {
  std::string problem;
  const std::string kits = cache_folder("kits", true, &problem);
  const std::string dir = kits.empty() ? "" : kits + "/" + key;
  struct stat st {};
  if (!dir.empty() && ::lstat(dir.c_str(), &st) == 0 && !trusted_folder(dir, &problem)) {
    out->warning = problem;
    return store_privately(files, info, out, error);
  }
  if (kits.empty()) {
    out->warning = problem;
    return store_privately(files, info, out, error);
  }
  std::string pattern = kits + "/.new-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    out->warning = "cannot create a folder in " + kits + " (" + std::strerror(errno) + ")";
    return store_privately(files, info, out, error);
  }
  const std::string fresh(name.data());
  if (write_kit_into(fresh, files, info, error) != 0) {
    remove_tree(fresh);
    return -1;
  }
  out->dir = dir;
  out->made = true;
  out->temporary = false;
  out->info = info;
  if (::rename(fresh.c_str(), dir.c_str()) == 0) return 0;
  const int saved = errno;
  std::vector<std::string> ignored;
  if (check(dir, &files, &ignored)) {  // another render finished the same kit first
    remove_tree(fresh);
    out->made = false;
    return 0;
  }
  if (saved != EEXIST && saved != ENOTEMPTY) {
    *error = "cannot move the kit into " + dir + " (" + std::strerror(saved) + ")";
    remove_tree(fresh);
    return -1;
  }
  // A kit that failed its check is in the way: set it aside and put the whole one there.
  const std::string stale = fresh + ".old";
  if (::rename(dir.c_str(), stale.c_str()) != 0 || ::rename(fresh.c_str(), dir.c_str()) != 0) {
    *error = "cannot replace the damaged kit in " + dir + " (" + std::strerror(errno) + ")";
    remove_tree(fresh);
    return -1;
  }
  remove_tree(stale);
  return 0;
}

// The stat fields a memo compares: they change whenever the file's bytes do.
std::string signature_of(const struct stat& st) {
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace

bool kit_complete(const std::string& dir) {
  for (const KitSound& sound : kit_sounds) {
    struct stat st {};
    if (::stat(in_dir(dir, sound.file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

std::string cache_root() {
  const std::string base = cache_base();
  return base.empty() ? "" : base + "/drumrender";
}

namespace {

// The file of the running program (where /proc shows it); "" when it cannot be known.
std::string own_program() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return "";
  return std::string(path, static_cast<size_t>(n));
}

}  // namespace

void encode_kit_files(const std::vector<int16_t>* samples, KitFiles* files) {
  for (int i = 0; i < kKitSounds; ++i) {
    const std::vector<int16_t>& s = samples[i];
    std::vector<uint8_t>& bytes = files->file[i];
    bytes.resize(kWavHeaderBytes + 2 * s.size());
    encode_wav_header(bytes.data(), static_cast<int32_t>(s.size()));
    for (size_t k = 0; k < s.size(); ++k) write_le(bytes.data() + kWavHeaderBytes + 2 * k, static_cast<uint16_t>(s[k]), 2);
  }
}

int ensure_drumkit_kit(StoredKit* out, std::string* error) {
  // drumkit's bytes are made by this program's code: while its file is unchanged, a
  // memo gives the key they had, and the kit is checked by its manifest instead of
  // being made again (the making is most of a short render's time).
  const std::string self = own_program();
  KitHash memo_hash = kit_hash_start();
  kit_hash_text(&memo_hash, "drumkit's kit made by");
  kit_hash_text(&memo_hash, self);
  const std::string memo_key = kit_hash_hex(memo_hash);
  const std::vector<SourceFile> sources = {SourceFile{self, self.empty() ? "" : file_signature(self)}};
  const std::string remembered = sources[0].signature.empty() ? "" : read_source_memo(memo_key);
  StoredKit found;
  if (!remembered.empty() && find_cached_kit("drumkit-" + remembered, &found)) {
    *out = found;
    return 0;
  }
  static uint8_t buffer[kKitMaxFileBytes];
  KitFiles files;
  KitHash hash = kit_hash_start();
  for (int i = 0; i < kKitSounds; ++i) {
    const size_t size = make_kit_file(i, buffer);
    files.file[i].assign(buffer, buffer + size);
    kit_hash_bytes(&hash, buffer, size);
  }
  const std::string key = "drumkit-" + kit_hash_hex(hash);
  const std::vector<std::string> info = {"drumkit's kit"};
  if (find_checked(key, check_by_bytes, &files, out)) {
    write_source_memo(memo_key, kit_hash_hex(hash), sources);
    return 0;
  }
  const std::string warning = out->warning;
  const int status = store_checked(key, files, info, check_by_bytes, out, error);
  if (out->warning.empty()) out->warning = warning;
  if (status == 0 && !out->temporary) write_source_memo(memo_key, kit_hash_hex(hash), sources);
  return status;
}

bool find_cached_kit(const std::string& key, StoredKit* out) { return find_checked(key, check_by_manifest, nullptr, out); }

int store_kit(const std::string& key, const KitFiles& files, const std::vector<std::string>& info, StoredKit* out,
              std::string* error) {
  const std::string warning = out->warning;
  const int status = store_checked(key, files, info, check_by_manifest, out, error);
  if (out->warning.empty()) out->warning = warning;
  return status;
}

std::string read_source_memo(const std::string& memo_key) {
  std::string problem;
  const std::string sources = cache_folder("sources", false, &problem);
  std::string text;
  if (sources.empty() || !read_small(sources + "/" + memo_key, kMaxManifestBytes, &text)) return "";
  std::istringstream lines(text);
  std::string line;
  std::string key;
  if (!std::getline(lines, line) || line != kMemoHeader || !std::getline(lines, line) || line.rfind("kit ", 0) != 0) {
    return "";
  }
  key = line.substr(4);
  // The key names a folder: nothing but a hash's hex digits may come from the file.
  if (key.size() != 16 || key.find_first_not_of("0123456789abcdef") != std::string::npos) return "";
  bool any = false;
  while (std::getline(lines, line)) {
    // "SIGNATURE\tPATH": the path may hold blanks.
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) return "";
    struct stat st {};
    if (::stat(line.substr(tab + 1).c_str(), &st) != 0 || signature_of(st) != line.substr(0, tab)) return "";
    any = true;
  }
  return any ? key : "";
}

std::string file_signature(const std::string& path) {
  struct stat st {};
  if (path.find('\n') != std::string::npos || ::stat(path.c_str(), &st) != 0) return "";
  return signature_of(st);
}

void write_source_memo(const std::string& memo_key, const std::string& content_key,
                       const std::vector<SourceFile>& files) {
  std::string problem;
  const std::string sources = cache_folder("sources", true, &problem);
  if (sources.empty() || files.empty()) return;
  std::string text = std::string(kMemoHeader) + "\nkit " + content_key + "\n";
  for (const SourceFile& file : files) {
    if (file.signature.empty()) return;
    text += file.signature + "\t" + file.path + "\n";
  }
  if (text.size() > kMaxManifestBytes) return;
  std::string pattern = sources + "/.new-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return;
  const bool ok = write_all(fd, text.data(), text.size()) == 0;
  if (::close(fd) != 0 || !ok || ::rename(name.data(), (sources + "/" + memo_key).c_str()) != 0) ::unlink(name.data());
}

}  // namespace drumrender
