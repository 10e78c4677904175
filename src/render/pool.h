// Worker pool: the threads that render batches handed over by the reading thread,
// one job (a batch) at a time.
//
// Workers start (from the reading thread, with small stacks) as the batches need
// them, then wait (detached) for later work; a worker joins the open job as long as
// tasks remain and fewer than the job asks for have joined, and nothing waits for
// one that is not there or for any at exit, so the reading thread can always finish
// a job alone. The reading thread wakes one worker per job and the first one up
// wakes the others (a wake is a system call), and a large batch's tasks are made by
// the first thread that joins it, so the reading thread reads on at once.
//
// Plain pthread objects with static initializers and no destructors; the C++
// runtime's thread classes are not used. A platform that gives no threads leaves
// the pool empty (ensure_workers returns 0) and the caller renders on its own
// thread; nothing here fails otherwise.
#pragma once

#include <cstdint>

#include "render/batch.h"

namespace drumrender {

// Starts workers until there are `wanted` (as many as the platform gives); returns
// how many there are.
int ensure_workers(int wanted);

// Hands out the n hits of batch as the open job, for `taking` workers: its
// task_count tasks (the first fill_tasks of them its table parts) when tasks_made,
// else tasks of about `target` work that the first thread to join makes. Needs a
// worker started and no job open (wait_in_flight closes the last one).
void open_batch_job(Batch& batch, uint32_t n, int64_t target, uint32_t task_count, uint32_t fill_tasks,
                    bool tasks_made, int taking);

// Waits until the open job, if any, is done (a batch wholly added into the mix),
// taking its remaining tasks meanwhile (and making them, if no one has yet) and
// letting up to most_workers workers join it, then closes it.
void wait_in_flight(int most_workers);

// True while workers render a batch handed over earlier; cheap, without the lock.
bool batch_in_flight();

}  // namespace drumrender
