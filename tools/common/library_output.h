// The project's libraries write their diagnostics to standard output (the
// engine's debug log, the bus's own lines), as they do on the device. A
// program whose standard output carries results (JSON lines, received
// messages) sends those diagnostics to standard error instead, so that the
// results stay parseable; colour codes are kept only when that stream is a
// terminal.
#ifndef TOOLS_COMMON_LIBRARY_OUTPUT_H
#define TOOLS_COMMON_LIBRARY_OUTPUT_H

#include <stdio.h>

namespace tools {

// Points the process's `stdout` stream at standard error, with the colour
// filter, and returns the stream that still writes to the real standard
// output: the program writes its results there. Call it before anything is
// written; later calls return the same stream.
FILE *divert_library_output();

// Removes ANSI escape sequences ("\e[43;37m") from a text that may arrive in
// pieces: `state` carries a sequence cut between two calls (start it at 0).
// Returns the length of the kept text, written to out (room for len bytes).
size_t strip_colour_codes(const char *in, size_t len, char *out, int *state);

}  // namespace tools

#endif  // TOOLS_COMMON_LIBRARY_OUTPUT_H
