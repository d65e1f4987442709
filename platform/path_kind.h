// What a path names, for callers that must not open just anything a client
// names: opening a device can have effects of its own (a tape rewinds, a
// terminal becomes the controlling one) and a pipe can block.
#pragma once

#include <cstdint>
#include <optional>

namespace orvane::platform {

enum class PathKind {
  kMissing,    // nothing of that name (yet)
  kRegular,    // a regular file
  kDirectory,  // a folder
  kDevice,     // a character or block device
  kPipe,       // a named pipe
  kSocket,     // a Unix-domain socket
  kOther,      // anything else, or a path that cannot be looked at
};

// Follows symbolic links, so a link to a device is a device. A null or empty
// path is kOther. A path that cannot be looked at for a reason other than
// its absence (no permission on a folder on the way, a loop of links) is
// kOther too, with errno in *error when error is not null.
[[nodiscard]] PathKind path_kind(const char* path, int* error = nullptr);

// Which object a path names, following symbolic links: two paths name the
// same file or folder exactly when their identities are equal. Nothing when
// the path cannot be looked at.
struct PathIdentity {
  uint64_t device = 0;
  uint64_t object = 0;
  friend bool operator==(const PathIdentity&, const PathIdentity&) = default;
  friend auto operator<=>(const PathIdentity&, const PathIdentity&) = default;
};
[[nodiscard]] std::optional<PathIdentity> path_identity(const char* path);

}  // namespace orvane::platform
