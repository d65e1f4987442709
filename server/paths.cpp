/*
 * Turns client UTF-8 text into file-system paths, finds and caches the home folder, walks glob
 * matches and splits path lists. Text for sound files and searches passes through Path_FromUtf8
 * first, so a malformed string throws before the disk is touched. Tilde expansion and searches
 * share one process-wide cache of the home folder. A search is opened, stepped and closed through
 * a heap-allocated state that the caller owns, while a path list lives in the caller's struct and
 * must be initialised before it is read.
 */
#include "server/paths.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/file_glob.h"
#include "platform/home_folder.h"

namespace orvane {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    uint32_t cp;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
      // min is the smallest code point that needs this many bytes; the check after the loop uses
      // it to refuse overlong forms.
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // The lead byte counts too, so extra + 1 bytes must remain: E2 82 at the end has 2 left with
    // extra = 2 and is refused before p[2] is read.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // C0 80 decodes to 0, below its min of 0x80, and fails here; C3 A9 decodes to 0xE9 and passes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

struct FolderCache {
  std::once_flag homeOnce;
  std::filesystem::path home;
  const std::string editorName = "none";
};

FolderCache& folderCache() {
  static FolderCache cache;
  return cache;
}

// "~" and "~/x" qualify, "~bob/x" does not: only the caller's own home folder is expanded.
bool startsWithTildeElement(const std::string& s) {
  return !s.empty() && s[0] == '~' && (s.size() == 1 || s[1] == '/');
}

}  // namespace

std::filesystem::path Path_FromUtf8(std::string_view utf8) {
  if (!isValidUtf8(utf8)) throw std::range_error("bad conversion");
  return std::filesystem::path(std::string(utf8));
}

// The check runs before sf_open, so a throw leaves no open handle. The caller closes a returned
// handle with sf_close.
SNDFILE* Path_Utf8ToWide(const char* utf8Path, int mode, SF_INFO* info) {
  const std::filesystem::path path = Path_FromUtf8(utf8Path ? utf8Path : "");
  return sf_open(path.c_str(), mode, info);
}

// Works on the text alone, without asking the disk: "a//b" has its last separator at 2, the loop
// steps back to 1, and the result is "a".
std::filesystem::path Path_Parent(const std::filesystem::path& path) {
  const std::string& s = path.native();
  const size_t lastSep = s.find_last_of('/');
  if (lastSep == std::string::npos) return path;  // one element: nothing above it
  size_t end = lastSep;
  while (end > 0 && s[end - 1] == '/') --end;
  if (end == 0) return std::filesystem::path("/");  // the root, or an element right below it
  return std::filesystem::path(s.substr(0, end));
}

std::filesystem::path Folder_Home() { return std::filesystem::path(platform::homeFolder()); }

std::filesystem::path Folder_Get(int kind) {
  if (kind != kFolderKind_Home) return {};
  FolderCache& cache = folderCache();
  // Threads that arrive during the first lookup wait for it. An empty result is kept as well, so a
  // home folder that becomes known later is not picked up.
  std::call_once(cache.homeOnce, [&cache] { cache.home = Folder_Home(); });
  return cache.home;
}

const std::string& Folder_EditorName() { return folderCache().editorName; }

std::filesystem::path Path_ExpandTilde(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (!startsWithTildeElement(s)) return path;
  const std::filesystem::path home = Folder_Get(kFolderKind_Home);
  // Without a home folder "~/x" would turn into "/x", a different place:
  // leave the path alone instead.
  if (home.empty()) return path;
  // Dropping only the "~" keeps the separator: with home "/home/u", "~/x" becomes "/home/u/x".
  return std::filesystem::path(home.native() + s.substr(1));
}

bool Folder_IsOtherPlatform(std::string_view folderName) {
  return folderName == "linux" || folderName == "osx" || folderName == "iphone";
}

GlobState* Glob_Open(const char* utf8Pattern) {
  std::string pattern = Path_FromUtf8(utf8Pattern ? utf8Pattern : "").native();

  // "folder/." searches the folder itself.
  const size_t lastSep = pattern.find_last_of('/');
  if (lastSep != std::string::npos && pattern.compare(lastSep + 1, std::string::npos, ".") == 0)
    pattern = Path_Parent(pattern).native();

  if (startsWithTildeElement(pattern)) {
    const std::filesystem::path home = Folder_Get(kFolderKind_Home);
    // The home folder's own characters must not act as wildcards.
    if (!home.empty()) pattern = platform::globEscape(home.native()) + pattern.substr(1);
  }

  std::vector<platform::GlobMatch> found;
  // Returning before the state is allocated leaves nothing to free.
  if (!platform::globFiles(pattern, found)) return nullptr;

  auto* state = new GlobState{};
  state->mNext = 0;
  state->mMatches.reserve(found.size());
  for (platform::GlobMatch& m : found) {
    const std::filesystem::path p(m.path);
    const std::string name = p.filename().native();
    // Skipping these can leave a state with no matches, so a non-null state does not promise that
    // Glob_Next finds anything.
    if (name == "." || name == "..") continue;
    std::string text = std::move(m.path);
    if (m.isDirectory && (text.empty() || text.back() != '/')) text.push_back('/');
    state->mMatches.emplace_back(std::move(text));
  }
  return state;
}

std::filesystem::path Glob_Next(GlobState* state) {
  if (!state || state->mNext >= state->mMatches.size()) return {};
  return state->mMatches[state->mNext++];
}

void Glob_Close(GlobState* state) { delete state; }

// The list points into text without copying it, so text must outlive the list.
void PathList_Init(PathList* list, const char* text, char separator) {
  list->mSeparator = separator;
  list->mItem[0] = '\0';
  if (!text || !*text) {
    list->mText = list->mPos = list->mEnd = nullptr;
    return;
  }
  list->mText = list->mPos = text;
  list->mEnd = text + std::strlen(text);
}

bool PathList_AtEnd(const PathList* list) { return list->mText == nullptr; }

// The returned pointer is the list's own mItem, overwritten by the next call. With ':' as
// separator, "a:" yields "a", then an empty item, then none.
const char* PathList_Next(PathList* list) {
  if (PathList_AtEnd(list)) return nullptr;
  const char* start = list->mPos;
  const char* sep =
      static_cast<const char*>(std::memchr(start, list->mSeparator, static_cast<size_t>(list->mEnd - start)));
  const char* itemEnd = sep ? sep : list->mEnd;
  size_t length = static_cast<size_t>(itemEnd - start);
  // Only the copy is shortened: a 300-byte item yields its first 255 bytes, and the next item
  // still starts after the separator.
  if (length > kPathListItemBytes - 1) length = kPathListItemBytes - 1;
  std::memcpy(list->mItem, start, length);
  list->mItem[length] = '\0';
  if (sep) {
    list->mPos = sep + 1;
  } else {
    list->mText = list->mPos = list->mEnd = nullptr;
  }
  return list->mItem;
}

}  // namespace orvane
