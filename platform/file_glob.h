// Matching a file-name pattern ("*", "?", "[...]") against the file system.
#pragma once

#include <string>
#include <vector>

namespace orvane::platform {

struct GlobMatch {
  std::string path;  // as the pattern spelled it, with the matched names
  bool isDirectory;  // the entry is a folder (a link to a folder counts)
};

// All entries matching the pattern, in sorted order. Wildcards may stand in
// any element; a pattern without wildcards matches the entry it names, if it
// exists. Names starting with "." are matched only by a pattern element that
// starts with "." itself. False (and no matches) when nothing matches or the
// search fails.
bool globFiles(const std::string& pattern, std::vector<GlobMatch>& matches);

// The text with every wildcard character escaped, so that it matches itself.
std::string globEscape(const std::string& text);

}  // namespace orvane::platform
