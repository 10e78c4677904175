// Kit lookup: what a --kit argument names (a folder, a Hydrogen kit folder, an
// archive, or the name of an installed Hydrogen kit), and the installed kits.
//
// Installed kits are the folders holding a drumkit.xml in the search folders, in
// this order: those of $DRUMSCORE_KIT_PATH (colon-separated), then
// $XDG_DATA_HOME/hydrogen/data/drumkits (else ~/.local/share/hydrogen/data/
// drumkits), ~/.hydrogen/data/drumkits, /usr/local/share/hydrogen/data/drumkits,
// /usr/share/hydrogen/data/drumkits. A name matches a kit's folder name exactly,
// else case aside, else the kit's own name in its drumkit.xml (case aside); the
// first search folder wins. An argument that names nothing gives -1 with the
// nearest installed names in the message: first those whose folder names hold it
// (case, blanks, hyphens and underscores aside), then the nearest by spelling.
#pragma once

#include <string>
#include <vector>

#include "kit/kit.h"
#include "kits/resolve.h"

namespace drumrender {

// One installed Hydrogen kit.
struct InstalledKit {
  std::string name;        // its own name (the folder's when drumkit.xml does not read)
  std::string folder;      // absolute
  bool has[kKitSounds];    // which commands find an instrument in it
  std::string problem;     // why drumkit.xml does not read ("" when it does)
};

// The folders searched for installed kits, in order (missing ones included).
std::vector<std::string> kit_search_path();

// Every installed kit, in search order (a name shadowed by an earlier folder included).
std::vector<InstalledKit> list_installed_kits();

// What kit names: its kind (kFolder, kHydrogen or kArchive) and absolute path; 0, or -1 with error set.
int locate_kit(const std::string& kit, KitKind* kind, std::string* path, std::string* error);

}  // namespace drumrender
