// Score picture: draws a checked score as an SVG image. One lane a drum (and one for
// the lines that make no hit: skipped lines and unknown names); each hit a tick at
// its start, as opaque as it is loud, with a thin line beside it for its length, so
// close hits stay apart; erased and unheard hits (and what rings on past the output
// length) faded and dashed, silent ones hollow; the spans where the mix wraps in
// red; the output length and the end of the buffer marked; a time axis in seconds
// that ends at the output's end or the last hit, whichever is later. A lane whose
// hits the checker merged (check.h: more than kLaneHitCap) shows one mark per pixel
// column with its count and loudest volume, so the picture stays small (a few MB at
// most) and every SVG renderer draws it.
//
// Bars and beats: at the tempo given (bpm > 0), four beats a bar; otherwise, when
// nine in ten hit starts lie on the 16th-note grid of 120 BPM (125 ms), at 120 BPM;
// else the axis shows seconds only. Plain SVG 1.1 (rect, line, text), always
// well-formed UTF-8: text that is not valid UTF-8 or not allowed in XML is written
// as \xNN escapes. Drawing never fails; writing the file fails with -1 and errno,
// the old picture left whole.
#pragma once

#include <string>

#include "check/check.h"

namespace drumrender {

// The SVG document for result; title (the score's file name) is shown at the top.
// Beats are drawn at bpm quarter notes a minute (0: none, unless the hits lie on a
// 120 BPM grid), a bar every bar_quarters of them (a 6/8 bar is 3).
std::string score_svg(const CheckResult& result, const std::string& title, double bpm = 0, double bar_quarters = 4);

// Text made safe for an XML document (markup escaped, invalid UTF-8 and control
// bytes as \xNN).
std::string xml_text(const std::string& text);

// Writes svg to path as drumrender writes its output file (mix/wav_writer.h): a new
// file beside it (unnamed where the filesystem allows, so a killed run leaves
// nothing), renamed over the path when complete and given the replaced file's
// permission bits; a path that is not a regular file, such as /dev/stdout, is written
// in place, and a file this user may not write is not replaced. 0, or -1 with errno
// set (then an old file is left as it was).
int write_svg_file(const char* path, const std::string& svg);

}  // namespace drumrender
