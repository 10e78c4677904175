// Command table and dispatch: carries out one score command.
//
// Twelve commands: the eleven drums of the drum table (common/drums.h: four
// synthesized voices, seven recorded samples) and "len". Times in milliseconds
// become sample indices with ms_to_samples; a time whose index cannot fit 32 bits
// refuses the command with a message, and a "len" outside the mix buffer is cut to
// it with a message. A name that matches no row is ignored.
#pragma once

#include <cstdint>

namespace drumrender {

// Converts a time in ms to a sample index: ms x 44.1 (64-bit significand), truncated
// toward zero. Returns 0 and stores the index, or -1 when it is not a number or
// does not fit int32. Works in doubles (an exact two-part product); the reference
// below decides only at the edges.
int ms_to_samples(float ms, int32_t* index);

// The same conversion as a direct 64-bit-significand (long double) product: the
// reference ms_to_samples is tested against.
int ms_to_samples_reference(float ms, int32_t* index);

// Carries out the command `name` with its three numbers (single-precision values
// passed as doubles): start or length in ms, length in ms, volume.
void dispatch_command(const char* name, double first, double second, double third);

// The two halves of dispatch_command, for a reader that finds the row on one
// thread and carries it out on another: the row of the command table whose name
// is exactly `name` (0 .. 11), or -1; then that row's action with the three numbers.
int command_row(const char* name);
void dispatch_row(int row, double first, double second, double third);

// The rows of the command table, in the order names are compared: the synthesized
// drums, "len", then the samples.
constexpr int kCommandRows = 12;

// The name of row `row` (0 .. kCommandRows - 1).
const char* command_name(int row);

}  // namespace drumrender
