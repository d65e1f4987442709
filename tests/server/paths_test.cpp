/*
 * Checks path and folder helpers against literal expectations: tilde expansion, parent, UTF-8
 * conversion, globbing, separator lists, platform folder names and opening sound files by path.
 * The pure string cases run from tables, while the glob and sound file tests first build what they
 * need in a TempFolder and compare full paths under it. Bad UTF-8 is expected to throw
 * std::range_error, whereas a pattern without matches or a missing sound file gives null.
 */
#include "server/paths.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/temp_folder.h"
#include "platform/file_glob.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

using orvane::test::TempFolder;

// The temporary stream closes at the end of the statement, so the file is complete before the test
// goes on. It creates no folders: a parent has to be made with makeFolder first.
void touch(const TempFolder& dir, const std::string& relative) { std::ofstream(dir.file(relative)) << "x"; }
void makeFolder(const TempFolder& dir, const std::string& relative) { fs::create_directories(dir.file(relative)); }

// Matches in the order the glob yields them. A null state means no match and becomes an empty
// vector; an empty path marks the end of an open one.
std::vector<std::string> allMatches(const std::string& pattern) {
  std::vector<std::string> out;
  GlobState* state = Glob_Open(pattern.c_str());
  if (!state) return out;
  for (fs::path p = Glob_Next(state); !p.empty(); p = Glob_Next(state)) out.push_back(p.native());
  Glob_Close(state);
  return out;
}

TEST(Paths, TildeExpandsOnlyAsTheFirstElement) {
  const std::string home = Folder_Get(kFolderKind_Home).native();
  ASSERT_FALSE(home.empty()) << "the test needs a home folder";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"~", home},
      {"~/defs/a.hxsyndef", home + "/defs/a.hxsyndef"},
      {"~x/defs", "~x/defs"},
      {"a~/b", "a~/b"},
      {"/tmp/~", "/tmp/~"},
      {"defs/~/a", "defs/~/a"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Path_ExpandTilde(c.in).native(), c.out) << c.in;
}

// A run of separators goes as one, so "a//b" gives "a". A lone element or the root has nothing to
// drop and comes back unchanged.
TEST(Paths, ParentDropsTheLastElementAndItsSeparators) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/a/b", "/a"}, {"a//b", "a"}, {"a/", "a"}, {"/a", "/"}, {"/", "/"}, {"a", "a"}, {"dir/.", "dir"},
  };
  for (const Case& c : cases) EXPECT_EQ(Path_Parent(c.in).native(), c.out) << c.in;
}

TEST(Paths, InvalidUtf8IsRefusedWithBadConversion) {
  // In order: a byte UTF-8 never uses, an overlong '/', the surrogate U+D800, U+110000 just past
  // the last code point, and a three-byte sequence cut after two.
  const char* bad[] = {"\xff", "a\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"};
  for (const char* text : bad) {
    try {
      Path_FromUtf8(text);
      ADD_FAILURE() << "accepted invalid UTF-8";
    } catch (const std::range_error& e) {
      EXPECT_STREQ(e.what(), "bad conversion");
    }
    EXPECT_THROW(Glob_Open(text), std::range_error);
  }
  // The literals are split because a hex escape takes every hex digit after it: unsplit, the 'f'
  // would join \xA9.
  EXPECT_EQ(Path_FromUtf8("d\xC3\xA9"
                          "f/\xF0\x9F\x8E\xB5")
                .native(),
            "d\xC3\xA9"
            "f/\xF0\x9F\x8E\xB5");
}

