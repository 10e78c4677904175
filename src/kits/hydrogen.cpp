/*
 * Turns the XML of one kit folder into a HydrogenKit by loading the whole file into memory,
 * parsing it with libxml2 and walking the tree. The library's functions are reached through the
 * table that xml_lib returns, so that lookup comes first and its failure ends the read. The walk
 * goes from the root through the instrument list to instruments and layers, copying strings out
 * before the tree is freed. Without libxml2 at build time, two stubs stand in that report the
 * lack.
 */
#include "kits/hydrogen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/read_all.h"

#ifdef DRUMRENDER_HAVE_LIBXML2
#include "kits/xml_lib.h"
#endif

namespace drumrender {

#ifdef DRUMRENDER_HAVE_LIBXML2

namespace {

// The type is tested first because text and comments between elements are nodes too.
bool named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Looks at direct children only, so an instrument without a name does not pick up one from a
// nested component.
const xmlNode* child(const xmlNode* parent, const char* name) {
  for (const xmlNode* n = parent->children; n != nullptr; n = n->next) {
    if (named(n, name)) return n;
  }
  return nullptr;
}

std::string text_of(const XmlLib& xml, const xmlNode* node) {
  if (node == nullptr) return "";
  // The returned buffer belongs to the caller, hence the copy before it is freed.
  xmlChar* content = xml.xmlNodeGetContent(node);
  std::string text = content == nullptr ? "" : reinterpret_cast<const char*>(content);
  xml_free(xml, content);
  return text;
}

std::string child_text(const XmlLib& xml, const xmlNode* parent, const char* name) {
  return text_of(xml, child(parent, name));
}

// A number element: fallback when absent, NaN when it is there and does not read.
double child_number(const XmlLib& xml, const xmlNode* parent, const char* name, double fallback) {
  // "0.8 " reads as 0.8, while "0.8x" and an empty element give NaN; only a missing element gives
  // the fallback.
  const xmlNode* node = child(parent, name);
  if (node == nullptr) return fallback;
  const std::string text = text_of(xml, node);
  const char* start = text.c_str();
  while (*start == ' ' || *start == '\t' || *start == '\n' || *start == '\r') ++start;
  char* end = nullptr;
  const double value = std::strtod(start, &end);
  if (end == start) return std::nan("");
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  return *end == '\0' ? value : std::nan("");
}

void read_layers(const XmlLib& xml, const xmlNode* parent, std::vector<KitLayer>* layers) {
  for (const xmlNode* n = parent->children; n != nullptr; n = n->next) {
    if (!named(n, "layer")) continue;
    KitLayer layer{child_text(xml, n, "filename"), child_number(xml, n, "min", 0.0),
                   child_number(xml, n, "max", 1.0), child_number(xml, n, "gain", 1.0)};
    if (!layer.file.empty()) layers->push_back(layer);
  }
}

KitInstrument read_instrument(const XmlLib& xml, const xmlNode* node) {
  KitInstrument instrument{child_text(xml, node, "name"), child_number(xml, node, "gain", 1.0), {}};
  read_layers(xml, node, &instrument.layers);
  if (instrument.layers.empty()) {
    // Stops at the first component that yields a layer, so the layers of two components are not
    // mixed; one whose layers all lack a filename is passed over.
    for (const xmlNode* n = node->children; n != nullptr && instrument.layers.empty(); n = n->next) {
      if (named(n, "instrumentComponent")) read_layers(xml, n, &instrument.layers);
    }
  }
  if (instrument.layers.empty()) {
    const std::string file = child_text(xml, node, "filename");
    if (!file.empty()) instrument.layers.push_back(KitLayer{file, 0.0, 1.0, 1.0});
  }
  return instrument;
}

// The first error of a parse (libxml2's context keeps only the last, which after a
// missing end tag is "premature end of data" at the end of the file).
struct FirstError {
  std::string message;
  int line = 0;
};

// Left undefined, so a handler type that is not a pointer to a two-parameter function fails to
// compile.
template <typename T>
struct SecondParameter;
template <typename R, typename A, typename B>
struct SecondParameter<R (*)(A, B)> {
  using type = B;
};

// Its parameter types differ between libxml2 versions, hence the deduction.
void keep_first_error(void* data, SecondParameter<xmlStructuredErrorFunc>::type error) {
  auto* first = static_cast<FirstError*>(static_cast<xmlParserCtxtPtr>(data)->_private);
  // A non-empty message marks the slot as taken, so later errors are ignored, and warnings do not
  // claim it.
  if (first == nullptr || !first->message.empty() || error == nullptr || error->level < XML_ERR_ERROR) return;
  first->message = error->message != nullptr ? error->message : "not XML";
  first->line = error->line;
}

}  // namespace

bool have_kit_xml() {
  std::string ignored;
  return xml_lib(&ignored) != nullptr;
}

// Writes to kit only once the root element has been accepted, so after -1 it holds what it held
// before. A kit in which no instrument has a sample still gives 0, with an empty list.
int read_hydrogen_kit(const std::string& folder, HydrogenKit* kit, std::string* error) {
  const std::string path = folder + "/drumkit.xml";
  std::string missing;
  const XmlLib* lib = xml_lib(&missing);
  if (lib == nullptr) {
    *error = path + ": cannot read it: " + missing;
    return -1;
  }
  const XmlLib& xml = *lib;
  // O_NONBLOCK keeps the open from hanging on a named pipe, which the regular-file test below then
  // refuses.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot open (" + std::strerror(errno) + ")";
    return -1;
  }
  struct stat st {};
  std::string bytes;
  std::string reason;
  // Tested on the open descriptor, so the file checked is the one read.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const int got = regular ? read_all_fd(fd, &bytes, &reason, kMaxKitXmlBytes) : -1;
  ::close(fd);
  if (!regular) {
    *error = path + ": not a regular file";
    return -1;
  }
  if (got != 0) {
    *error = path + ": cannot read (" + reason + ")";
    return -1;
  }
  xmlParserCtxtPtr context = xml.xmlNewParserCtxt();
  if (context == nullptr) {
    *error = path + ": out of memory";
    return -1;
  }
  // NOERROR and NOWARNING keep libxml2 from printing; the context's own handler
  // keeps the first error for our message.
  FirstError first;
  // The handler finds first through _private, so both are set before parsing, and first must live
  // until the parse ends.
  context->_private = &first;
  context->sax->serror = keep_first_error;
  xmlDocPtr doc = xml.xmlCtxtReadMemory(context, bytes.data(), static_cast<int>(bytes.size()), path.c_str(), nullptr,
                                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) {
    std::string message = first.message.empty() ? "not XML" : first.message;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    *error = path + ":" + std::to_string(first.line > 0 ? first.line : 1) + ": malformed drumkit.xml: " + message;
    xml.xmlFreeParserCtxt(context);
    return -1;
  }
  const xmlNode* root = xml.xmlDocGetRootElement(doc);
  int status = 0;
  if (root == nullptr || !named(root, "drumkit_info")) {
    *error = path + ": not a Hydrogen kit (its root element is not drumkit_info)";
    status = -1;
  } else {
    kit->name = child_text(xml, root, "name");
    kit->folder = folder;
    kit->instruments.clear();
    const xmlNode* list = child(root, "instrumentList");
    for (const xmlNode* n = list == nullptr ? nullptr : list->children; n != nullptr; n = n->next) {
      if (!named(n, "instrument")) continue;
      KitInstrument instrument = read_instrument(xml, n);
      if (!instrument.layers.empty()) kit->instruments.push_back(std::move(instrument));
    }
  }
  xml.xmlFreeDoc(doc);
  xml.xmlFreeParserCtxt(context);
  return status;
}

#else

bool have_kit_xml() { return false; }

int read_hydrogen_kit(const std::string& folder, HydrogenKit*, std::string* error) {
  *error = folder + "/drumkit.xml: this drumscore was built without libxml2 and cannot read Hydrogen kits "
                    "(install libxml2-dev, libsndfile1-dev and libsamplerate0-dev, then rebuild)";
  return -1;
}

#endif

}  // namespace drumrender
