// Renders the hits of a score, on several threads when there is enough work, into
// the same bytes the one-thread path gives.
//
// The reading thread hands every synthesized hit to render_synth_hit and the mixing
// of every sample hit to render_sample_hit, in score order; everything else a hit
// does (a sample's first load and its messages, the information lines, error
// messages) stays on the reading thread, in order. With one thread, or while
// mix_watch replays a window or watches a buffer longer than drumrender's, the hit
// is mixed at once, and so is a sample hit while nothing is pending or in flight (a
// score of sample hits alone never makes a batch). A watched mix of drumrender's
// buffer takes the batches too, sample hits always: their tasks sum the values
// exactly and add them as the watch asks (batch.h, run_task).
// Otherwise the hit joins a pending batch: a synthesized hit together with the noise
// state its draws start from (the process-wide state is moved past its draws at
// once, so each hit keeps its draw index in score order), a sample hit with its
// values, which stay alive and unchanged for the run (records are never freed or
// reloaded before a reset). A hit that reaches no slot of the buffer is dropped at
// once (a sample hit costs nothing then; a synthesized one still moves the noise
// state). A "len" read later goes through render_len: a pending hit reaches
// only slots at or above the largest length set after it, since a sequential run
// would have cleared the slots below. The mix is a sum modulo 2^16, so pending hits
// may be added in any order on any thread.
//
// A batch is handed over when it holds the batch size or could pass kBatchSpanLimit
// stripe spans, as soon as it holds the parallel work while no thread is busy (so
// that rendering starts while the score is still being read), before tables are
// dropped, and at render_finish. Little work stays on the
// reading thread. More is cut into stripe spans (a hit's slots within one stripe
// of kStripeSlots slots), and the spans of a stripe into tasks of similar work, taken
// longest first, so that a pile of hits on a few slots still spreads over the
// threads; a task renders its spans into private scratch and adds them into the
// mix once, under its stripe's lock. A batch handed over while reading goes on is
// rendered by as many workers as its work asks for; the reading thread reads on
// into a second batch and helps with the first when it must wait for it (then every
// worker may join). A table made for a hit is filled by the batch that holds the
// hit: its parts are the batch's first tasks, and no task of hits starts before
// they are all done (on the reading thread, a batch rendered there fills its tables
// first). Before the reading thread touches the mix itself (a "len" clear),
// render_len waits, so a clear never meets a worker on the mix.
//
// The workers and how they take a batch are in pool.h, a batch's layout and tasks
// in batch.h. The reading thread writes the hits with streaming stores, since the
// workers' caches hold the batch's lines. A batch holds at most kBatchHits hits, so
// a score of any length runs in constant memory; its arrays, made for the mix
// capacity of the run (a few hundred KB more for an hour's), take pages only as far
// as they are used.
//
// Environment, read on first use (and again after a reset):
//   DRUMRENDER_THREADS        threads, 1 .. kMaxThreads (larger values are cut to it);
//                             1 is the plain sequential path; default, and for
//                             anything else, the online CPUs this process may run
//                             on (its affinity mask, so taskset is respected).
//   DRUMRENDER_PARALLEL_WORK  pending work (rough nanoseconds of one thread) below which
//                             a batch stays on the reading thread; default kParallelMinWork.
//   DRUMRENDER_BATCH          hits per batch, 1 .. kBatchHits (default kBatchHits).
// The last two let tests reach the threads with small scores.
//
// Nothing here fails: without memory or threads, hits render on the reading thread.
#pragma once

#include <cstdint>

#include "synth/voice_tables.h"

namespace drumrender {

constexpr int kMaxThreads = 64;
constexpr uint32_t kBatchHits = 4096;
constexpr int32_t kStripeSlots = 4096;
constexpr int64_t kParallelMinWork = 1000000;  // about 1 ms: twice what starting threads costs

// Renders (or keeps for later) one synthesized hit of the score; count <= 0 does nothing.
void render_synth_hit(VoiceKind kind, int32_t start, int32_t count, double v);

// Mixes (or keeps for later) values[0 .. count - 1] times volume from slot start on,
// as mix_scaled does; values must stay unchanged until render_finish or a reset.
void render_sample_hit(int32_t start, const int16_t* values, int32_t count, double volume);

// Carries out a "len": sets the output length (cut to 0 .. mix_capacity), waits until
// no thread adds into the mix buffer, clears the slots below the length and notes
// it for the pending hits, which then reach only the slots at or above it.
void render_len(int32_t length);

// Renders every pending hit into the mix buffer.
void render_finish();

// The thread count in force (DRUMRENDER_THREADS or the default).
int render_threads();

// Drops pending hits, tables and the settings read from the environment. Threads
// already started stay, idle.
void render_reset();

}  // namespace drumrender
