/*
 * Classifies a path, or gives its device and inode numbers, from one stat call that follows links
 * and opens nothing.
 */
#include "platform/path_kind.h"

#include <sys/stat.h>

#include <cerrno>

namespace orvane::platform {

PathKind path_kind(const char* path, int* error) {
  if (error) *error = 0;
  if (!path || !*path) return PathKind::kOther;
  struct stat st {};
  if (::stat(path, &st) != 0) {
    // ENOTDIR means a parent in the path is not a folder, so nothing can exist there; both codes
    // count as absence and leave *error at 0.
    if (errno == ENOENT || errno == ENOTDIR) return PathKind::kMissing;
    if (error) *error = errno;
    return PathKind::kOther;
  }
  if (S_ISREG(st.st_mode)) return PathKind::kRegular;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return PathKind::kDevice;
  if (S_ISFIFO(st.st_mode)) return PathKind::kPipe;
  if (S_ISSOCK(st.st_mode)) return PathKind::kSocket;
  return PathKind::kOther;
}

std::optional<PathIdentity> path_identity(const char* path) {
  struct stat st {};
  if (!path || ::stat(path, &st) != 0) return std::nullopt;
  return PathIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace orvane::platform
