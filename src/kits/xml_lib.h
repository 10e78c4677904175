// libxml2, loaded at its first use: the functions drumscore calls, resolved from
// libxml2.so.2 into one table, so that only a run that reads a Hydrogen kit maps
// the library (and ICU, whose data alone is 30 MB of address space).
//
// xmlFree is not a function but a variable of libxml2's holding its deallocator
// (xmlMemSetup may change it): the table holds the variable's address and
// xml_free calls what it holds at the time.
//
// Loaded once per process (any thread may ask first; the others wait). A library
// that cannot be loaded gives no table and a message naming it and its Debian
// package (libxml2), the same on every call. Built without the library's headers,
// the table does not exist: callers test DRUMRENDER_HAVE_LIBXML2.
#pragma once

#ifdef DRUMRENDER_HAVE_LIBXML2

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

namespace drumrender {

// Every function the table holds, each under its own name.
#define DRUMRENDER_XML_FUNCTIONS(X) \
  X(xmlNewParserCtxt)               \
  X(xmlFreeParserCtxt)              \
  X(xmlCtxtReadMemory)              \
  X(xmlDocGetRootElement)           \
  X(xmlNodeGetContent)              \
  X(xmlFreeDoc)

struct XmlLib {
#define DRUMRENDER_XML_MEMBER(name) decltype(&::name) name;
  DRUMRENDER_XML_FUNCTIONS(DRUMRENDER_XML_MEMBER)
#undef DRUMRENDER_XML_MEMBER
  xmlFreeFunc* free_variable;  // libxml2's xmlFree
};

// The loaded library's table, or nullptr with *error saying why and what to install.
const XmlLib* xml_lib(std::string* error);

// Frees memory libxml2 handed out (a node's content), as xmlFree does.
inline void xml_free(const XmlLib& lib, void* memory) { (*lib.free_variable)(memory); }

}  // namespace drumrender

#endif
