// "d_recv", "d_load", "d_loadDir", "d_free", "d_freeAll".
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_support.h"
#include "fixtures/temp_folder.h"
#include "server/command_library.h"
#include "server/hash_table.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

bool Installed(World* world, const std::string& name) {
  int32_t words[kNodeTypeNameWords] = {};
  name.copy(reinterpret_cast<char*>(words), sizeof words - 1);
  return World_FindGraphDef(world, words) != nullptr;
}

SynthDefBuilder ProbeDef(const std::string& name) {
  SynthDefBuilder def(name);
  def.addControl("freq", 100.f);
  def.addUnit("NodesProbe", Rate::Control, {}, 0);
  return def;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class DefCommandsTest : public CommandsTest {
 protected:
  test::TempFolder mFolder{"defs"};
};

TEST_F(DefCommandsTest, RecvInstallsBothThenRunsCompletionThenAnswers) {
  const SynthDefBuilder a = ProbeDef("alpha");
  const SynthDefBuilder b = ProbeDef("beta");
  const std::vector<uint8_t> image = synthDefImage(2, {&a, &b});
  // The completion creates a synth of the second definition and reads it
  // back: it can only succeed once both are installed, and its reply comes
  // before "/done".
  const std::string completion = Bundle({M("/s_new", "beta", 1000, 0, 0, "freq", 5.f), M("/s_get", 1000, "freq")});
  EXPECT_EQ(Send(M("/d_recv", BlobOf(image), BlobOf(completion))), 0);
  ExpectReplies({M("/n_set", 1000, "freq", 5.f), M("/done", "/d_recv")});
  EXPECT_TRUE(Installed(world, "alpha"));
  EXPECT_TRUE(Installed(world, "beta"));

  // Addressed by number, with a plain message as completion.
  const SynthDefBuilder c = ProbeDef("gamma");
  EXPECT_EQ(Send(Numbered(5, BlobOf(c.bytes(2)), BlobOf(M("/s_new", "gamma", 1001)))), 0);
  ExpectReplies({M("/done", "/d_recv")});
  EXPECT_EQ(TreeText(world->mTopGroup), "0[1001 1000]");
}

TEST_F(DefCommandsTest, RecvRefusesEmptyAndBadDataAndKeepsNothing) {
  const size_t freeBefore = World_FreeRtMemory(world);
  const std::string completion = M("/s_new", "probe", 1000);
  InstallProbeDef(world);

  struct Row {
    std::string message;
    std::vector<std::string> replies;
    std::string logLine;
  };
  const std::vector<Row> rows = {
      {M("/d_recv"), {M("/fail", "/d_recv", "failed")}, "ERROR /d_recv: synthdef data is empty"},
      {M("/d_recv", BlobOf(std::string())), {M("/fail", "/d_recv", "failed")}, "ERROR /d_recv: synthdef data is empty"},
      {M("/d_recv", 7), {M("/fail", "/d_recv", "failed")}, "ERROR /d_recv: synthdef data is empty"},
      {M("/d_recv", "HXgf"), {M("/fail", "/d_recv", "failed")}, "ERROR /d_recv: synthdef data is empty"},
      {M("/d_recv", BlobOf(std::string("garbage!")), BlobOf(completion)),
       {M("/fail", "/d_recv", "not a synthdef")},
       "exception in GraphDef_Recv: not a synthdef\n"},
      // A truncated image: the reader's own text, nothing of it installed.
      {M("/d_recv", BlobOf(std::vector<uint8_t>(synthDefHeader(2, 1))), BlobOf(completion)), {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Describe(row.message));
    Send(row.message);
    const std::vector<std::string> got = Replies();
    if (row.replies.empty()) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(Describe(got[0]).rfind("/fail s:/d_recv s:", 0), 0u) << Describe(got[0]);
    } else {
      EXPECT_EQ(Describe(got), Describe(row.replies));
      EXPECT_EQ(got, row.replies);
    }
    const std::vector<std::string> log = TakeLog();
    if (!row.logLine.empty()) {
      EXPECT_NE(std::find(log.begin(), log.end(), row.logLine), log.end());
    }
    // The completion never ran, the library holds only "probe", the pool is whole.
    EXPECT_EQ(World_FindNode(world, 1000), nullptr);
    EXPECT_EQ(world->mPrivate->mGraphDefs->count(), 1);
    EXPECT_EQ(World_FreeRtMemory(world), freeBefore);
  }
}

TEST_F(DefCommandsTest, LoadByPatternAndFolder) {
  const fs::path dir = mFolder.path();
  WriteFile(dir / "defs" / "alpha.hxsyndef", ProbeDef("alpha").bytes(2));
  WriteFile(dir / "defs" / "beta.hxsyndef", ProbeDef("beta").bytes(1));
  WriteFile(dir / "defs" / "notes.txt", ProbeDef("notes").bytes(2));
  WriteFile(dir / "tree" / "sub" / "gamma.hxsyndef", ProbeDef("gamma").bytes(2));
  // Folders of another platform are passed over.
  WriteFile(dir / "tree" / "linux" / "delta.hxsyndef", ProbeDef("delta").bytes(2));
  fs::create_directories(dir / "empty");

  const std::string pattern = (dir / "defs" / "*.hxsyndef").string();
  EXPECT_EQ(Send(M("/d_load", pattern.c_str(), BlobOf(M("/s_new", "beta", 1000)))), 0);
  ExpectReplies({M("/done", "/d_load")});
  EXPECT_TRUE(Installed(world, "alpha"));
  EXPECT_TRUE(Installed(world, "beta"));
  EXPECT_FALSE(Installed(world, "notes"));
  EXPECT_NE(World_FindNode(world, 1000), nullptr);

  const std::string tree = (dir / "tree").string();
  EXPECT_EQ(Send(M("d_loadDir", tree.c_str())), 0);
  ExpectReplies({M("/done", "/d_loadDir")});
  EXPECT_TRUE(Installed(world, "gamma"));
  EXPECT_FALSE(Installed(world, "delta"));
  TakeLog();

  struct Row {
    std::string message;
    std::string path;
    std::string logLine;  // %s stands for the path
  };
  const std::string missingFile = (dir / "defs" / "nothing*.hxsyndef").string();
  const std::string missingDir = (dir / "nowhere").string();
  const std::string emptyDir = (dir / "empty").string();
  const std::vector<Row> rows = {
      {M("/d_load", missingFile.c_str()), missingFile, "File '%s' could not be opened\n"},
      {M("/d_loadDir", missingDir.c_str()), missingDir, "Could not load synthdefs. Directory '%s' does not exist\n"},
      {M("/d_loadDir", emptyDir.c_str(), BlobOf(M("/s_new", "alpha", 1001))), emptyDir,
       "No synthdefs found in directory: '%s'\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Describe(row.message));
    EXPECT_EQ(Send(row.message), 0);
    const std::string address = Describe(row.message).substr(0, Describe(row.message).find(' '));
    ExpectReplies({M("/fail", address.c_str(), row.path.c_str())});
    std::string line = row.logLine;
    line.replace(line.find("%s"), 2, row.path);
    const std::vector<std::string> log = TakeLog();
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  }
  EXPECT_EQ(World_FindNode(world, 1001), nullptr);

  // A path that is missing or not a string.
  EXPECT_EQ(Send(M("/d_load")), kErr_WrongArgType);
  EXPECT_EQ(Send(M("/d_loadDir", 3)), kErr_WrongArgType);
  ExpectReplies({M("/fail", "/d_load", "wrong argument type"), M("/fail", "/d_loadDir", "wrong argument type")});
}

// A file that is read but holds no valid definition: "/fail" says which file
// and why, as "/d_recv" of the same bytes says why, and the last log line is
// that sentence, not that the file could not be opened.
TEST_F(DefCommandsTest, LoadOfAFileThatHoldsNoDefinitionAnswersWhy) {
  const fs::path dir = fs::path(mFolder.path()) / "bad";
  const std::string garbage = "garbage!";
  WriteFile(dir / "garbage.hxsyndef", std::vector<uint8_t>(garbage.begin(), garbage.end()));
  const std::string file = (dir / "garbage.hxsyndef").string();
  const std::string why = "File '" + file + "' is not a valid synth definition: not a synthdef";
  const std::string pattern = (dir / "*.hxsyndef").string();
  const std::string folder = dir.string();

  struct Row {
    std::string message;
    const char* address;
  };
  const Row rows[] = {
      {M("/d_load", file.c_str()), "/d_load"},
      {M("/d_load", pattern.c_str()), "/d_load"},
      {M("/d_loadDir", folder.c_str()), "/d_loadDir"},
  };
  TakeLog();
  for (const Row& row : rows) {
    SCOPED_TRACE(Describe(row.message));
    EXPECT_EQ(Send(row.message), 0);
    ExpectReplies({M("/fail", row.address, why.c_str())});
    const std::vector<std::string> log = TakeLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), why + "\n");
    for (const std::string& line : log) EXPECT_EQ(line.find("could not be opened"), std::string::npos) << line;
  }
  EXPECT_EQ(Send(M("/d_recv", BlobOf(garbage))), 0);
  ExpectReplies({M("/fail", "/d_recv", "not a synthdef")});
}

