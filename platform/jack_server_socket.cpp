/*
 * Matches directory entries by name and file type without connecting, so kPresent says only that
 * the socket file exists.
 */
#include "platform/jack_server_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace orvane::platform {

std::string jackServerName() {
  const char* name = std::getenv("JACK_DEFAULT_SERVER");
  return name && *name ? name : "default";
}

JackServerSocket findJackServerSocket(const std::string& folder, const std::string& serverName) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return JackServerSocket::kUnknown;
  const std::string prefix = "jack_" + serverName + "_";
  constexpr std::string_view kRequestSuffix = "_0";
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    // The length test demands at least one user character and keeps the substr length below from
    // wrapping: for "default", prefix and suffix take 15 characters, and "jack_default_1000_0" has
    // 19.
    if (name.size() <= prefix.size() + kRequestSuffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(kRequestSuffix))
      continue;
    // "jack_<name>_<user>_0": what lies between is the user, digits only,
    // so that a server named "<name>_x" is not taken for this one.
    const std::string_view user = name.substr(prefix.size(), name.size() - prefix.size() - kRequestSuffix.size());
    if (user.find_first_not_of("0123456789") != std::string_view::npos) continue;
    struct stat st {};
    // Links are not followed, and an entry removed since readdir fails here and is passed over.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
      return JackServerSocket::kPresent;
  }
  return JackServerSocket::kAbsent;
}

}  // namespace orvane::platform
