/*
 * Turns the text given for a kit into a kind and a path, and collects the Hydrogen kits in the
 * search folders. locate_kit tries the text as a path first; a bare word that stat cannot reach
 * goes to find_installed, and if that finds nothing, nothing_named builds the message with
 * suggestions. kit_search_path reads the environment afresh on each call, and its order settles
 * which of two equally good matches is taken.
 */
#include "kits/locate.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/edit_distance.h"
#include "kits/hydrogen.h"
#include "kits/names.h"

namespace drumrender {

namespace {

constexpr size_t kNearestNames = 3;

// Follows links; a missing path or a failed stat counts as no.
bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Resolves links as well. When realpath fails, the path comes back as given, so it may still be
// relative. realpath allocates its result here, hence the free.
std::string absolute(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string result(real);
  std::free(real);
  return result;
}

// The kit folders (holding drumkit.xml) directly inside dir, sorted by name.
std::vector<std::string> kit_folders_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // The search path may list folders that do not exist; they simply hold no kits.
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (is_regular(dir + "/" + name + "/drumkit.xml")) names.push_back(name);
  }
  ::closedir(d);
  // readdir gives no fixed order, and callers take the first match, so sorting keeps their result
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// A name's bytes in lower case without its blanks, hyphens and underscores, so that
// "black pearl" is found in "The Black-Pearl_1.0".
std::string folded(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (c == ' ' || c == '\t' || c == '-' || c == '_') continue;
    // tolower is undefined for negative values, which a plain char above 127 can be, hence the
    // unsigned cast.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// "K: ... no installed kit of that name; the nearest installed kits: a, b, c": first
// the kits whose names hold what was typed (folded), then the nearest by spelling,
// each group by spelling and then in search order.
std::string nothing_named(const std::string& kit) {
  struct Ranked {
    bool holds;
    size_t distance;
    std::string name;
  };
  const std::string typed = folded(kit);
  std::vector<Ranked> ranked;
  for (const std::string& dir : kit_search_path()) {
    for (const std::string& name : kit_folders_in(dir)) {
      // A name found in several search folders is suggested once, at its first place.
      if (std::none_of(ranked.begin(), ranked.end(), [&](const Ranked& r) { return r.name == name; })) {
        // Text made of blanks or hyphens alone folds to nothing, and an empty string is found in
        // every name, so it must not count as held.
        const bool holds = !typed.empty() && folded(name).find(typed) != std::string::npos;
        ranked.push_back({holds, edit_distance(kit, name, true), name});
      }
    }
  }
  // The stable sort keeps search order among equals. For "pearl", "Black Pearl" comes before
  // "Pear" although its spelling is further off, because it holds the typed text.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) {
    if (x.holds != y.holds) return x.holds;
    return x.distance < y.distance;
  });
  std::string message = kit + ": no such kit folder or archive, and no installed kit of that name";
  if (ranked.empty()) return message + " (no kits are installed; see drumscore kit list)";
  message += "; the nearest installed kits:";
  for (size_t i = 0; i < ranked.size() && i < kNearestNames; ++i) message += (i == 0 ? " " : ", ") + ranked[i].name;
  return message;
}

// The installed kit folder named kit, or "".
std::string find_installed(const std::string& kit) {
  // Each pass covers all search folders before the next, looser one starts, so an exact folder
  // name in a late folder beats a match by case in an early one. The caller has ruled out slashes
  // in kit.
  const std::vector<std::string> path = kit_search_path();
  for (const std::string& dir : path) {
    if (is_regular(dir + "/" + kit + "/drumkit.xml")) return dir + "/" + kit;
  }
  for (const std::string& dir : path) {
    for (const std::string& name : kit_folders_in(dir)) {
      if (same_name(name, kit)) return dir + "/" + name;
    }
  }
  // The last pass compares names inside drumkit.xml, so it is skipped when have_kit_xml reports
  // false.
  if (!have_kit_xml()) return "";
  for (const std::string& dir : path) {
    for (const std::string& name : kit_folders_in(dir)) {
      HydrogenKit h;
      std::string ignored;
      // Kits that fail to read are passed over and their errors dropped, as another kit may still
      // match.
      if (read_hydrogen_kit(dir + "/" + name, &h, &ignored) == 0 && same_name(h.name, kit)) return dir + "/" + name;
    }
  }
  return "";
}

}  // namespace

