#include "platform/file_glob.h"

#include <glob.h>
#include <sys/stat.h>

namespace orvane::platform {

bool globFiles(const std::string& pattern, std::vector<GlobMatch>& matches) {
  matches.clear();
  glob_t found{};
  // No GLOB_TILDE: "~" is the caller's to expand. GLOB_NOESCAPE stays off so
  // that escaped parts (globEscape) match literally.
  const int rc = glob(pattern.c_str(), 0, nullptr, &found);
  if (rc == 0) {
    matches.reserve(found.gl_pathc);
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      struct stat st {};
      const bool isDir = stat(found.gl_pathv[i], &st) == 0 && S_ISDIR(st.st_mode);
      matches.push_back({found.gl_pathv[i], isDir});
    }
  }
  globfree(&found);
  return !matches.empty();
}

std::string globEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace orvane::platform
