// The lines of a drum tab around its tab lines: what each says, read on its own.
//
// A line over or under a system may count its beats (`1 e + a 2 e + a`) or mark
// its accents (`>` under or over cells); one under it may repeat it (`x4` on its
// own). Any line may set the tempo (`Tempo: 96 bpm`, `q = 140`) or the time
// signature (`6/8`) from there on. Columns are display columns (a UTF-8
// character one, a tab to the next multiple of 8), which is how the lines line up
// on screen. Nothing here keeps state or prints.
//
// Limits: numbers of at most 16 digits; counts 1 to 16. Failure values: false (the
// line is not one of these), or 0 for read_repeat_line.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace drumrender {

// A tempo anywhere in line: `Tempo: 96 bpm`, `96 BPM`, `bpm=100` count the beats of
// the time signature (*note 0); `q = 140` and `♩ = 120` count quarter notes (*note
// 1), `q. = 60` and `♩. = 60` dotted ones (*note 1.5). True and the count a minute
// when there is one.
bool read_tempo(std::string_view line, double* bpm, double* note);

// A time signature anywhere in line: `3/4`, `6/8`, `Time: 7/8` (2 to 32 beats of
// halves to sixteenths). True and the numerator and denominator when there is one.
bool read_time_signature(std::string_view line, int* numerator, int* denominator);

// A count line (`1 e + a 2 e + a`, `1 + 2 +`, `1 trip let`, `1e+a`): true, the
// display column of each count and the counts of its first beat (4, 2, 3 here)
// when line is one.
bool read_count_line(std::string_view line, std::vector<uint32_t>* columns, int* per_beat);

// An accent line: `>`, `^` or `A` marks among blanks (and bar lines). True and the
// display column of each mark; *letters_only when every mark is an `A`.
bool read_accent_line(std::string_view line, std::vector<uint32_t>* columns, bool* letters_only);

// A line of cells without a label (`  |x-x-x-x-|`): a grid line someone forgot to name.
bool reads_as_unlabeled_cells(std::string_view line);

// A repeat on a line of its own (`x4`, `(x4)`, `4x`, `x 4`, `×4`, `Repeat 4x`): its
// count, or 0.
int64_t read_repeat_line(std::string_view line);

// A heading that ends with a repeat (`[Verse] x2`, `Chorus (x4)`, `Intro - 2x`):
// its count, or 0 (also for a repeat alone, or one after no word).
int64_t read_heading_repeat(std::string_view line);

}  // namespace drumrender
