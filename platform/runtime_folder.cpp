/*
 * Tries the environment's value first and the per-user fallback second, putting both through the
 * same lstat check. An unusable first choice is passed over silently. Only a failure of the
 * fallback reaches the caller, as an error beside an empty path.
 */
#include "platform/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvane::platform {
namespace {

// Empty when path is a safe folder for uid, else the reason.
std::string unsafeBecause(const std::string& path, uint32_t uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != uid) return "owned by another user";
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return "open to other users";
  return {};
}

// lstat follows a symbolic link whose path ends in a slash, so the slashes must go before the
// check; a lone "/" stays.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

RuntimeFolder userRuntimeFolderFrom(const char* xdgRuntimeDir, const std::string& fallbackBase, uint32_t uid) {
  if (xdgRuntimeDir && xdgRuntimeDir[0] == '/') {
    const std::string xdg = withoutTrailingSlashes(xdgRuntimeDir);
    if (unsafeBecause(xdg, uid).empty()) return {xdg, {}};
  }
  const std::string fallback = withoutTrailingSlashes(fallbackBase) + "/orvane-" + std::to_string(uid);
  // EEXIST goes on to the check below, since anyone may have made that folder.
  if (::mkdir(fallback.c_str(), S_IRWXU) != 0 && errno != EEXIST) return {{}, fallback + ": " + std::strerror(errno)};
  if (const std::string why = unsafeBecause(fallback, uid); !why.empty()) return {{}, fallback + ": " + why};
  return {fallback, {}};
}

RuntimeFolder userRuntimeFolder() {
  return userRuntimeFolderFrom(std::getenv("XDG_RUNTIME_DIR"), "/tmp", static_cast<uint32_t>(::geteuid()));
}

}  // namespace orvane::platform
