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
// score is read, with nothing pending in the render pool and no mix_wide. 0, or -1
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

// A tool that explains scores points this at mix_capacity int64 values (zeroed) to watch the mix:
// add_to_mix then also adds the same int32 `value` it was given (before any narrowing) into
// mix_wide[index], without wrapping, and clear_mix zeroes the same slots of it. While it is set,
// every hit is rendered on the reading thread straight through add_to_mix (no batches, no threads).
// nullptr (the default, and after reset_process_state()) costs nothing.
extern int64_t* mix_wide;

// The descriptor of the file being read (a sample) or written (the output); -1 when none.
extern int current_fd;

// Zeroes slots 0 .. output_length - 1 (and those of mix_wide when set).
void clear_mix();

// Adds the low 16 bits of value into slot index, wrapping at 16 bits; an index
// outside 0 .. mix_capacity - 1 is ignored. Also adds value into mix_wide when set.
void add_to_mix(int64_t index, int32_t value);

// Sets the output length, cut to 0 .. mix_capacity.
void set_output_length(int32_t length);

// Restores the start-of-process state: the region's buffer (a mapped one is unmapped),
// zero, length 0, no current file, no mix_wide.
void mix_reset();

}  // namespace drumrender
