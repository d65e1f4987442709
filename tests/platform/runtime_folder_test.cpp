// The user's runtime folder: $XDG_RUNTIME_DIR only when it is safe, else a
// private folder of our own under the fallback base, refused when someone
// else could have planted it.
#include "platform/runtime_folder.h"
#include "fixtures/temp_folder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

class RuntimeFolderTest : public testing::Test {
 protected:
  // The mode is set by chmod because mkdir's own is cut by the umask: under 022 a 0777 would end
  // as 0755. The path must not exist yet, or mkdir fails the test.
  std::string makeFolder(const std::string& name, mode_t mode) {
    const std::string path = base.file(name);
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  test::TempFolder base{"rt"};
  // The effective id, since that is the owner new folders get; it also ends the fallback's name,
  // as in orvane-1000.
  const uint32_t uid = static_cast<uint32_t>(geteuid());
};

TEST_F(RuntimeFolderTest, XdgRuntimeDirIsUsedOnlyWhenSafe) {
  const std::string good = makeFolder("xdg", 0700);
  const std::string open = makeFolder("open", 0755);
  const std::string fallback = base.file("orvane-" + std::to_string(uid));
  struct Case {
    const char* what;
    std::string xdg;
    // Kept apart from an empty xdg: unset passes a null pointer, empty passes "".
    bool unset;
    std::string expected;
  };
  // The rows share one base folder. The "unset" row is the first to need the fallback, which does
  // not exist until then; the later rows find it there and must accept it again.
  const Case cases[] = {
      {"a private folder of ours", good, false, good},
      {"the same with a trailing slash", good + "/", false, good},
      {"unset", "", true, fallback},
      {"empty", "", false, fallback},
      {"relative", "xdg", false, fallback},
      {"open to others", open, false, fallback},
      {"missing", base.file("missing"), false, fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = userRuntimeFolderFrom(c.unset ? nullptr : c.xdg.c_str(), base.path(), uid);
    EXPECT_EQ(folder.path, c.expected);
    EXPECT_EQ(folder.error, "");
  }
  // lstat does not follow links, so a link in the fallback's place would fail the folder check.
  struct stat st {};
  ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A fallback that exists already is used only when it is a private folder
// of ours; anything else is refused, and left as it is.
TEST_F(RuntimeFolderTest, AnUnsafeFallbackIsRefused) {
  const std::string fallback = base.file("orvane-" + std::to_string(uid));
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* reason;  // null: accepted
  };
  const Case cases[] = {
      {"our own private folder", [&] { makeFolder("orvane-" + std::to_string(uid), 0700); }, nullptr},
      {"open to others", [&] { makeFolder("orvane-" + std::to_string(uid), 0777); }, "open to other users"},
      {"a symbolic link to a private folder",
       [&] {
         // The target is private and ours, so the link itself is the only ground for refusal.
         const std::string target = makeFolder("elsewhere", 0700);
         ASSERT_EQ(symlink(target.c_str(), fallback.c_str()), 0);
       },
       "not a folder"},
      {"a plain file",
       [&] {
         std::FILE* f = std::fopen(fallback.c_str(), "w");
         std::fclose(f);
       },
       "not a folder"},
      {"another user's folder",
       [&] {
         makeFolder("orvane-" + std::to_string(uid), 0700);
         // Only root can give a folder away. For other users it stays their own, and the row
         // expects it to be accepted.
         if (geteuid() == 0) {
           ASSERT_EQ(chown(fallback.c_str(), 65534, 65534), 0);
         }
       },
       geteuid() == 0 ? "owned by another user" : nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row plants on an empty spot. On a link remove_all takes away the link alone, so its
    // target is removed separately.
    std::filesystem::remove_all(fallback);
    std::filesystem::remove_all(base.file("elsewhere"));
    c.plant();
    const auto folder = userRuntimeFolderFrom(nullptr, base.path(), uid);
    if (c.reason) {
      EXPECT_EQ(folder.path, "");
      EXPECT_EQ(folder.error, fallback + ": " + c.reason);
      // symlink_status looks at the entry itself, so a planted link counts as present whatever it
      // points to.
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(fallback)));
    } else {
      EXPECT_EQ(folder.path, fallback);
    }
  }
}

}  // namespace
}  // namespace orvane::platform
