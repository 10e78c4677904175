/*
 * Bytes are hashed in 32-byte blocks, each lane taking one 8-byte word of every block, with
 * leftovers kept in the tail until later bytes complete them. The result thus depends on the bytes
 * and their order, not on how calls divide them. kit_hash_start sets the lanes first; numbers and
 * texts become bytes and go through kit_hash_bytes, and kit_hash_hex folds a copy of the lanes
 * with the total length.
 */
#include "kits/hash.h"

#include <algorithm>
#include <cstring>

namespace drumrender {

namespace {

constexpr uint64_t kSeed = 0x6a09e667f3bcc908ULL;
constexpr uint64_t kMul1 = 0x87c37b91114253d5ULL;
constexpr uint64_t kMul2 = 0x4cf5ad432745937fULL;

// bits must be 1 to 63: at 0 or 64 one of the shifts would be by 64, which is undefined.
uint64_t rotate(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

uint64_t load_le(const uint8_t* p) {
  uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
  return word;
}

// One word into the running value (the block step of MurmurHash3's x64 variant).
uint64_t take(uint64_t value, uint64_t word) {
  value ^= rotate(word * kMul1, 31) * kMul2;
  return rotate(value, 27) * 5 + 0x52dce729;
}

// The final avalanche, so that every input bit moves every output bit.
uint64_t finish(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

KitHash kit_hash_start() {
  KitHash hash{};
  // Each lane starts elsewhere, so the same word leaves different values in different lanes.
  for (int l = 0; l < kHashLanes; ++l) hash.lane[l] = kSeed + static_cast<uint64_t>(l) * kMul2;
  return hash;
}

namespace {

void take_block(KitHash* hash, const uint8_t* p) {
  for (int l = 0; l < kHashLanes; ++l) hash->lane[l] = take(hash->lane[l], load_le(p + 8 * l));
}

}  // namespace

void kit_hash_bytes(KitHash* hash, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  hash->length += size;
  if (hash->tail_bytes > 0) {
    // With 30 bytes waiting and 5 given, fill is 2: the block is taken and the other 3 become the
    // new tail.
    const size_t fill = std::min(size, kHashBlockBytes - hash->tail_bytes);
    std::memcpy(hash->tail + hash->tail_bytes, p, fill);
    hash->tail_bytes += fill;
    p += fill;
    size -= fill;
    if (hash->tail_bytes < kHashBlockBytes) return;
    take_block(hash, hash->tail);
    hash->tail_bytes = 0;
  }
  for (; size >= kHashBlockBytes; p += kHashBlockBytes, size -= kHashBlockBytes) take_block(hash, p);
  if (size > 0) {
    std::memcpy(hash->tail, p, size);
    hash->tail_bytes = size;
  }
}

void kit_hash_number(KitHash* hash, uint64_t number) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(number >> (8 * i));
  kit_hash_bytes(hash, bytes, sizeof bytes);
}

void kit_hash_text(KitHash* hash, const std::string& text) {
  kit_hash_number(hash, text.size());
  kit_hash_bytes(hash, text.data(), text.size());
}

std::string kit_hash_hex(const KitHash& hash) {
  // The tail padded with zeros and a marker byte after its end, then the lanes folded.
  uint8_t last[kHashBlockBytes] = {};
  std::memcpy(last, hash.tail, hash.tail_bytes);
  // After a 3-byte tail the marker lands in last[3]; with no tail this block is not taken at all.
  last[hash.tail_bytes < kHashBlockBytes ? hash.tail_bytes : 0] ^= 0x80;
  KitHash end = hash;
  if (hash.tail_bytes > 0) take_block(&end, last);
  uint64_t value = hash.length;
  for (int l = 0; l < kHashLanes; ++l) value = take(value, finish(end.lane[l]));
  value = finish(value);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) hex[static_cast<size_t>(i)] = kDigits[value & 0xf];
  return hex;
}

}  // namespace drumrender
