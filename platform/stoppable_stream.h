#pragma once
// Streams for scripts whose reads and writes may wait without end (a pipe, a
// FIFO, a terminal, a device): each wait is taken in slices, asking a stop
// condition between them, so a stop ends the read or write (it fails with
// EINTR) instead of waiting for data that may never come. A regular file
// (or a directory) is opened as an ordinary stream: its reads end.

#include <cstdio>
#include <functional>

namespace bx::platform {

// Opens path with a C stdio mode ("r", "w+", "ab", ...). A FIFO waits for
// its other end with the stop in mind, as its reads and writes do. Null with
// errno set when it cannot be opened (EINTR: stopped meanwhile).
FILE* open_stoppable_file(const char* path, const char* mode, std::function<bool()> stopped);
// A stream over descriptor fd (taken over, made non-blocking, closed with the
// stream) for mode "r" or "w". When stopped holds, a read or write that waits fails; when
// group > 0, that process group is killed first (a command's output pipe).
FILE* stoppable_stream(int fd, const char* mode, std::function<bool()> stopped, int group);
// The process's standard input as such a stream, when it is not a regular
// file (a terminal, a pipe); null when it is one, or is closed.
FILE* stoppable_standard_input(std::function<bool()> stopped);
// Standard output or error (fd 1 or 2) as such a stream for writing, when it
// is not a regular file; null when it is one, or is closed. The process's own
// descriptor is left as it was (blocking).
FILE* stoppable_standard_output(int fd, std::function<bool()> stopped);

}  // namespace bx::platform
