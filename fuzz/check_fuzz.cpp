// Fuzz target: the checker and its picture on an arbitrary score. Each run starts
// from the start-of-process state; a small valid kick.wav lies in the working
// directory. Properties: nothing crashes; the checker leaves no watch, observer or
// descriptor behind and the working directory as it was; the picture is
// well-formed UTF-8 XML (checked with libxml2 where it is built in, and always with
// a small check of its own: valid UTF-8 of characters XML allows, balanced
// elements, quoted attributes, markup characters only as entities).
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check/check.h"
#include "check/svg.h"
#include "driver/run.h"
#include "driver/score.h"
#include "fuzz/fuzz_support.h"
#include "mix/mix.h"

#ifdef DRUMRENDER_HAVE_LIBXML2
#include <libxml/parser.h>
#endif

namespace {

std::string small_kick() {
  return std::string("RIFF") + std::string("\x2c\x00\x00\x00", 4) + "WAVEfmt " +
         std::string("\x10\x00\x00\x00\x01\x00\x01\x00\x44\xac\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00", 20) + "data" +
         std::string("\x08\x00\x00\x00", 4) + std::string("\x00\x40\x00\xc0\xff\x7f\x01\x80", 8);
}

// Valid UTF-8 of characters XML 1.0 allows (tab, line feed, carriage return, then
// U+0020 on, no surrogates, no U+FFFE or U+FFFF).
bool xml_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || n > s.size() - i) return false;
    uint32_t cp = n == 1 ? lead : lead & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b >> 6) != 0x2) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return false;
    if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return false;
    i += n;
  }
  return true;
}

// An entity at s[i] ('&'): one of the five XML predefines.
bool entity_at(const std::string& s, size_t i) {
  for (const char* e : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
    if (s.compare(i, std::strlen(e), e) == 0) return true;
  }
  return false;
}

// Elements balanced and attributes quoted, in the plain form the picture uses.
bool well_formed(const std::string& s) {
  std::vector<std::string> open;
  size_t i = 0;
  if (s.rfind("<?xml ", 0) == 0) i = s.find("?>") + 2;
  while (i < s.size()) {
    if (s[i] == '&') {
      if (!entity_at(s, i)) return false;
      ++i;
      continue;
    }
    if (s[i] == '>') return false;
    if (s[i] != '<') {
      ++i;
      continue;
    }
    const bool closing = i + 1 < s.size() && s[i + 1] == '/';
    size_t j = i + (closing ? 2 : 1);
    const size_t name_start = j;
    while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) != 0 || s[j] == '-' || s[j] == ':')) ++j;
    const std::string name = s.substr(name_start, j - name_start);
    if (name.empty()) return false;
    // Attributes: name="value" with no '<' and entities only.
    while (j < s.size() && s[j] != '>' && !(s[j] == '/' && j + 1 < s.size() && s[j + 1] == '>')) {
      if (s[j] == ' ' || s[j] == '\n') {
        ++j;
        continue;
      }
      while (j < s.size() && s[j] != '=' && s[j] != '>' && s[j] != ' ') ++j;
      if (j + 1 >= s.size() || s[j] != '=' || s[j + 1] != '"') return false;
      j += 2;
      while (j < s.size() && s[j] != '"') {
        if (s[j] == '<' || (s[j] == '&' && !entity_at(s, j))) return false;
        ++j;
      }
      if (j >= s.size()) return false;
      ++j;
    }
    if (j >= s.size()) return false;
    const bool empty = s[j] == '/';
    i = j + (empty ? 2 : 1);
    if (closing) {
      if (open.empty() || open.back() != name) return false;
      open.pop_back();
    } else if (!empty) {
      open.push_back(name);
    }
  }
  return open.empty();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  drumfuzz::enter_private_dir();
  const std::string kick = small_kick();
  drumfuzz::write_file("kick.wav", kick.data(), kick.size());
#ifdef DRUMRENDER_HAVE_LIBXML2
  xmlInitParser();
#endif
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  drumrender::reset_process_state();
  const int descriptors = drumfuzz::open_descriptors();
  char before[4096];
  drumfuzz::check(getcwd(before, sizeof before) != nullptr, "the working directory is known");
  const int fd = drumfuzz::descriptor_of(data, size);
  drumrender::CheckOptions options;
  options.verbose = size % 2 == 1;
  drumrender::CheckResult result;
  const int status = drumrender::check_score_fd(fd, options, &result);
  close(fd);
  drumfuzz::check(status == 0 || !result.failure.empty(), "a failure says why");
  drumfuzz::check(drumrender::mix_watch == nullptr && drumrender::score_observer == nullptr, "nothing left watching");
  drumfuzz::check(drumfuzz::open_descriptors() == descriptors, "no descriptor left open");
  char after[4096];
  drumfuzz::check(getcwd(after, sizeof after) != nullptr && std::strcmp(before, after) == 0,
                  "the working directory is restored");
  // The input's first bytes are the title too: a file name may hold any byte.
  const std::string title(reinterpret_cast<const char*>(data), size < 24 ? size : 24);
  const std::string svg = drumrender::score_svg(result, title, size > 0 ? data[0] : 0);
  drumfuzz::check(xml_utf8(svg), "the picture is UTF-8 of characters XML allows");
  drumfuzz::check(well_formed(svg), "the picture's elements are balanced and its text escaped");
#ifdef DRUMRENDER_HAVE_LIBXML2
  xmlDocPtr doc = xmlReadMemory(svg.data(), static_cast<int>(svg.size()), "check.svg", "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
  drumfuzz::check(doc != nullptr, "libxml2 reads the picture as well-formed XML");
  xmlFreeDoc(doc);
#endif
  return 0;
}
