// The command-line word a getopt_long loop stopped at, for its usage messages.
//
// getopt reads a word that starts with a single '-' as a group of short options
// (`-lead.txt` as -l -e -a ...) and stays on that word while it is inside the
// group, so argv[optind - 1] is then the word before it (the verb's name, often):
// this names the word itself. Nothing here fails.
#pragma once

namespace drumrender {

// The word getopt_long was reading when it returned '?' or ':' (optind and optopt
// as it left them); "" when there is none.
const char* option_word(int argc, char** argv);

}  // namespace drumrender
