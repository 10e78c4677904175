// Score picture: draws a checked score as an SVG image: one lane a drum, each hit a
// bar from its start to its end (a sample: its whole length), erased and unheard
// hits (and what rings on past the output length) faded, silent ones hollow, the spans where the mix wraps in red, the output
// length and the end of the 10 s buffer marked, and a time axis in seconds.
//
// Bars and beats: when nine in ten hit starts lie on the 16th-note grid of 120 BPM
// (125 ms), bar lines every 2 s and beat ticks every 500 ms are drawn as well;
// otherwise the axis shows seconds only. Plain SVG 1.1 (rect, line, text), which
// browsers and rsvg-convert both draw.
#pragma once

#include <string>

#include "check/check.h"

namespace drumrender {

// The SVG document for result; title is shown at the top (the score's name).
std::string score_svg(const CheckResult& result, const std::string& title);

// Writes score_svg to path; 0, or -1 with errno set.
int write_score_svg(const char* path, const CheckResult& result, const std::string& title);

}  // namespace drumrender