// A folder with files that hold no valid definition: each is named in a line
// of its own with why it was not taken (the lines once said only why), and
// the definitions beside them are still loaded.
// A load whose definitions a full library (64 here) partly refuses is
// answered "/fail" with the reason and how many were not added; what fitted
// stays loaded.
TEST_F(DefCommandsTest, ALoadAFullLibraryPartlyRefusesAnswersFailWithTheCount) {
  const fs::path dir = fs::path(mFolder.path()) / "many";
  std::vector<SynthDefBuilder> defs;
  for (int i = 0; i < 66; ++i) defs.push_back(ProbeDef("p" + std::to_string(i)));
  for (const SynthDefBuilder& d : defs) WriteFile(dir / (d.name() + ".hxsyndef"), d.bytes(2));
  std::vector<const SynthDefBuilder*> image;
  for (int i = 0; i < 65; ++i) image.push_back(&defs[static_cast<size_t>(i)]);
  const std::string pattern = (dir / "*.hxsyndef").string();
  const std::string text64 = "the SynthDef library is full (64 definitions and variants): ";
  const struct {
    std::string message;
    std::string reply;
  } rows[] = {
      {M("/d_loadDir", dir.string().c_str()),
       M("/fail", "/d_loadDir", (text64 + "2 of what was loaded not added").c_str())},
      {M("/d_load", pattern.c_str()), M("/fail", "/d_load", (text64 + "2 of what was loaded not added").c_str())},
      {M("/d_recv", BlobOf(synthDefImage(2, image))),
       M("/fail", "/d_recv", (text64 + "1 of what was loaded not added").c_str())},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Describe(row.message));
    ASSERT_EQ(Send(M("/d_freeAll")), 0);
    Replies();
    EXPECT_EQ(Send(row.message), 0);
    ExpectReplies({row.reply});
    EXPECT_EQ(world->mPrivate->mGraphDefs->count(), 64);
    TakeLog();
  }
}

