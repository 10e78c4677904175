// Edit distance (see edit_distance.h): the classic dynamic programme, one row at a time.
#include "common/edit_distance.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace drumrender {

// Keeps a single row: after pass i, row[j] is the distance from a's first i characters to b's
// first j. Thus "kik" to "kick" gives 1, and an empty a gives b's length.
size_t edit_distance(std::string_view a, std::string_view b, bool ignore_case) {
  const auto fold = [ignore_case](char c) {
    return ignore_case ? std::tolower(static_cast<unsigned char>(c)) : static_cast<unsigned char>(c);
  };
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before being overwritten, because the next column needs it as its diagonal.
      const size_t above = row[j];
      const bool same = fold(a[i - 1]) == fold(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace drumrender
