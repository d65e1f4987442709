/*
 * Opens a path as a regular file and moves bytes at explicit offsets. The caller owns the returned
 * descriptor and can hand it to the two transfer loops, which use pread and pwrite and so leave
 * its file position alone. Each loop derives the next address and offset from one count of bytes
 * done.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvane::platform {

int open_regular_file(const char* path, RegularFileMode mode, int* error) {
  auto fail = [error](int code) {
    if (error) *error = code;
    return -1;
  };
  if (!path || !*path) return fail(EINVAL);
  // O_NONBLOCK: opening a pipe without a partner returns at once (or fails)
  // instead of waiting for one.
  int access = O_RDWR;
  if (mode == RegularFileMode::kRead) access = O_RDONLY;
  if (mode == RegularFileMode::kWrite) access |= O_CREAT;
  // O_NOCTTY keeps a terminal from becoming the controlling one before the type check refuses it.
  const int flags = access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd;
  do {
    fd = ::open(path, flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int code = errno;
    ::close(fd);
    return fail(code);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(EINVAL);
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 ||
      (mode == RegularFileMode::kWrite && ::ftruncate(fd, 0) != 0)) {
    const int code = errno;
    ::close(fd);
    return fail(code);
  }
  return fd;
}

ssize_t read_at_most(int fd, unsigned char* bytes, size_t size, off_t at) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // End of file: 256 bytes asked at offset 40 of a 100-byte file return 60.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool write_all_at(int fd, const unsigned char* bytes, size_t size, off_t at) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, bytes + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure, since retrying it could loop for ever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace orvane::platform
