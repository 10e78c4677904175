// What the mix buffer holds against what a test expects of it, as short text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mix/mix.h"

namespace drumtest {

// Slots that differ from `expected` (all other slots zero), as "index:value" text.
inline std::string mix_differences(const std::vector<std::pair<int64_t, int16_t>>& expected) {
  std::vector<int16_t> want(drumrender::kMixSlots, 0);
  for (const auto& [index, value] : expected) want[static_cast<size_t>(index)] = value;
  std::string diff;
  for (int64_t i = 0; i < drumrender::kMixSlots; ++i) {
    if (drumrender::mix_buffer[i] != want[static_cast<size_t>(i)]) {
      diff += std::to_string(i) + ":" + std::to_string(drumrender::mix_buffer[i]) + " ";
    }
  }
  return diff;
}

}  // namespace drumtest
