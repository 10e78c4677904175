// Hydrogen kits: reads a kit's drumkit.xml (with libxml2) into its name and its
// instruments, each with its gain and its velocity layers (sample file, range, gain).
//
// Three layouts are read: layers inside the instrument (Hydrogen 0.9), inside its
// first instrumentComponent (0.9.7 and later), and a lone <filename> on the
// instrument (the oldest kits: one layer over the whole range). Element names are
// compared without their namespace. A missing gain is 1, a missing range 0 .. 1;
// a number that does not read is kept as NaN and refused only when that
// instrument is chosen. Sample paths must stay inside the kit: an absolute path or
// a ".." step is refused when it is chosen, too.
//
// Limits: drumkit.xml is read up to kMaxKitXmlBytes; no DTD or network access.
// Failures give -1 with a message naming the file ("FILE:LINE: ..." for malformed
// XML); a drumscore built without libxml2 says which package to install, and one
// whose libxml2 cannot be loaded (at the first kit read) names its Debian package.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace drumrender {

constexpr size_t kMaxKitXmlBytes = size_t{16} << 20;

struct KitLayer {
  std::string file;  // as written in drumkit.xml, relative to the kit folder
  double min;
  double max;
  double gain;
};

struct KitInstrument {
  std::string name;
  double gain;  // the instrument's <gain>
  std::vector<KitLayer> layers;
};

struct HydrogenKit {
  std::string name;    // <name> of drumkit_info
  std::string folder;  // the folder holding drumkit.xml
  std::vector<KitInstrument> instruments;  // in the kit's order; those without a sample are left out
};

// Whether this drumscore reads drumkit.xml files (built with libxml2, and it loads).
bool have_kit_xml();

// Reads folder/drumkit.xml into kit; 0, or -1 with error naming the file.
int read_hydrogen_kit(const std::string& folder, HydrogenKit* kit, std::string* error);

}  // namespace drumrender
