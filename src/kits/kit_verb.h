// The kit verb of drumscore: lists the installed Hydrogen kits, shows which sound
// of a kit each sample command plays, and writes a kit's seven converted files
// into a folder for drumrender. argv[0] is "kit"; the second word picks the action.
//
// Data (the list, the mapping) goes to standard output, every message to standard
// error. Exit status: 0 done; 1 warnings (a kit that does not read in the list, a
// file kept in make's folder); 2 errors (a usage error, a kit that cannot be
// resolved or converted, a folder that cannot be written).
#pragma once

namespace drumrender {

// drumscore kit list | show [--map M]... KIT | make [--map M]... [-f] KIT DIR
int run_kit_verb(int argc, char** argv);

}  // namespace drumrender
