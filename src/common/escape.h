// Escaping for text shown on a terminal: a file name or a piece of a score quoted in
// a one-line message.
//
// Every byte or character that a terminal would act on instead of showing is written
// as a visible escape, so a name or a score line can neither break a message into
// two lines (a line feed) nor reach the terminal as a command (ESC, a C1 control, a
// bidirectional override that reorders the rest of the line):
//   tab                                    \t
//   other C0 controls (0x00-0x1F) and DEL  \xNN
//   a byte 0x80-0x9F that is not part of valid UTF-8 (a raw C1 control)  \xNN
//   U+0080-U+009F (C1 controls written in UTF-8)                          \uNNNN
//   U+202A-U+202E and U+2066-U+2069 (bidirectional embeddings, overrides
//   and isolates)                                                         \uNNNN
// Everything else passes unchanged: printable ASCII, the rest of valid UTF-8, and
// the other bytes that are not UTF-8 (a terminal shows them as a replacement mark).
// A backslash is not escaped, so the text reads as it always has. Escaping is
// idempotent: escaped text escapes to itself.
//
// Limits: the output is at most four bytes per input byte; escape_to_buffer stops
// where its buffer is full (it allocates nothing, for drumrender's log). Nothing
// here fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace drumrender {

// Appends text to out escaped; stops before the first character that would take it
// past limit bytes of text (a UTF-8 character is never split). Returns the number of
// bytes of text consumed.
size_t escape_text(std::string_view text, size_t limit, std::string* out);

// text escaped whole.
std::string escaped(std::string_view text);

// Writes text escaped into out (out_bytes, at least 1) and a terminating zero; stops
// before the first shown character that does not fit. Returns the bytes written,
// the terminator aside.
size_t escape_to_buffer(std::string_view text, char* out, size_t out_bytes);

}  // namespace drumrender
