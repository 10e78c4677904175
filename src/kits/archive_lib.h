// libarchive, loaded at its first use: the functions drumscore calls, resolved
// from libarchive.so.13 into one table, so that only a run that unpacks a kit
// archive maps the library (and the compressors, ACL and crypto libraries it
// brings).
//
// Loaded once per process (any thread may ask first; the others wait). A library
// that cannot be loaded gives no table and a message naming it and its Debian
// package (libarchive13), the same on every call. Built without the library's
// headers, the table does not exist: callers test DRUMRENDER_HAVE_LIBARCHIVE.
#pragma once

#ifdef DRUMRENDER_HAVE_LIBARCHIVE

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace drumrender {

// Every function the table holds, each under its own name.
#define DRUMRENDER_ARCHIVE_FUNCTIONS(X) \
  X(archive_read_new) \
  X(archive_read_free) \
  X(archive_read_support_filter_all) \
  X(archive_read_support_format_tar) \
  X(archive_read_support_format_gnutar) \
  X(archive_read_open_fd) \
  X(archive_read_next_header) \
  X(archive_read_data) \
  X(archive_error_string) \
  X(archive_entry_pathname) \
  X(archive_entry_filetype) \
  X(archive_entry_hardlink) \
  X(archive_entry_symlink) \
  X(archive_entry_size) \
  X(archive_entry_size_is_set)

struct ArchiveLib {
#define DRUMRENDER_ARCHIVE_MEMBER(name) decltype(&::name) name;
  DRUMRENDER_ARCHIVE_FUNCTIONS(DRUMRENDER_ARCHIVE_MEMBER)
#undef DRUMRENDER_ARCHIVE_MEMBER
};

// The loaded library's table, or nullptr with *error saying why and what to install.
const ArchiveLib* archive_lib(std::string* error);

}  // namespace drumrender

#endif
