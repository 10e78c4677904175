/*
 * Matches the names found in a kit to the seven drums and picks the velocity layer to play.
 * words_of cuts an instrument name into lower-case words, has_phrase looks for a rule's phrase
 * among them, drum_match_rank turns the result into a rank, and choose_instruments keeps the best
 * one for each drum. The rules are constant tables, and nothing is stored between calls. kRules is
 * indexed by drum number, so its rows must stay in step with kKitDrums.
 */
#include "kits/names.h"

#include <cctype>
#include <cstring>

namespace drumrender {


namespace {

// The phrases that name a drum and the words that make a match lesser, each list
// ended by nullptr.
struct DrumRule {
  const char* const* phrases;
  const char* const* lesser;
};

// An empty list, so that has_any needs no null check for drums without lesser words.
constexpr const char* kNone[] = {nullptr};
constexpr const char* kKickPhrases[] = {"kick", "bass drum", "bd", nullptr};
constexpr const char* kClosedPhrases[] = {"closed hat", "hat closed", "hi hat closed", "closed hh", "hh closed", "closed hi hat",
                                          "chh", nullptr};
constexpr const char* kSnarePhrases[] = {"snare", nullptr};
constexpr const char* kSnareLesser[] = {"rim shot", "rim", "roll", "side stick", "cross stick", "stick", nullptr};
constexpr const char* kOpenPhrases[] = {"open hat", "hat open", "hi hat open", "hat opened", "hat op", "open hh", "hh open",
                                        "open hi hat", "ohh", nullptr};
constexpr const char* kRidePhrases[] = {"ride", nullptr};
constexpr const char* kRideLesser[] = {"bell", "cup", "crash", nullptr};
constexpr const char* kCrashPhrases[] = {"crash", nullptr};
constexpr const char* kCrashLesser[] = {"splash", "china", "ride", nullptr};
constexpr const char* kTambPhrases[] = {"tambourine", "tamb", nullptr};

// In the order of kKitDrums.
constexpr DrumRule kRules[kKitSounds] = {
    {kKickPhrases, kNone},  {kClosedPhrases, kNone},      {kSnarePhrases, kSnareLesser},
    {kOpenPhrases, kNone},  {kRidePhrases, kRideLesser},  {kCrashPhrases, kCrashLesser},
    {kTambPhrases, kNone},
};

// The cast matters: the cctype functions are undefined for a negative char, which a UTF-8 byte can
// be.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The name's words in lower case.
std::vector<std::string> words_of(const std::string& name) {
  std::vector<std::string> words;
  std::string word;
  char previous = ' ';
  for (const char c : name) {
    // "HiHat16" becomes hi, hat, 16. Capitals in a row stay together: "HHClosed" is the one word
    // hhclosed, which still matches "hh closed" because has_phrase drops the phrase's blanks.
    const bool split = !is_alnum(c) ||
                       (std::islower(static_cast<unsigned char>(previous)) && std::isupper(static_cast<unsigned char>(c))) ||
                       (std::isalpha(static_cast<unsigned char>(previous)) && std::isdigit(static_cast<unsigned char>(c))) ||
                       (std::isdigit(static_cast<unsigned char>(previous)) && std::isalpha(static_cast<unsigned char>(c)));
    if (split && !word.empty()) {
      words.push_back(word);
      word.clear();
    }
    if (is_alnum(c)) word += lower(c);
    previous = c;
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// Whether a run of consecutive words spells the phrase's letters and digits.
bool has_phrase(const std::vector<std::string>& words, const char* phrase) {
  std::string wanted;
  for (const char* p = phrase; *p != '\0'; ++p) {
    if (is_alnum(*p)) wanted += lower(*p);
  }
  for (size_t first = 0; first < words.size(); ++first) {
    std::string run;
    // The run grows by whole words and stops once it is as long as the phrase: for "bd", the word
    // abdo is already longer and fails.
    for (size_t w = first; w < words.size() && run.size() < wanted.size(); ++w) {
      run += words[w];
      if (run == wanted) return true;
    }
  }
  return false;
}

bool has_any(const std::vector<std::string>& words, const char* const* phrases) {
  for (; *phrases != nullptr; ++phrases) {
    if (has_phrase(words, *phrases)) return true;
  }
  return false;
}

}  // namespace

int kit_drum_index(const std::string& command) {
  for (int d = 0; d < kKitSounds; ++d) {
    if (command == kKitDrums[d].command) return d;
  }
  return -1;
}

// drum must be 0 to kKitSounds - 1; it indexes kRules unchecked.
int drum_match_rank(int drum, const std::string& instrument_name) {
  const std::vector<std::string> words = words_of(instrument_name);
  if (!has_any(words, kRules[drum].phrases)) return -1;
  return has_any(words, kRules[drum].lesser) ? 1 : 0;
}

void choose_instruments(const std::vector<std::string>& names, int* chosen) {
  for (int d = 0; d < kKitSounds; ++d) {
    chosen[d] = -1;
    // One more than the worst rank, so the first match is taken. The strict comparison below lets
    // the earlier instrument win a tie: "Snare Rim", "Snare A", "Snare B" rank 1, 0, 0 and index 1
    // is chosen. Drums are judged apart, so one instrument can serve two.
    int best = 2;
    for (size_t i = 0; i < names.size(); ++i) {
      const int rank = drum_match_rank(d, names[i]);
      if (rank >= 0 && rank < best) {
        best = rank;
        chosen[d] = static_cast<int>(i);
      }
    }
  }
}

int choose_layer(const std::vector<LayerRange>& layers) {
  const double v = kLayerVelocity;
  // The upper end is open here so that touching layers do not compete: with 0 to 0.8 and 0.8 to 1,
  // the velocity 0.8 takes the second.
  for (size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].min <= v && v < layers[i].max) return static_cast<int>(i);
  }
  // Closed ends now, for a layer that stops exactly at 0.8 with none starting there.
  for (size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].min <= v && v <= layers[i].max) return static_cast<int>(i);
  }
  int below = -1;
  int above = -1;
  // No range holds 0.8. With layers ending at 0.3 and 0.6 and one starting at 0.9, below is the
  // one ending at 0.6, and it is preferred to above.
  for (size_t i = 0; i < layers.size(); ++i) {
    const int at = static_cast<int>(i);
    if (layers[i].max < v) {
      if (below < 0 || layers[i].max > layers[static_cast<size_t>(below)].max) below = at;
    } else if (layers[i].min > v) {
      if (above < 0 || layers[i].min < layers[static_cast<size_t>(above)].min) above = at;
    }
  }
  if (below >= 0) return below;
  return above;
}

bool same_name(const std::string& a, const std::string& b) {
  auto trimmed = [](const std::string& s) {
    size_t first = 0;
    size_t last = s.size();
    while (first < last && std::isspace(static_cast<unsigned char>(s[first]))) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(s[last - 1]))) --last;
    return s.substr(first, last - first);
  };
  const std::string x = trimmed(a);
  const std::string y = trimmed(b);
  // Lengths are compared after trimming, which lets the loop index both strings.
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (lower(x[i]) != lower(y[i])) return false;
  }
  return true;
}

}  // namespace drumrender
