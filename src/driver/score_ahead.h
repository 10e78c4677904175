// Reading ahead: a second thread that reads and scans the score's lines while the
// reading thread carries them out, and the ring of blocks between the two.
//
// With an observer set (score.h), the scanner hands over every piece instead, its
// event and its text (AheadPieceBlock): the reading thread shows each piece to the
// observer before carrying it out, as the reader without a second thread does.
//
// The scanner hands over, in score order, what each line asks for: a command row
// with its three numbers, or how the score ended. It stages the lines on its own
// side and copies a block's worth (kAheadBlockLines) at once into a free block of
// the ring (kAheadBlocks of them); the reading thread takes the blocks in order and
// gives each back when it has carried it out. One scanner and one reader only;
// memory is the fixed ring, whatever the score's length. A side that finds nothing
// to do spins a while and then sleeps until the other wakes it. Failure value:
// ahead_start returns false when no thread can be had (then nothing changed).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/score.h"

namespace drumrender {

// What a handed-over line asks of the reading thread.
enum class AheadKind : uint8_t { kCommand, kNoSpace, kReadError, kEnd };

// One line for the reading thread: the command row its name matched (lines that
// match none do nothing and are not handed over) and its three numbers.
struct AheadLine {
  float numbers[3];
  int8_t row;
  AheadKind kind;
};

constexpr uint32_t kAheadBlockLines = 512;
constexpr uint32_t kAheadBlocks = 4;

// Blocks sit on cache lines of their own: the scanner copies into one block while
// the reading thread reads another.
struct alignas(64) AheadBlock {
  uint32_t count;
  AheadLine lines[kAheadBlockLines];
};

// Set while the scanner runs, on its side: the reader's lines go to the ring
// instead of being carried out. Set before the thread starts, cleared after it ends.
extern bool g_ahead_scanning;

// The lines scanned and not yet handed over, on the scanner's side only. A line is
// written here, where it stays in the scanner's cache; see ahead_publish.
extern AheadLine g_ahead_staged[kAheadBlockLines];
extern uint32_t g_ahead_staged_count;

// Empties the ring, sets g_ahead_scanning and starts `scan` on a thread of its own,
// which hands over its last lines when scan returns; false when no thread can be had.
bool ahead_start(void (*scan)(), pthread_t* thread);

// Waits for the scanner started by ahead_start to end and clears g_ahead_scanning.
void ahead_join(pthread_t thread);

// Scanner: hands the staged lines over (nothing when there are none): waits for a
// free block, copies them into it at once and publishes it. Handing over pieces, it
// publishes the block being filled.
void ahead_publish();

// Scanner: the slot of the next staged line, to be filled in place; it counts only
// once ahead_stage_taken is called.
inline AheadLine& ahead_staged_slot() { return g_ahead_staged[g_ahead_staged_count]; }

// Scanner: counts the filled staged slot; a full block is handed over at once.
inline void ahead_stage_taken() {
  if (++g_ahead_staged_count == kAheadBlockLines) ahead_publish();
}

// Scanner: stages one line.
inline void ahead_push(const AheadLine& line) {
  ahead_staged_slot() = line;
  ahead_stage_taken();
}

// Reading thread: waits for the next block handed over; it stays as it is until
// ahead_release.
const AheadBlock& ahead_take();

// One piece for the reading thread while an observer is set, packed (a piece is
// handed over for every line, so its size is most of the handing over's cost):
// kCommand is a piece of the score, the rest of its event in `bits`; kReadError
// and kEnd end the score. Its text follows the texts of the pieces before it in
// the block, with a zero byte, after its column and cr_column when `bits` says
// they are not 1 and 0.
struct AheadPiece {
  int64_t line;
  float numbers[3];
  uint16_t length;
  uint16_t space_pos;
  uint16_t scan_end;
  uint16_t bits;
  int8_t row;
  AheadKind kind;
};
static_assert(sizeof(AheadPiece) == 32);
static_assert(kLineChars <= UINT16_MAX);

constexpr uint32_t kAheadBlockPieces = 256;
constexpr uint32_t kAheadPieceBlocks = 16;
constexpr size_t kAheadTextBytes = size_t{24} << 10;  // at least one piece (kLineBytes), its place and its zero
static_assert(kAheadTextBytes >= kLineBytes + 2 * sizeof(int64_t));

struct alignas(64) AheadPieceBlock {
  uint32_t count;
  uint32_t text_used;
  AheadPiece pieces[kAheadBlockPieces];
  char text[kAheadTextBytes];
};

// Set with g_ahead_scanning when the scanner hands over pieces (ahead_start_pieces).
extern bool g_ahead_pieces;

// ahead_start for a scanner that hands over pieces (ahead_push_piece); the reading
// thread takes them with ahead_take_pieces and gives each block back with ahead_release.
bool ahead_start_pieces(void (*scan)(), pthread_t* thread);

// The bits of a packed piece.
constexpr uint16_t kAheadPieceCut = 1;
constexpr uint16_t kAheadPieceCtrlZ = 2;
constexpr uint16_t kAheadPiecePlaced = 4;   // its column and cr_column precede its text
constexpr int kAheadPieceOutcomeShift = 3;  // 2 bits
constexpr int kAheadPieceNumbersShift = 5;  // 2 bits
constexpr size_t kAheadPlaceBytes = 2 * sizeof(int64_t);

// The pieces scanned and not yet handed over, on the scanner's side only.
extern AheadPieceBlock g_piece_staged;

// Scanner: stages a packed piece of kind kCommand with its text (length
// characters; the zero byte after them is written in the block), at the column and
// cr_column given (placed in the text when they are not 1 and 0). Inline, its fields
// stored one by one into the block: the in-place reader packs its lines straight in,
// and a piece built whole and then copied would be read back before its own stores
// reach the cache.
inline void ahead_stage_piece(int64_t line, const float numbers[3], size_t length, size_t space_pos, size_t scan_end,
                              int row, uint16_t bits, const char* text, int64_t column, int64_t cr_column) {
  const bool placed = column != 1 || cr_column != 0;
  const size_t bytes = (placed ? kAheadPlaceBytes : 0) + length + 1;
  AheadPieceBlock& block = g_piece_staged;
  if (block.count == kAheadBlockPieces || block.text_used + bytes > kAheadTextBytes) ahead_publish();
  AheadPiece& p = block.pieces[block.count++];
  p.line = line;
  p.numbers[0] = numbers[0];
  p.numbers[1] = numbers[1];
  p.numbers[2] = numbers[2];
  p.length = static_cast<uint16_t>(length);
  p.space_pos = static_cast<uint16_t>(space_pos);
  p.scan_end = static_cast<uint16_t>(scan_end);
  p.bits = placed ? static_cast<uint16_t>(bits | kAheadPiecePlaced) : bits;
  p.row = static_cast<int8_t>(row);
  p.kind = AheadKind::kCommand;
  char* at = block.text + block.text_used;
  if (placed) {
    std::memcpy(at, &column, sizeof(int64_t));
    std::memcpy(at + sizeof(int64_t), &cr_column, sizeof(int64_t));
    at += kAheadPlaceBytes;
  }
  std::memcpy(at, text, length);
  at[length] = '\0';
  block.text_used += static_cast<uint32_t>(bytes);
}

// The bits of a piece that say its outcome, how many numbers it read and whether it
// is cut or a Ctrl-Z ends the input after it.
constexpr uint16_t ahead_piece_bits(LineOutcome outcome, int numbers_read, bool cut, bool ctrl_z) {
  return static_cast<uint16_t>((static_cast<unsigned>(cut) * kAheadPieceCut) |
                               (static_cast<unsigned>(ctrl_z) * kAheadPieceCtrlZ) |
                               (static_cast<unsigned>(outcome) << kAheadPieceOutcomeShift) |
                               (static_cast<unsigned>(numbers_read) << kAheadPieceNumbersShift));
}

// Scanner: hands one piece over as the observer is to see it (kCommand), or the end
// of the score (kReadError, kEnd: event is not read). Waits for a free block when the
// one being filled is full.
void ahead_push_piece(const ScoreLineEvent& event, AheadKind kind);

// Reading thread: waits for the next block of pieces handed over.
const AheadPieceBlock& ahead_take_pieces();

// Reading thread: the event of piece `index` of block, which must be taken in order
// from 0 with *text_at 0 at first (the offset of the piece's text, moved past it).
void ahead_piece_event(const AheadPieceBlock& block, uint32_t index, size_t* text_at, ScoreLineEvent* event);

// Reading thread: gives the block of the last ahead_take back to the scanner.
void ahead_release();

}  // namespace drumrender
