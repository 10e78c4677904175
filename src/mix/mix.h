// Mix buffer: the one mono, 16-bit audio buffer every voice adds into, and the
// output length that says how much of it becomes the output file.
//
// Slots are signed 16-bit values at 44,100 per second; sums wrap in two's
// complement (no clipping). The buffer holds mix_capacity slots: kMixSlots (10
// seconds) unless the run asks for another capacity before its score is read
// (set_mix_capacity, up to kMixCapacityMax). Positions outside 0 .. mix_capacity - 1
// are ignored by every operation here, so no caller can reach storage outside the
// buffer. A clear hands the buffer's whole pages back to the kernel (they read as
// zeros again), so a run that mixes nothing never touches them.
//
// The 10-second buffer opens a 2 MiB-aligned region of its own; the rest of the
// region is spare room that the sample loader fills with the samples it reads. A
// run whose first mixing is a sample hit inside the buffer asks the kernel to back
// the region with one huge page, where it has them: one fault then maps the buffer
// and the samples, where page by page they cost hundreds of faults. A run that
// starts with synthesized hits (the huge page would double the memory of one that
// has no others) or with sample hits past the buffer's end (they never touch it)
// keeps small pages. Only speed and memory depend on it.
//
// A larger capacity maps a buffer of its own (small pages, reserved but not
// backed): only the pages hits land on are faulted in, so it costs at most 2 bytes
// per slot that is mixed into, whatever its length. The spare room stays in the
// region. Failure values: set_mix_capacity returns -1 (and changes nothing) for a
// capacity out of range or memory that cannot be had; nothing else here fails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace drumrender {

constexpr int32_t kSampleRate = 44100;
constexpr int32_t kMixSlots = 441000;  // 10 seconds at 44.1 kHz: the region's buffer

// The largest capacity: a WAV file of that many samples still has both sizes
// (2 x L + 36 and 2 x L) inside 32 bits. An hour is 158,760,000 slots.
constexpr int32_t kMixCapacityMax = static_cast<int32_t>((UINT32_MAX - 36U) / 2U);

// The page size the buffer is aligned to (where the system's page is larger or
// smaller, it is simply cleared with zeros).
constexpr size_t kMixPageBytes = 4096;

// The size and alignment of the region the buffer opens: one huge page on x86-64.
constexpr size_t kMixRegionBytes = size_t{2} << 20;
constexpr size_t kMixBufferPageBytes = (sizeof(int16_t) * kMixSlots + kMixPageBytes - 1) / kMixPageBytes * kMixPageBytes;
constexpr size_t kMixSpareBytes = kMixRegionBytes - kMixBufferPageBytes;

// The buffer's pages, then the spare room, zero at start. The slots' last page
// holds nothing else, so clearing the whole buffer may hand all of it back.
struct alignas(kMixRegionBytes) MixRegion {
  int16_t slots[kMixSlots];
  alignas(kMixPageBytes) unsigned char spare[kMixSpareBytes];
};
static_assert(sizeof(MixRegion) == kMixRegionBytes);

extern MixRegion mix_region;

// The mix buffer: mix_capacity slots, zero at start; the region's slots unless a
// larger capacity was set.
extern int16_t* mix_buffer;

// Slots of the mix buffer: kMixSlots at start and after mix_reset.
extern int32_t mix_capacity;

// Gives the run a buffer of `slots` slots (0 .. kMixCapacityMax), all zero, and
// sets the output length to 0; up to kMixSlots the region's buffer serves, beyond
// it a mapping of its own (the one before, if any, is unmapped). Called before the
// score is read, with nothing pending in the render pool and no mix_watch. 0, or -1
// when slots is out of range or the memory cannot be mapped (nothing changes then).
int set_mix_capacity(int64_t slots);

// Faults the region's buffer pages in writable, in one call, once after each clear
// that handed them back: hits add into slots, reading a page before writing it,
// which costs two faults a page when done one by one. Only speed depends on it; the
// dispatcher calls it before a hit. A mapped buffer is left to fault where hits land.
void prepare_mix_pages();

// Asks the kernel to back the region with one huge page, unless small pages were
// faulted into it already or a mapped buffer serves (then nothing changes): called
// before the first load of a sample whose hit reaches the buffer, so that the samples
// and the buffer share it.
void ask_huge_mix_pages();

