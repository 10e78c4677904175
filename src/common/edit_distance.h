// Edit distance: how many single-character insertions, deletions and substitutions
// turn one text into another, for the "did you mean" suggestions of drumscore
// (command names, installed kit names).
//
// Bytes are compared one by one (no Unicode awareness); memory is one row of
// b.size() + 1 counts. Never fails.
#pragma once

#include <cstddef>
#include <string_view>

namespace drumrender {

// The edit distance between a and b, letters compared without case when ignore_case.
size_t edit_distance(std::string_view a, std::string_view b, bool ignore_case);

}  // namespace drumrender
