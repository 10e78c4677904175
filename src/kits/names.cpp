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

// A phrase's letters and digits in lower case ("hi-hat" -> "hihat").
std::string letters_of(const char* phrase) {
  std::string letters;
  for (const char* p = phrase; *p != '\0'; ++p) {
    if (is_alnum(*p)) letters += lower(*p);
  }
  return letters;
}

// What may follow a phrase inside a word: a drum word or a plural ("Kickdrum",
// "crashcymbals", "Snares").
constexpr const char* kTailWords[] = {"drum", "cymbal", "s", "es", nullptr};

// At most this many of them (and lesser words) after a phrase: "snarerolls" is three.
constexpr int kMaxTailPieces = 3;

// How text[at..] reads as what may follow a phrase in its word: 0 when it is empty
// or only drum words and plurals, 1 when a lesser word is among them ("roll" in
// "snareroll"), -1 when something else is there ("back" in "kickback").
int tail_rank(const std::string& text, size_t at, const char* const* lesser, int pieces) {
  if (at == text.size()) return 0;
  if (pieces == 0) return -1;
  int best = -1;
  for (const char* const* tail = kTailWords; *tail != nullptr; ++tail) {
    const size_t size = std::strlen(*tail);
    if (text.compare(at, size, *tail) != 0) continue;
    const int rank = tail_rank(text, at + size, lesser, pieces - 1);
    if (rank == 0) return 0;
    if (rank == 1) best = 1;
  }
  for (const char* const* word = lesser; *word != nullptr; ++word) {
    const std::string letters = letters_of(*word);
    if (text.compare(at, letters.size(), letters) != 0) continue;
    if (tail_rank(text, at + letters.size(), lesser, pieces - 1) >= 0) best = 1;
  }
  return best;
}

// How a run of consecutive words spells the phrase: 0 when it does, alone or run
// together with drum words and plurals after it in its last word; 1 when a lesser
// word is run together with it, before it in its first word or after it in its last
// ("Snareroll", "sidesticksnare"); -1 when no run does. A word that holds more
// ("Kickback", "Bdx") is no match: the phrase starts and ends on the word's letters.
int phrase_rank(const std::vector<std::string>& words, const char* phrase, const char* const* lesser) {
  const std::string wanted = letters_of(phrase);
  if (wanted.empty()) return -1;
  int best = -1;
  for (size_t first = 0; first < words.size(); ++first) {
    const size_t first_size = words[first].size();
    // Lesser words before the phrase inside its first word: none, or one.
    std::vector<size_t> starts = {0};
    for (const char* const* word = lesser; *word != nullptr; ++word) {
      const std::string letters = letters_of(*word);
      if (letters.size() < first_size && words[first].compare(0, letters.size(), letters) == 0) {
        starts.push_back(letters.size());
      }
    }
    std::string run;
    // The phrase starts inside the first word and ends inside the last one, so the
    // run grows only while its next word can still hold the phrase's end.
    for (size_t last = first; last < words.size() && run.size() < first_size + wanted.size(); ++last) {
      const size_t last_start = run.size();
      run += words[last];
      for (const size_t start : starts) {
        const size_t end = start + wanted.size();
        if (end <= last_start || end > run.size() || run.compare(start, wanted.size(), wanted) != 0) continue;
        int rank = tail_rank(run, end, lesser, kMaxTailPieces);
        if (rank >= 0 && start > 0) rank = 1;
        if (rank >= 0 && (best < 0 || rank < best)) best = rank;
      }
      if (best == 0) return 0;
    }
  }
  return best;
}

// The best rank of any of the phrases in the name (see phrase_rank), or -1.
int best_rank(const std::vector<std::string>& words, const char* const* phrases, const char* const* lesser) {
  int best = -1;
  for (; *phrases != nullptr; ++phrases) {
    const int rank = phrase_rank(words, *phrases, lesser);
    if (rank >= 0 && (best < 0 || rank < best)) best = rank;
  }
  return best;
}

}  // namespace

int kit_drum_index(const std::string& command) {
  for (int d = 0; d < kKitSounds; ++d) {
    if (command == kKitDrums[d].command) return d;
  }
  return -1;
}

int drum_match_rank(int drum, const std::string& instrument_name) {
  const std::vector<std::string> words = words_of(instrument_name);
  const int rank = best_rank(words, kRules[drum].phrases, kRules[drum].lesser);
  if (rank != 0) return rank;
  // A lesser word of its own anywhere in the name lowers the match ("Snare Rolls").
  return best_rank(words, kRules[drum].lesser, kNone) >= 0 ? 1 : 0;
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