// A load whose variant's name another definition holds (a variant "a.b" and
// a definition named "a.b" share one name space) is answered "/fail" with
// why, not "/done": the variant is not added, the rest is. It was once
// answered "/done", a failure reported as success.
TEST_F(DefCommandsTest, ALoadWhoseVariantNameIsTakenAnswersFailWithWhy) {
  const fs::path dir = fs::path(mFolder.path()) / "variants";
  SynthDefBuilder owner = ProbeDef("a");
  owner.addVariant("a.b", {200.f});
  WriteFile(dir / "a.hxsyndef", owner.bytes(2));
  const std::string why =
      "SynthDef variant a.b not added: another SynthDef or variant of that name is loaded (1 in all)";
  const std::string file = (dir / "a.hxsyndef").string();
  const struct {
    std::string message;
    const char* address;
  } rows[] = {
      {M("/d_recv", BlobOf(synthDefImage(2, {&owner}))), "/d_recv"},
      {M("/d_load", file.c_str()), "/d_load"},
      {M("/d_loadDir", dir.string().c_str()), "/d_loadDir"},
  };
  const SynthDefBuilder holder = ProbeDef("a.b");
  for (const auto& row : rows) {
    SCOPED_TRACE(Describe(row.message));
    ASSERT_EQ(Send(M("/d_freeAll")), 0);
    ASSERT_EQ(Send(M("/d_recv", BlobOf(synthDefImage(2, {&holder})))), 0);
    Replies();
    EXPECT_EQ(Send(row.message), 0);
    ExpectReplies({M("/fail", row.address, why.c_str())});
    EXPECT_TRUE(Installed(world, "a"));
    EXPECT_TRUE(Installed(world, "a.b")) << "the definition that held the name keeps it";
    EXPECT_EQ(world->mPrivate->mGraphDefs->count(), 2);
    TakeLog();
  }
  // Without a clash the variant is added, and the load is done.
  ASSERT_EQ(Send(M("/d_freeAll")), 0);
  Replies();
  EXPECT_EQ(Send(M("/d_recv", BlobOf(synthDefImage(2, {&owner})))), 0);
  ExpectReplies({M("/done", "/d_recv")});
  EXPECT_EQ(world->mPrivate->mGraphDefs->count(), 2);
}

