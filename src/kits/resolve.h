// Kit resolution: turns what --kit names into a folder of the seven canonical WAV
// files that drumrender plays, converting a foreign kit into the cache once.
//
// --kit K may be: a folder holding the seven names (kick, chh, sd, ohh, ride,
// crash, tamb) in any sound format; a Hydrogen kit folder (one with drumkit.xml);
// a .h2drumkit archive; or the name of an installed Hydrogen kit, looked up in
// $DRUMSCORE_KIT_PATH's folders, then $XDG_DATA_HOME/hydrogen/data/drumkits (else
// ~/.local/share/...), ~/.hydrogen/data/drumkits, /usr/local/share/hydrogen/data/
// drumkits and /usr/share/hydrogen/data/drumkits (by folder name, then the same
// case aside, then the kit's own name). A folder of the seven canonical files is
// used as it is; every other kit is converted (convert.h) into the kit cache
// (cache.h), where later runs find it without reading the kit again. A drum the
// kit lacks plays drumkit's sound, with a note. Without --kit: the current folder
// when it holds the seven files, else drumkit's kit from the cache.
//
// Failures give -1 with a message naming the file (the verbs exit 2; a file of an
// archive is named by the archive and its entry, "PATH: Kit/kick.wav"): a kit that
// is not there (with the nearest installed names), a malformed drumkit.xml, a
// sample that cannot be read, a kit with none of the seven drums, an unsafe or too
// large archive, a --map that names nothing.
#pragma once

#include <string>
#include <vector>

#include "kit/kit.h"

namespace drumrender {

struct KitRequest {
  std::string kit;                // --kit K; "" when not given
  std::vector<std::string> maps;  // --map COMMAND=INSTRUMENT (or =FILE in a plain folder), in order
  bool progress = false;          // say on standard error (a terminal) while a kit converts
};

enum class KitKind { kCurrentFolder, kDrumkit, kFolder, kHydrogen, kArchive };

// What plays one command.
struct DrumPlan {
  std::string source;      // the sample file; "" when drumkit's sound plays
  std::string instrument;  // the kit's instrument ("" in a plain folder)
  std::string layer;       // which velocity layer ("" when the instrument has one)
  double gain = 1.0;       // instrument gain times layer gain
  bool mapped = false;     // chosen by --map
};

struct KitPlan {
  KitKind kind = KitKind::kCurrentFolder;
  std::string path;         // the kit's folder or archive, absolute
  std::string folder;       // the folder its sample files lie in (inside an archive's unpacked copy)
  std::string name;         // the kit's name (a Hydrogen kit's own, else the folder's)
  std::string description;  // "Hydrogen kit 'NAME' (PATH)" and the like
  DrumPlan drums[kKitSounds];
  std::vector<std::string> notes;  // drums the kit lacks
  bool ready = false;       // a plain folder of the seven canonical files: used as it is
  std::string unpacked;     // an archive's private folder while the plan lives
};

struct KitChoice {
  std::string dir;                    // the seven files' folder; "" for the current folder
  std::vector<std::string> messages;  // for the user, in order: which kit, warnings, notes
  bool made = false;                  // converted or written just now
};

// Whether a --map argument has the form COMMAND=NAME with one of the seven
// sample commands; 0, or -1 with error set (a usage error).
int check_kit_map(const std::string& map, std::string* error);

// What a --kit with an empty value is told (a usage error): "" would otherwise
// mean no --kit at all, and the run would quietly take another kit.
constexpr const char* kEmptyKitError =
    "--kit needs a kit: a folder, a .h2drumkit archive or the name of an installed kit";

// Resolves the request to a folder (converting the kit when needed); 0, or -1 with error set.
int resolve_kit(const KitRequest& request, KitChoice* out, std::string* error);

// Which sound of the kit each command plays, without converting; 0, or -1 with error set.
// release_kit_plan removes what the plan unpacked.
int plan_kit(const KitRequest& request, KitPlan* plan, std::string* error);
void release_kit_plan(KitPlan* plan);

}  // namespace drumrender
