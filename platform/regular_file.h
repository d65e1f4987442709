// Opening a file named by a client only when it is a regular file.
//
// A path from a client may name a pipe, a device or a socket; opening one of
// those can block for ever (a pipe without a writer) or read without end, and
// a background thread stuck there would hold up whoever waits for it. The
// file is therefore opened without blocking and its type checked on the
// opened descriptor itself, so a path swapped between a check and the open
// cannot slip through.
#pragma once

namespace orvane::platform {

enum class RegularFileMode {
  kRead,    // an existing regular file
  kWrite,   // a regular file, created when missing and emptied when present
  kUpdate,  // an existing regular file, read and written in place
};

// A descriptor in blocking mode, or -1 with *error set (errno; EINVAL for a
// path that names something other than a regular file, or a null path).
// error may be null. An existing file is only emptied once it is known to be
// a regular file.
int open_regular_file(const char* path, RegularFileMode mode, int* error);

}  // namespace orvane::platform
