// Standard MIDI Files built byte by byte for the tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace drumtest {

// A variable-length quantity.
inline std::string vlq(uint32_t v) {
  std::string out(1, static_cast<char>(v & 0x7F));
  while ((v >>= 7) != 0) out.insert(out.begin(), static_cast<char>(0x80 | (v & 0x7F)));
  return out;
}

inline std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

inline std::string be(uint32_t v, int width) {
  std::string s;
  for (int i = width - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// An event: delta time then its bytes (status byte included unless running status).
inline std::string ev(uint32_t delta, std::initializer_list<int> list) { return vlq(delta) + bytes(list); }
inline std::string tempo(uint32_t delta, uint32_t us_per_quarter) {
  return vlq(delta) + bytes({0xFF, 0x51, 0x03}) + be(us_per_quarter, 3);
}
inline std::string time_signature(uint32_t delta, int beats, int beat_power) {
  return ev(delta, {0xFF, 0x58, 0x04, beats, beat_power, 24, 8});
}
inline std::string end_of_track(uint32_t delta = 0) { return ev(delta, {0xFF, 0x2F, 0x00}); }

// count kicks on channel 10, `delta` ticks apart (the first at tick 0), written
// with running status as a sequencer would: 3 bytes a note at small deltas.
inline std::string kicks(size_t count, uint32_t delta) {
  std::string events = ev(0, {0x99, 36, 100});
  const std::string next = ev(delta, {36, 100});
  events.reserve(events.size() + count * next.size());
  for (size_t i = 1; i < count; ++i) events += next;
  return events;
}

inline std::string track(const std::string& events) { return "MTrk" + be(events.size(), 4) + events; }
inline std::string header(int format, int tracks, int division) {
  return "MThd" + be(6, 4) + be(format, 2) + be(tracks, 2) + be(division, 2);
}

}  // namespace drumtest
