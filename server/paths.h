// Paths and folders for the definition loaders and the buffer file commands.
//
// Paths arrive in OSC messages as UTF-8 text. On this platform a file-system
// path is that same byte string; the text is still checked to be valid UTF-8
// so that a client cannot smuggle bytes that name no character. "/" is the
// only separator.
#pragma once

#include <sndfile.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The path of a UTF-8 text. Invalid UTF-8 throws std::range_error("bad conversion").
std::filesystem::path Path_FromUtf8(std::string_view utf8);

// Opens a sound file by its UTF-8 path (checked as Path_FromUtf8 does, and
// throwing the same error); returns what sf_open returns.
SNDFILE* Path_Utf8ToWide(const char* utf8Path, int mode, SF_INFO* info);

// The path without its last element and the separators before it; a root (or
// a single element without separator) is returned unchanged.
std::filesystem::path Path_Parent(const std::filesystem::path& path);

// The user's home folder, asked of the platform each time; empty when unknown.
std::filesystem::path Folder_Home();

// Kinds of the folder cache.
enum FolderKind : int { kFolderKind_Home = 2 };
// A cached folder of that kind (computed once per process); empty when
// unknown or the kind is not one the system knows.
std::filesystem::path Folder_Get(int kind);
// The editor name that "hxide_" folders are compared against ("none").
const std::string& Folder_EditorName();

// A path whose first element is "~" becomes the home folder followed by the
// rest of the text after the "~". Any other path, and every path while the
// home folder is unknown, is returned unchanged.
std::filesystem::path Path_ExpandTilde(const std::filesystem::path& path);

// True for folders that hold files of other platforms: "linux", "osx" and
// "iphone", compared exactly.
bool Folder_IsOtherPlatform(std::string_view folderName);

// A search over the entries that match a pattern.
struct GlobState {
  std::vector<std::filesystem::path> mMatches;  // folders end in "/"
  size_t mNext;
};
// Starts a search: "dir/." searches "dir" itself, a leading "~" is expanded.
// None when nothing matches or the folder does not exist. Throws
// std::range_error("bad conversion") for invalid UTF-8.
GlobState* Glob_Open(const char* utf8Pattern);
// The next match ("." and ".." never), a folder with a trailing "/"; an empty
// path when there is none.
std::filesystem::path Glob_Next(GlobState* state);
void Glob_Close(GlobState* state);

// Splits a list of paths at a separator character.
inline constexpr size_t kPathListItemBytes = 256;
struct PathList {
  const char* mText;  // none once exhausted
  const char* mPos;
  const char* mEnd;
  char mSeparator;
  char mItem[kPathListItemBytes];  // the last item, cut to 255 characters
};
// A missing or empty text gives an exhausted list.
void PathList_Init(PathList* list, const char* text, char separator);
bool PathList_AtEnd(const PathList* list);
// The next item (empty between two separators in a row); none when exhausted.
const char* PathList_Next(PathList* list);

}  // namespace orvane