// A folder reached again through a link (to itself, to a folder above it, or
// twice) is walked once: everything the tree holds loads, once.
TEST_F(DefCommandsTest, LoadDirWalksAFolderReachedByALinkLoopOnce) {
  const fs::path tree = fs::path(mFolder.path()) / "looped";
  WriteFile(tree / "alpha.hxsyndef", ProbeDef("alpha").bytes(2));
  WriteFile(tree / "sub" / "beta.hxsyndef", ProbeDef("beta").bytes(2));
  fs::create_directory_symlink(".", tree / "self");
  fs::create_directory_symlink("..", tree / "sub" / "parent");
  fs::create_directory_symlink(tree / "sub", tree / "again");
  EXPECT_EQ(Send(M("/d_loadDir", tree.string().c_str())), 0);
  ExpectReplies({M("/done", "/d_loadDir")});
  EXPECT_TRUE(Installed(world, "alpha"));
  EXPECT_TRUE(Installed(world, "beta"));
  EXPECT_EQ(world->mPrivate->mGraphDefs->count(), 2);
}

TEST_F(DefCommandsTest, LoadDirNamesEveryFileItCouldNotTake) {
  const fs::path dir = fs::path(mFolder.path()) / "mixed";
  WriteFile(dir / "good.hxsyndef", ProbeDef("good").bytes(2));
  WriteFile(dir / "garbage.hxsyndef", std::vector<uint8_t>{'g', 'a', 'r', 'b', 'a', 'g', 'e', '!'});
  WriteFile(dir / "cut" / "short.hxsyndef", std::vector<uint8_t>{'H', 'X', 'g', 'f', 0, 0, 0, 2, 0, 1, 9});
  const std::string garbage = (dir / "garbage.hxsyndef").string();
  const std::string cut = (dir / "cut" / "short.hxsyndef").string();
  TakeLog();
  EXPECT_EQ(Send(M("/d_loadDir", dir.string().c_str())), 0);
  ExpectReplies({M("/done", "/d_loadDir")});
  EXPECT_TRUE(Installed(world, "good"));
  std::vector<std::string> log = TakeLog();
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log,
            (std::vector<std::string>{"File '" + cut + "' is not a valid synth definition: too little data\n",
                                      "File '" + garbage + "' is not a valid synth definition: not a synthdef\n"}));
}

