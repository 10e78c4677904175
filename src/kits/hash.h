// Kit hash: a 64-bit hash of byte strings that names the kit cache's folders and
// checks that a cached file still holds the bytes written into it.
//
// It is not cryptographic: the cache folders are the user's own and writable by no
// one else (cache.h refuses any other), so it guards against files that were cut,
// emptied or swapped, not against a forger. The value is the same on every machine
// (bytes are taken little-endian whatever the host). Nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace drumrender {

constexpr int kHashLanes = 4;             // independent running values, so words hash in parallel
constexpr size_t kHashBlockBytes = 8 * kHashLanes;

// A hash in progress: the running values, the bytes taken, and up to 31 bytes that
// wait for the rest of their 32-byte block.
struct KitHash {
  uint64_t lane[kHashLanes];
  uint64_t length;
  uint8_t tail[kHashBlockBytes];
  size_t tail_bytes;
};

// A fresh hash.
KitHash kit_hash_start();

// Adds size bytes at data.
void kit_hash_bytes(KitHash* hash, const void* data, size_t size);

// Adds a number, as 8 bytes.
void kit_hash_number(KitHash* hash, uint64_t number);

// Adds a text with its length first, so that ("ab", "c") and ("a", "bc") differ.
void kit_hash_text(KitHash* hash, const std::string& text);

// The hash of everything added, as 16 lower-case hex digits.
std::string kit_hash_hex(const KitHash& hash);

}  // namespace drumrender
