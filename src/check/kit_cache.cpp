#include "check/kit_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/console.h"
#include "kit/kit.h"

namespace drumrender {

namespace {

std::string in_dir(const std::string& dir, const char* file) {
  if (dir.empty()) return file;
  return dir + (dir.back() == '/' ? "" : "/") + file;
}

// mkdir -p: creates every missing folder of path.
int make_parents(const std::string& path, std::string* error) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      *error = "cannot create " + prefix + " (" + std::strerror(errno) + ")";
      return -1;
    }
  }
  return 0;
}

void remove_tree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// drumkit's kit written into dir, its "wrote ..." lines kept off the screen.
// On failure the error is drumkit's own message, which names the file and the reason.
int write_quietly(const std::string& dir, std::string* error) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* scratch = open_memstream(&text, &size);
  std::FILE* previous = console();
  if (scratch != nullptr) set_console(scratch);
  const int status = write_kit(dir.c_str(), /*force=*/true);  // our own cache folder
  set_console(previous == stdout ? nullptr : previous);
  std::string said;
  if (scratch != nullptr) {
    std::fclose(scratch);
    said.assign(text, size);
    std::free(text);
  }
  if (status != 0) {
    const size_t at = said.find("Error: ");
    *error = at == std::string::npos ? "cannot write the kit into " + dir : said.substr(at + 7);
    while (!error->empty() && (error->back() == '\n' || error->back() == '.')) error->pop_back();
    return -1;
  }
  return 0;
}

}  // namespace

bool kit_complete(const std::string& dir) {
  for (const KitSound& sound : kit_sounds) {
    struct stat st {};
    if (::stat(in_dir(dir, sound.file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

std::string cache_kit_path() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // Relative values are to be ignored, as for every XDG base folder.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/drumrender/kit";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.cache/drumrender/kit";
  return "";
}

int ensure_cache_kit(std::string* dir, bool* made, std::string* error) {
  *made = false;
  *dir = cache_kit_path();
  if (dir->empty()) {
    *error = "neither XDG_CACHE_HOME nor HOME is set, so there is no cache folder for the kit";
    return -1;
  }
  if (kit_complete(*dir)) return 0;
  const std::string parent = dir->substr(0, dir->rfind('/'));
  if (make_parents(parent, error) != 0) return -1;
  std::string pattern = parent + "/kit.tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    *error = "cannot create a folder in " + parent + " (" + std::strerror(errno) + ")";
    return -1;
  }
  const std::string fresh(name.data());
  if (write_quietly(fresh, error) != 0) {
    remove_tree(fresh);
    return -1;
  }
  if (::rename(fresh.c_str(), dir->c_str()) != 0) {
    const int saved = errno;
    if (kit_complete(*dir)) {  // another render finished its kit first
      remove_tree(fresh);
      return 0;
    }
    if (saved != EEXIST && saved != ENOTEMPTY) {
      *error = "cannot move the kit into " + *dir + " (" + std::strerror(saved) + ")";
      remove_tree(fresh);
      return -1;
    }
    // An incomplete kit is in the way: set it aside and put the whole one there.
    const std::string stale = fresh + ".old";
    if (::rename(dir->c_str(), stale.c_str()) != 0 || ::rename(fresh.c_str(), dir->c_str()) != 0) {
      *error = "cannot replace the incomplete kit in " + *dir + " (" + std::strerror(errno) + ")";
      remove_tree(fresh);
      return -1;
    }
    remove_tree(stale);
  }
  *made = true;
  return 0;
}

}  // namespace drumrender
