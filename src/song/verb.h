// The render verb of drumscore: `drumscore render [OPTIONS] INPUT OUTPUT`, and
// with --out-dir the batch form `drumscore render [OPTIONS] [-j N] --out-dir DIR
// [--format wav|flac] INPUT...`. argv[0] is the verb's name.
//
// Exit statuses: 0 written, 1 --strict and the checker warns (one render) or any
// input failed (a batch), 2 for a usage error or a render refused or failed.
#pragma once

namespace drumrender {

// drumscore render: see song/song.h for one render, song/batch.h for many.
int run_render_verb(int argc, char** argv);

}  // namespace drumrender
