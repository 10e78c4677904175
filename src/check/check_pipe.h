// Check pipe: hands the pieces the engine's reader reads, in order, from the reading
// thread to a thread of the checker's own, so that what a line's text and command
// say is examined while the engine reads and carries out the lines after it.
//
// The reading thread copies each piece (its event and its text) together with what
// the engine held once the piece before it was carried out (its facts) into a chunk;
// a full chunk goes to the examining thread, which hands each piece to the handler
// in score order. At most kPipeChunks chunks of kPipeChunkBytes exist, so memory is
// fixed whatever the score's length. One writer and one reader. Out of memory on the
// examining thread stops the examining (the rest is passed over) and is reported by
// pipe_finish. Failure value: pipe_start returns false when memory or a thread
// cannot be had, or the address space is limited (a thread's allocations reserve
// much of it); nothing is running then, and the caller examines on its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/score.h"
#include "samples/sample_table.h"

namespace drumrender {

constexpr size_t kPipeChunkBytes = size_t{256} << 10;
constexpr int kPipeChunks = 4;

// What the engine holds once a piece has been carried out, as the examining of the
// piece needs it: the output length, and the record of the sample its command plays
// (nullptr for any other piece, or while the sample is not loaded).
struct PieceFacts {
  int32_t output_length = 0;
  const SampleRecord* record = nullptr;
};

// Examines one piece, after the facts of the piece before it; event is nullptr for
// the facts of the last piece, once the score has ended.
using PieceHandler = void (*)(void* context, const PieceFacts& facts, const ScoreLineEvent* event);

// Starts the examining thread; true when it runs.
bool pipe_start(PieceHandler handler, void* context);

// Reading thread: copies the piece and the facts before it into the pipe (waiting
// for room when the examining thread is behind).
void pipe_push(const PieceFacts& facts, const ScoreLineEvent& event);

// Reading thread: hands the last facts over, waits until every piece is examined and
// ends the thread; false when the examining thread ran out of memory.
bool pipe_finish(const PieceFacts& facts);

}  // namespace drumrender