TEST_F(DefCommandsTest, FreeByNameAndFreeAll) {
  ASSERT_EQ(Send(M("/notify", 1), 2), 0);
  Replies();
  for (const char* name : {"alpha", "beta", "gamma"}) {
    const SynthDefBuilder def = ProbeDef(name);
    ASSERT_EQ(Send(M("/d_recv", BlobOf(def.bytes(2)))), 0);
  }
  ASSERT_EQ(Send(M("/s_new", "beta", 1000)), 0);
  Replies();

  // An unknown name is passed over; an unused definition goes at once.
  EXPECT_EQ(Send(M("/d_free", "zeta", "alpha")), 0);
  std::vector<uint64_t> clients;
  const std::vector<std::string> removed = Replies(&clients);
  EXPECT_EQ(removed, std::vector<std::string>{M("/d_removed", "alpha")});
  EXPECT_EQ(clients, std::vector<uint64_t>{2});
  EXPECT_FALSE(Installed(world, "alpha"));

  // Not a string: refused after the names before it.
  EXPECT_EQ(Send(M("/d_free", "gamma", 5, "beta")), kErr_GraphDefNotFound);
  EXPECT_FALSE(Installed(world, "gamma"));
  EXPECT_TRUE(Installed(world, "beta"));
  const std::vector<std::string> got = Replies();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], M("/fail", "/d_free", "SynthDef not found"));

  // The synth keeps the definition it was made from.
  EXPECT_EQ(Send(M("/d_freeAll")), 0);
  EXPECT_EQ(world->mPrivate->mGraphDefs->count(), 0);
  EXPECT_TRUE(Replies().empty());
  EXPECT_NE(World_FindGraph(world, 1000), nullptr);
  RunBlock();
  EXPECT_EQ(ProbeLog(), std::vector<int32_t>{1000});
}

// With a file-access root every path stays below it.
class RootedDefCommandsTest : public DefCommandsTest {
 protected:
  RootedDefCommandsTest() : mRoot(mFolder.file("root")) {}

  WorldConfig Config() const override {
    WorldConfig config = WorldHarness::SmallConfig();
    config.fileAccessRoot = mRoot.c_str();
    return config;
  }

  std::string mRoot;
};

TEST_F(RootedDefCommandsTest, PathsCannotLeaveTheRoot) {
  const fs::path dir = mFolder.path();
  WriteFile(dir / "root" / "in.hxsyndef", ProbeDef("inside").bytes(2));
  WriteFile(dir / "out.hxsyndef", ProbeDef("outside").bytes(2));
  WriteFile(dir / "rootX" / "x.hxsyndef", ProbeDef("sibling").bytes(2));

  const std::string sibling = mRoot + "X/x.hxsyndef";
  const std::vector<std::string> escapes = {
      "../out.hxsyndef", "/../out.hxsyndef", mRoot + "/../out.hxsyndef", ".*/out.hxsyndef", ".?/out.hxsyndef", sibling,
  };
  for (const std::string& path : escapes) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Send(M("/d_load", path.c_str())), 0);
    const std::vector<std::string> got = Replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Describe(got[0]).rfind("/fail s:/d_load s:" + mRoot + "/", 0), 0u) << Describe(got[0]);
  }
  EXPECT_EQ(Send(M("/d_loadDir", "..")), 0);
  ExpectReplies({M("/done", "/d_loadDir")});
  EXPECT_TRUE(Installed(world, "inside"));
  EXPECT_FALSE(Installed(world, "outside"));
  EXPECT_FALSE(Installed(world, "sibling"));
  TakeLog();
}

}  // namespace
}  // namespace orvane::test