TEST(Paths, GlobListsFilesAndFoldersButNeverDotEntries) {
  TempFolder dir("paths");
  touch(dir, "a.hxsyndef");
  touch(dir, "b.txt");
  makeFolder(dir, "sub");
  const std::string base = dir.path();

  EXPECT_EQ(allMatches(base + "/*"), (std::vector<std::string>{base + "/a.hxsyndef", base + "/b.txt", base + "/sub/"}));
  // The folder's own "." and ".." are not listed either.
  EXPECT_EQ(allMatches(base + "/.*"), std::vector<std::string>{});
  EXPECT_EQ(allMatches(base + "/*.hxsyndef"), std::vector<std::string>{base + "/a.hxsyndef"});
  // A folder followed by "/." names the folder itself.
  EXPECT_EQ(allMatches(base + "/sub/."), std::vector<std::string>{base + "/sub/"});
  EXPECT_EQ(Glob_Open((base + "/*.nothing").c_str()), nullptr);
  EXPECT_EQ(Glob_Open((base + "/missing/*").c_str()), nullptr);
}

TEST(Paths, GlobEscapeMakesWildcardsLiteral) {
  TempFolder dir("paths");
  // Read as a pattern, this name matches "odd1" and not itself, so without escaping the glob would
  // find y.hxsyndef instead of x.hxsyndef.
  makeFolder(dir, "odd[1]*");
  touch(dir, "odd[1]*/x.hxsyndef");
  makeFolder(dir, "odd1");
  touch(dir, "odd1/y.hxsyndef");
  const std::string folder = dir.file("odd[1]*");
  EXPECT_EQ(allMatches(platform::globEscape(folder) + "/*"), std::vector<std::string>{folder + "/x.hxsyndef"});
}

TEST(Paths, PathListSplitsAtTheSeparator) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {"a;;b", {"a", "", "b"}}, {"", {}}, {nullptr, {}}, {"one", {"one"}}, {"a;", {"a", ""}}, {";", {"", ""}},
  };
  for (const Case& c : cases) {
    PathList list;
    PathList_Init(&list, c.text, ';');
    std::vector<std::string> items;
    while (!PathList_AtEnd(&list)) items.push_back(PathList_Next(&list));
    EXPECT_EQ(items, c.items) << (c.text ? c.text : "(none)");
    EXPECT_EQ(PathList_Next(&list), nullptr);
  }

  // An item is cut to 255 characters and its other 45 are dropped, not handed out as the next
  // item, which is "b".
  const std::string longItem(300, 'x');
  const std::string text = longItem + ":b";
  PathList list;
  PathList_Init(&list, text.c_str(), ':');
  EXPECT_EQ(std::string(PathList_Next(&list)), std::string(255, 'x'));
  EXPECT_EQ(std::string(PathList_Next(&list)), "b");
  EXPECT_TRUE(PathList_AtEnd(&list));
}

TEST(Paths, OtherPlatformFoldersCompareExactly) {
  EXPECT_TRUE(Folder_IsOtherPlatform("linux"));
  EXPECT_TRUE(Folder_IsOtherPlatform("osx"));
  EXPECT_TRUE(Folder_IsOtherPlatform("iphone"));
  EXPECT_FALSE(Folder_IsOtherPlatform("Linux"));
  EXPECT_FALSE(Folder_IsOtherPlatform("linux2"));
  EXPECT_FALSE(Folder_IsOtherPlatform(""));
  EXPECT_EQ(Folder_EditorName(), "none");
}

TEST(Paths, SoundFileOpensByUtf8Path) {
  TempFolder dir("paths");
  const std::string path = dir.file("t\xC3\xB6n.wav");
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(out, nullptr);
  // Three frames of two interleaved channels.
  const float frames[6] = {0.f, 1.f, 0.5f, -0.5f, 0.25f, -0.25f};
  ASSERT_EQ(sf_writef_float(out, frames, 3), 3);
  // Closing completes the file on disk before it is opened again for reading.
  sf_close(out);

  SF_INFO readInfo{};
  SNDFILE* in = Path_Utf8ToWide(path.c_str(), SFM_READ, &readInfo);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(readInfo.frames, 3);
  EXPECT_EQ(readInfo.channels, 2);
  sf_close(in);

  SF_INFO missingInfo{};
  EXPECT_EQ(Path_Utf8ToWide(dir.file("missing.wav").c_str(), SFM_READ, &missingInfo), nullptr);
  EXPECT_THROW(Path_Utf8ToWide("\xff.wav", SFM_READ, &missingInfo), std::range_error);
}

}  // namespace
