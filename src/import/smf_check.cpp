/*
 * Validates a Standard MIDI File and rewrites its tracks as pieces of plain, explicit events.
 * check_smf reads the header, then walks the chunks and passes the body of an MTrk chunk to
 * check_track, which appends pieces, note-on counts, tempo changes, time signatures and warnings
 * to the shared SmfLayout. Broken structure stops the work with -1 and a message, leaving the
 * layout partly filled; a problem that can be passed over adds a warning instead. Lengths are
 * compared with the bytes left before they are used, so later reads depend on the earlier checks.
 */
#include "import/smf_check.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace drumrender {

namespace {

constexpr size_t kChunkHeader = 8;
constexpr uint32_t kHeaderLength = 6;
constexpr int kMaxQuantityBytes = 4;
constexpr uint8_t kMeta = 0xFF;
constexpr uint8_t kSysex = 0xF0;
constexpr uint8_t kSysexEscape = 0xF7;
constexpr uint8_t kEndOfTrack = 0x2F;
constexpr uint8_t kSetTempo = 0x51;
constexpr uint8_t kTextEvent = 0x01;
constexpr uint8_t kTimeSignature = 0x58;
constexpr uint8_t kNoteOn = 0x90;
constexpr uint32_t kTempoLength = 3;
constexpr uint32_t kTimeSignatureLength = 4;
// The zero delta puts the added end at the tick of the event before it, so it lengthens nothing.
constexpr uint8_t kAddedEndOfTrack[] = {0x00, kMeta, kEndOfTrack, 0x00};

// Each byte is widened before its shift: a plain uint8_t would become a signed int, which a shift
// by 24 could overflow. The caller makes sure that four bytes are there.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

std::string text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string text(const char* format, ...) {
  // A message longer than 255 characters is cut, not overrun.
  char buffer[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// Collects 7-bit groups from the lowest up, then writes them in reverse, with the high bit set on
// all but the last byte written. 200 gives 0x48, then 0x81, and goes out as 81 48. Five bytes hold
// any 32-bit value.
void put_quantity(std::vector<uint8_t>& out, uint32_t value) {
  uint8_t bytes[kMaxQuantityBytes + 1];
  int n = 0;
  bytes[n++] = static_cast<uint8_t>(value & 0x7F);
  while ((value >>= 7) != 0) bytes[n++] = static_cast<uint8_t>(0x80 | (value & 0x7F));
  while (n > 0) out.push_back(bytes[--n]);
}

// Reads a variable-length quantity at data[*pos] before end. 0, or -1 with *error.
int read_quantity(const uint8_t* data, size_t* pos, size_t end, const char* what, int track,
                  uint32_t* value, std::string* error) {
  const size_t start = *pos;
  uint32_t v = 0;
  // Four groups of seven bits stay below 2^28, so v cannot overflow. Padded forms are accepted: 80
  // 00 reads as 0, and put_quantity later writes a delta time in its shortest form.
  for (int i = 0; i < kMaxQuantityBytes; ++i) {
    if (*pos >= end) {
      *error = text("track %d: %s at byte %zu runs past the end of the track", track, what, start);
      return -1;
    }
    const uint8_t b = data[(*pos)++];
    v = (v << 7) | (b & 0x7Fu);
    if ((b & 0x80) == 0) {
      *value = v;
      return 0;
    }
  }
  *error = text("track %d: %s at byte %zu is longer than four bytes", track, what, start);
  return -1;
}

// Data bytes that follow a channel message's status byte.
int data_bytes(uint8_t status) {
  // Program change (C0) and channel pressure (D0) carry one data byte. System statuses do not get
  // here: check_track handles or refuses them first.
  const uint8_t kind = status & 0xF0;
  return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

// Records the value of a tempo change or time signature at tick, or warns why it
// is left out.
void read_timing(uint8_t type, const uint8_t* payload, uint32_t length, int track, size_t event_at, int64_t tick,
                 SmfLayout* layout) {
  const char* what = type == kSetTempo ? "tempo event" : "time signature";
  const uint32_t wanted = type == kSetTempo ? kTempoLength : kTimeSignatureLength;
  // This test is also what makes the fixed payload indexes below valid; the caller has only
  // checked that length bytes exist.
  if (length != wanted) {
    layout->warnings.push_back(text("track %d: the %s at byte %zu holds %" PRIu32 " bytes, not %" PRIu32
                                    "; it is ignored", track, what, event_at, length, wanted));
    return;
  }
  if (type == kSetTempo) {
    // Big-endian 24 bits: 07 A1 20 is 500000 microseconds a quarter, or 120 BPM.
    const uint32_t us = (uint32_t{payload[0]} << 16) | (uint32_t{payload[1]} << 8) | payload[2];
    // A zero tempo at tick 0 of an SMPTE file would give bars of zero units, and the clock divides
    // by the bar's size.
    if (us == 0) {
      layout->warnings.push_back(
          text("track %d: the tempo event at byte %zu makes a quarter note last 0 microseconds; it is ignored",
               track, event_at));
      return;
    }
    layout->tempo.push_back({track, tick, us});
    return;
  }
  const int beats = payload[0];
  const int power = payload[1];
  // Zero beats would likewise make a bar of zero units, and a power above 8 would make the clock's
  // shift of 8 - power negative. 6/8 arrives as beats 6, power 3.
  if (beats == 0 || power > kSmfMaxBeatPower) {
    layout->warnings.push_back(text("track %d: the time signature at byte %zu (%d/2^%d) has no bars to count; "
                                    "it is ignored", track, event_at, beats, power));
    return;
  }
  layout->meters.push_back({track, tick, beats, power});
}

// Checks and re-encodes the events in data[begin, end) of track `track` (1-based).
int check_track(const uint8_t* data, size_t begin, size_t end, int track, SmfLayout* layout,
                std::string* error) {
  SmfPiece piece{track, 0, {}};
  size_t piece_events = 0;
  size_t pos = begin;
  // 0 means that no running status is in force; it cannot be mistaken for a real status, which is
  // at least 0x80.
  uint8_t running = 0;
  int64_t ticks = 0;
  bool ended = false;
  // Bytes after the end-of-track event are not looked at.
  while (pos < end && !ended) {
    // Kept from before the delta is added, since a new piece has to start at the preceding event's
    // tick.
    const int64_t previous = ticks;
    uint32_t delta = 0;
    if (read_quantity(data, &pos, end, "delta time", track, &delta, error) != 0) return -1;
    ticks += delta;
    if (ticks > kSmfMaxTicks) {
      *error = text("track %d: the event at byte %zu lies beyond 2^31 ticks", track, pos);
      return -1;
    }
    if (pos >= end) {
      *error = text("track %d: the track ends at byte %zu inside an event", track, pos);
      return -1;
    }
    const size_t event_at = pos;
    uint8_t status = data[pos];
    if (status >= 0x80) {
      ++pos;
    } else if (running == 0) {
      *error = text("track %d: data byte 0x%02X at byte %zu without a status byte (no running status)", track,
                    status, event_at);
      return -1;
    } else {
      // pos stays on this byte, which is the message's first data byte and is read as such below.
      status = running;
    }
    // Splitting only when another event has arrived avoids an empty trailing piece. If the last
    // event was at 960 and this one has delta 120, the new piece starts at 960 and its first event
    // keeps the 120, landing on 1080.
    if (piece_events == kSmfPieceEvents) {
      // The next piece's delta times count from the last event of this one.
      piece.events.insert(piece.events.end(), std::begin(kAddedEndOfTrack), std::end(kAddedEndOfTrack));
      layout->pieces.push_back(std::move(piece));
      piece = SmfPiece{track, previous, {}};
      piece_events = 0;
    }
    ++piece_events;
    std::vector<uint8_t>& out = piece.events;
    put_quantity(out, delta);
    if (status == kMeta || status == kSysex || status == kSysexEscape) {
      running = 0;  // meta and sysex events cancel running status
      uint8_t type = 0;
      if (status == kMeta) {
        if (pos >= end) {
          *error = text("track %d: meta event at byte %zu is cut short", track, event_at);
          return -1;
        }
        type = data[pos++];
        if (type >= 0x80) {
          *error = text("track %d: meta event at byte %zu has type 0x%02X", track, event_at, type);
          return -1;
        }
      }
      uint32_t length = 0;
      if (read_quantity(data, &pos, end, "event length", track, &length, error) != 0) return -1;
      // Comparing with end - pos avoids a sum that could wrap; pos is at most end here.
      if (length > end - pos) {
        *error = text("track %d: event at byte %zu says %" PRIu32 " bytes but the track has %zu left", track,
                      event_at, length, end - pos);
        return -1;
      }
      if (status == kMeta && (type == kSetTempo || type == kTimeSignature)) {
        read_timing(type, data + pos, length, track, event_at, ticks, layout);
      }
      if (status == kMeta && type == kEndOfTrack) {
        out.insert(out.end(), {kMeta, kEndOfTrack, 0x00});   // any payload it has is dropped
        ended = true;
      } else {
        // What plays no note is kept only as an empty text event holding its delta
        // time: libsmf asserts on sysex escapes (F7) and reads meta payloads by
        // their own rules (the timing ones, read above, among them).
        out.insert(out.end(), {kMeta, kTextEvent, 0x00});
      }
      pos += length;
      continue;
    }
    // F0, F7 and FF were handled above, so this refuses F1 to F6 and F8 to FE.
    if (status > 0xF0) {
      *error = text("track %d: status byte 0x%02X at byte %zu is not allowed in a MIDI file", track, status,
                    event_at);
      return -1;
    }
    running = status;
    // The status is written even when it was inherited, so a piece that begins in the middle of a
    // running-status run can still be read alone.
    out.push_back(status);
    for (int i = 0; i < data_bytes(status); ++i) {
      if (pos >= end) {
        *error = text("track %d: the message at byte %zu is cut short", track, event_at);
        return -1;
      }
      if (data[pos] >= 0x80) {
        *error = text("track %d: byte %zu (0x%02X) should be a data byte of the message at byte %zu", track, pos,
                      data[pos], event_at);
        return -1;
      }
      out.push_back(data[pos++]);
    }
    // The last byte pushed is the velocity, and a note-on with velocity 0 is a note-off. read_midi
    // reserves its hits from these counts.
    if ((status & 0xF0) == kNoteOn && out.back() != 0) ++layout->note_ons[status & 0x0F];
  }
  // An empty track body also ends up here and becomes a piece holding just the end event.
  if (!ended) {
    layout->warnings.push_back(text("track %d has no end-of-track event; one is added", track));
    piece.events.insert(piece.events.end(), std::begin(kAddedEndOfTrack), std::end(kAddedEndOfTrack));
  }
  layout->pieces.push_back(std::move(piece));
  ++layout->tracks;
  return 0;
}

}  // namespace

int check_smf(const uint8_t* data, size_t size, SmfLayout* layout, std::string* error) {
  *layout = SmfLayout{};
  if (size == 0) {
    *error = "the file is empty";
    return -1;
  }
  if (size < 4 || std::memcmp(data, "MThd", 4) != 0) {
    *error = "not a MIDI file (no MThd header at byte 0)";
    return -1;
  }
  if (size < kChunkHeader + kHeaderLength) {
    *error = text("the file is cut short at byte %zu, inside its MThd header", size);
    return -1;
  }
  const uint32_t header_length = be32(data + 4);
  if (header_length < kHeaderLength) {
    *error = text("MThd header at byte 0 says %" PRIu32 " bytes; it needs 6", header_length);
    return -1;
  }
  // A header longer than six bytes is accepted; the extra bytes are skipped when pos is set below.
  if (header_length > size - kChunkHeader) {
    *error = text("MThd header at byte 0 says %" PRIu32 " bytes but the file has %zu after it", header_length,
                  size - kChunkHeader);
    return -1;
  }
  layout->format = be16(data + 8);
  layout->declared_tracks = be16(data + 10);
  const uint16_t division = be16(data + 12);
  if (layout->format > 2) {
    *error = text("MIDI file format %d at byte 8 is unknown (0, 1 or 2)", layout->format);
    return -1;
  }
  if (layout->declared_tracks == 0) {
    *error = "the MThd header at byte 10 declares no tracks";
    return -1;
  }
  if ((division & 0x8000) != 0) {
    // The high byte is the frame rate negated in two's complement: in 0xE728, E7 is -25, giving 25
    // frames a second, and 28 gives 40 ticks a frame.
    const int fps = -static_cast<int>(static_cast<int8_t>(division >> 8));
    layout->frames_per_second = fps;
    layout->ticks_per_frame = division & 0xFF;
    if ((fps != 24 && fps != 25 && fps != 29 && fps != 30) || layout->ticks_per_frame == 0) {
      *error = text("SMPTE division 0x%04X at byte 12 is not valid (24, 25, 29 or 30 frames a second, "
                    "at least one tick a frame)", division);
      return -1;
    }
  } else {
    layout->ppqn = division;
    // Besides having no duration, a zero here would be taken by the clock for an SMPTE file.
    if (division == 0) {
      *error = "the division at byte 12 is 0 ticks per quarter note";
      return -1;
    }
  }

  size_t pos = kChunkHeader + header_length;
  int found = 0;
  // Stops at the declared count, so chunks after the last declared track are ignored.
  while (found < layout->declared_tracks && pos < size) {
    if (size - pos < kChunkHeader) {
      *error = text("the file is cut short at byte %zu, inside a chunk header", pos);
      return -1;
    }
    const uint32_t length = be32(data + pos + 4);
    if (length > size - pos - kChunkHeader) {
      *error = text("the chunk at byte %zu says %" PRIu32 " bytes but the file has %zu after its header", pos,
                    length, size - pos - kChunkHeader);
      return -1;
    }
    const size_t body = pos + kChunkHeader;
    // Other chunk types are stepped over by their length and do not use up a track number.
    if (std::memcmp(data + pos, "MTrk", 4) == 0) {
      ++found;
      if (check_track(data, body, body + length, found, layout, error) != 0) return -1;
    }
    pos = body + length;
  }
  if (found == 0) {
    *error = text("the file has no MTrk track chunk (it ends at byte %zu)", size);
    return -1;
  }
  // Missing tracks are tolerated as long as one was found and the file ends on a chunk boundary.
  if (found < layout->declared_tracks) {
    layout->warnings.push_back(
        text("the header declares %d tracks but the file holds %d", layout->declared_tracks, found));
  }
  return 0;
}

}  // namespace drumrender
