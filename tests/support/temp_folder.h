// A fresh folder for a test's files: "/tmp/orvane-<tag>-XXXXXX", mode 0700,
// removed with everything in it when the object goes. A folder that cannot
// be made throws, which fails the test that wanted it. Always under /tmp,
// whatever TMPDIR says: socket paths inside it must stay short.
//
//   orvane::test::TempFolder folder("record");
//   const std::string take = folder.file("take.wav");
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvane::test {

class TempFolder {
 public:
  explicit TempFolder(const std::string& tag = "test") {
    std::string pattern = "/tmp/orvane-" + tag + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder like " + pattern);
    mPath = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  [[nodiscard]] const std::string& path() const { return mPath; }
  // A path inside the folder; `relative` may name sub-folders.
  [[nodiscard]] std::string file(const std::string& relative) const { return mPath + "/" + relative; }

 private:
  std::string mPath;
};

}  // namespace orvane::test
