// Score lengths: the largest output length a score's "len" lines set, learnt before
// the score is rendered, so that a renderer can size the mix buffer to it.
//
// The score is read as read_score_from reads it (score_input's pieces and plain
// lines, score_number's numbers, the command table's names): the same lines count,
// and the same bytes end it (the end, a Ctrl-Z, a line without a space, a read
// error). Nothing is carried out or printed, no observer is called and no thread is
// started; the reader's buffers are reused, so memory stays constant whatever the
// score. drumrender never calls it. Failure values: the status says how the score
// ended, kScoreReadError when it could not be read (the length then covers the lines
// before).
#pragma once

#include <cstdint>

namespace drumrender {

// Reads fd from where it stands to the score's end; returns the largest length, in
// samples, that a "len" line sets (ms_to_samples of its first number, 0 for a
// negative one, none when it does not convert and the dispatcher refuses it), not
// cut to any buffer; 0 when no "len" sets one. *status, when given, gets how the
// score ended: kScoreEnd, kScoreNoSpace or kScoreReadError (driver/score.h).
int64_t score_largest_len(int fd, int* status);

}  // namespace drumrender
