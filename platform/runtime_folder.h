// The user's runtime folder: where per-user sockets and locks belong.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::platform {

struct RuntimeFolder {
  std::string path;   // without a trailing '/'; empty when there is none
  std::string error;  // why there is none
};

// $XDG_RUNTIME_DIR when it names a safe folder, else "/tmp/orvane-<uid>",
// created with mode 0700 when missing. A safe folder is a real folder (not a
// symbolic link) owned by the current user that nobody else may enter or
// change (no group or other permissions): another user must not be able to
// swap or plant files in it. An unsafe fallback is refused, not repaired.
RuntimeFolder userRuntimeFolder();

// The same choice from given inputs: the value of $XDG_RUNTIME_DIR (null when
// unset), the folder that holds the fallback, and the user id.
RuntimeFolder userRuntimeFolderFrom(const char* xdgRuntimeDir, const std::string& fallbackBase, uint32_t uid);

}  // namespace orvane::platform