// Takes bytes of the spare room (from a 16-byte boundary) for a sample; nullptr when
// they do not fit what is left.
void* take_spare(size_t bytes);

// Whether p points into the spare room (memory from take_spare is never freed).
bool in_spare(const void* p);

// Bytes of the spare room taken since the last reset_spare (alignment gaps included).
size_t spare_taken();

// Forgets everything taken from the spare room (with the sample table it held).
void reset_spare();

// Number of slots written to the output file; always within 0 .. mix_capacity.
extern int32_t output_length;

// A tool that explains scores watches the mix through this; nullptr (the default, and
// after reset_process_state()) costs nothing. While it is set, add_to_mix and
// clear_mix (and the render pool's tasks, which sum a stripe's values exactly and
// add them the same way, render/batch.h) keep what the tool needs to find where the
// true sum of a slot leaves 16 bits:
//   - inside the window [wide_lo, wide_hi): the exact sum of the values added (the
//     int32 values before any narrowing) in wide, zeroed by the tool and by
//     clear_mix below the length. The 16-bit slots there are not written while
//     watched: their value is the sum's low 16 bits, which watch_settle writes.
//   - outside it: the 16-bit slot as ever, and in carried one byte a block of
//     kWatchBlockSlots slots, set to 1 when an add into the block carries out of 16
//     bits (the slot's old value plus the value, or a task's sum of values, leaves
//     -32768 .. 32767); a clear that covers a whole block zeroes it. A slot whose
//     true sum since its last clear leaves 16 bits has had such an add, so a block
//     never carried into holds no slot whose sum wraps.
//   - replay: only the wide sums inside the window change (a clear too), and voices
//     render only the slots inside it (watch_clip), so a score read again fills one
//     window cheaply while the mix stays as it is.
constexpr int64_t kWatchBlockSlots = 4096;

struct MixWatch {
  int64_t* wide;
  int64_t wide_lo;
  int64_t wide_hi;
  uint8_t* carried;  // (capacity + kWatchBlockSlots - 1) / kWatchBlockSlots bytes; nullptr: none kept
  bool replay;
};
extern MixWatch* mix_watch;

// add_to_mix under the watch w, for an index inside the buffer (inline, so that the
// voices' loops can add through it without a call a value).
inline void watch_add(MixWatch& w, int64_t index, int32_t value) {
  if (index >= w.wide_lo && index < w.wide_hi) {
    // Unsigned, so that even billions of hits on one slot stay defined.
    int64_t& sum = w.wide[index - w.wide_lo];
    sum = static_cast<int64_t>(static_cast<uint64_t>(sum) + static_cast<uint64_t>(int64_t{value}));
    return;
  }
  if (w.replay) return;
  int16_t& slot = mix_buffer[index];
  const int64_t sum = int64_t{slot} + value;
  slot = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(static_cast<uint16_t>(slot)) +
                                                    static_cast<uint32_t>(value)));
  if (sum != slot && w.carried != nullptr) w.carried[index / kWatchBlockSlots] = 1;
}

// Writes the low 16 bits of the window's sums into their slots of the mix: after a
// watched run (not a replay) the mix then holds what an unwatched one leaves.
void watch_settle(const MixWatch& w);

// Narrows [*lo, *hi) to the watched window during a replay (to nothing when they miss
// it); leaves it as it is otherwise.
inline void watch_clip(int64_t* lo, int64_t* hi) {
  if (mix_watch == nullptr || !mix_watch->replay) return;
  if (*lo < mix_watch->wide_lo) *lo = mix_watch->wide_lo;
  if (*hi > mix_watch->wide_hi) *hi = mix_watch->wide_hi;
  if (*hi < *lo) *hi = *lo;
}

// The descriptor of the file being read (a sample) or written (the output); -1 when none.
extern int current_fd;

// Zeroes slots 0 .. output_length - 1 (with what mix_watch keeps of them; in a replay only its wide sums).
void clear_mix();

// Adds the low 16 bits of value into slot index, wrapping at 16 bits; an index
// outside 0 .. mix_capacity - 1 is ignored. Also does what mix_watch asks when set.
void add_to_mix(int64_t index, int32_t value);

// Sets the output length, cut to 0 .. mix_capacity.
void set_output_length(int32_t length);

// Restores the start-of-process state: the region's buffer (a mapped one is unmapped),
// zero, length 0, no current file, no mix_watch.
void mix_reset();

}  // namespace drumrender
