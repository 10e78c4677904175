// Kit archives: unpacks a .h2drumkit archive (a tar, compressed with any filter
// libarchive knows, or not) into a new private temporary folder, for reading as a
// Hydrogen kit there.
//
// Nothing is written outside that folder (mode 0700, made by mkdtemp under
// $TMPDIR or /tmp): an entry with an absolute path or a ".." step, a link (hard or
// symbolic), a device, a FIFO or a socket refuses the whole archive before
// anything of it is used, and so does an archive larger than kMaxArchiveBytes,
// one that unpacks to more than kMaxUnpackedBytes or holds more than
// kMaxArchiveEntries entries. Files are created new (O_EXCL), so an entry never
// replaces another. Failures give -1 with a message naming the archive (and the
// entry); the folder is then already removed. A drumscore built without
// libarchive says which package to install, and one whose libarchive cannot be
// loaded (at the first archive) names its Debian package.
#pragma once

#include <cstdint>
#include <string>

namespace drumrender {

constexpr int64_t kMaxArchiveBytes = int64_t{512} << 20;
constexpr int64_t kMaxUnpackedBytes = int64_t{1} << 30;
constexpr int64_t kMaxArchiveEntries = 20000;

// Unpacks the archive at path into a new private folder, stored in *dir (the
// caller removes it); 0, or -1 with error set.
int unpack_kit_archive(const std::string& path, std::string* dir, std::string* error);

// Removes a folder and everything in it; errors are ignored.
void remove_tree(const std::string& path);

// A new private (0700) folder under $TMPDIR (else /tmp) named drumrender-WHAT-XXXXXX;
// "" with error set when none can be made. Until remove_tree removes it, SIGINT,
// SIGTERM or SIGHUP (when their action is the default) removes it before they end
// the process that made it.
std::string make_private_folder(const std::string& what, std::string* error);

}  // namespace drumrender
