// Opening a file named by a client only when it is a regular file.
//
// A path from a client may name a pipe, a device or a socket; opening one of
// those can block for ever (a pipe without a writer) or read without end, and
// a background thread stuck there would hold up whoever waits for it. The
// file is therefore opened without blocking and its type checked on the
// opened descriptor itself, so a path swapped between a check and the open
// cannot slip through.
#pragma once

#include <sys/types.h>

#include <cstddef>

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

// Reads from offset `at` until `size` bytes or the file's end, going on after
// interruptions and short reads: the bytes read, or -1 on an error.
ssize_t read_at_most(int fd, unsigned char* bytes, size_t size, off_t at);
// Writes all `size` bytes at offset `at`, going on after interruptions and
// short writes: false when the file took fewer (an error or a full disk).
[[nodiscard]] bool write_all_at(int fd, const unsigned char* bytes, size_t size, off_t at);

}  // namespace orvane::platform