std::vector<std::string> kit_search_path() {
  std::vector<std::string> path;
  if (const char* extra = std::getenv("DRUMSCORE_KIT_PATH")) {
    const std::string list = extra;
    size_t at = 0;
    // Empty entries are skipped: ":/a::/b" gives /a and /b. Setting colon to the list's size ends
    // the last entry, and at then moves past the size, which stops the loop.
    while (at <= list.size()) {
      size_t colon = list.find(':', at);
      if (colon == std::string::npos) colon = list.size();
      if (colon > at) path.push_back(list.substr(at, colon - at));
      at = colon + 1;
    }
  }
  const char* home = std::getenv("HOME");
  const std::string home_dir = home != nullptr ? home : "";
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask, and the default
  // under HOME is used.
  if (data != nullptr && data[0] == '/') {
    path.push_back(std::string(data) + "/hydrogen/data/drumkits");
  } else if (!home_dir.empty()) {
    path.push_back(home_dir + "/.local/share/hydrogen/data/drumkits");
  }
  if (!home_dir.empty()) path.push_back(home_dir + "/.hydrogen/data/drumkits");
  path.push_back("/usr/local/share/hydrogen/data/drumkits");
  path.push_back("/usr/share/hydrogen/data/drumkits");
  return path;
}

std::vector<InstalledKit> list_installed_kits() {
  std::vector<InstalledKit> kits;
  for (const std::string& dir : kit_search_path()) {
    for (const std::string& name : kit_folders_in(dir)) {
      // The braces clear has, which stays all false when the kit does not read.
      InstalledKit kit{};
      kit.folder = absolute(dir + "/" + name);
      kit.name = name;
      HydrogenKit h;
      // On failure the reason lands in kit.problem and the kit is still listed, under its folder
      // name.
      if (read_hydrogen_kit(kit.folder, &h, &kit.problem) == 0) {
        if (!h.name.empty()) kit.name = h.name;
        std::vector<std::string> names;
        for (const KitInstrument& instrument : h.instruments) names.push_back(instrument.name);
        int chosen[kKitSounds];
        choose_instruments(names, chosen);
        // choose_instruments leaves -1 for a drum without a match.
        for (int d = 0; d < kKitSounds; ++d) kit.has[d] = chosen[d] >= 0;
      }
      kits.push_back(kit);
    }
  }
  return kits;
}

int locate_kit(const std::string& kit, KitKind* kind, std::string* path, std::string* error) {
  struct stat st {};
  // Paths come first, so a folder here named like an installed kit hides that kit.
  if (::stat(kit.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *path = absolute(kit);
      *kind = is_regular(*path + "/drumkit.xml") ? KitKind::kHydrogen : KitKind::kFolder;
      return 0;
    }
    if (S_ISREG(st.st_mode)) {
      const std::string full = absolute(kit);
      const size_t slash = full.rfind('/');
      // Naming the drumkit.xml itself means its folder: /k/Pearl/drumkit.xml gives /k/Pearl. Other
      // regular files are taken as archives without a look at their content.
      if (full.compare(slash + 1, std::string::npos, "drumkit.xml") == 0) {
        *path = full.substr(0, slash);
        *kind = KitKind::kHydrogen;
      } else {
        *path = full;
        *kind = KitKind::kArchive;
      }
      return 0;
    }
    *error = kit + ": not a kit folder or archive (it is neither a folder nor a regular file)";
    return -1;
  }
  // Saved at once, because later calls may overwrite errno before the message is built.
  const int saved = errno;
  // Text with a slash is meant as a path, not a name. The dot names are excluded because, joined
  // to a search folder, they would test that folder or its parent.
  if (kit.find('/') == std::string::npos && !kit.empty() && kit != "." && kit != "..") {
    const std::string found = find_installed(kit);
    if (!found.empty()) {
      *path = absolute(found);
      *kind = KitKind::kHydrogen;
      return 0;
    }
    *error = nothing_named(kit);
    return -1;
  }
  *error = kit + (saved == ENOENT ? std::string(": no such folder") : ": cannot open it (" + std::string(std::strerror(saved)) + ")");
  return -1;
}

}  // namespace drumrender
