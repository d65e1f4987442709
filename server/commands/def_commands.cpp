#include "server/commands/def_commands.h"

#include <fnmatch.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/services/ring_log.h"
#include "platform/printable_text.h"
#include "server/command_library.h"
#include "server/commands/sequenced_command.h"
#include "server/graph_def.h"
#include "server/hash_table.h"
#include "server/paths.h"
#include "server/perform_osc.h"
#include "server/world.h"

namespace orvane {

namespace {

// "/done" for a load whose definitions and variants the library took all of;
// "/fail" with the reason when it refused some, for a name another held or
// for want of room (those it took stay loaded, and the completion message
// ran).
void AnswerInstalled(World* world, const ReplyRoute* route, const char* cmdName, const GraphDefRefusals& refused) {
  if (refused.full == 0 && refused.clashing == 0) {
    Reply_SendDone(route, cmdName);
    return;
  }
  char clash[kNodeTypeNameWords * sizeof(int32_t) + 160] = "";
  if (refused.clashing > 0)
    std::snprintf(clash, sizeof clash,
                  "%s %s not added: another SynthDef or variant of that name is loaded (%d in all)",
                  refused.firstClashKind, refused.firstClash, refused.clashing);
  char full[160] = "";
  if (refused.full > 0)
    std::snprintf(full, sizeof full,
                  "the SynthDef library is full (%d definitions and variants): %d of what was loaded not added",
                  world->mPrivate->mGraphDefs->capacity(), refused.full);
  char text[sizeof clash + sizeof full + 2];
  std::snprintf(text, sizeof text, "%s%s%s", clash, clash[0] != '\0' && full[0] != '\0' ? "; " : "", full);
  Reply_SendFail(route, cmdName, text);
}

// ---------------------------------------------------------------------------
// "d_recv"

class RecvSynthDefCmd : public HX_SequencedCommand {
 public:
  using HX_SequencedCommand::HX_SequencedCommand;

  ~RecvSynthDefCmd() override {
    // A list read but never installed (a stage that raised) is freed here.
    GraphDef_FreeList(mList);
    freeToPool(mData);
  }

  int32_t parse(const char* bytes, int32_t size) override {
    OscArgReader args(bytes, size);
    const int64_t length = args.blobSize();
    const char* data = args.blobData();
    if (length <= 0 || !data) {
      ring_log("ERROR /d_recv: synthdef data is empty");
      return kErr_Failed;
    }
    mData = copyToPool(data, static_cast<size_t>(length));
    if (!mData) return kErr_OutOfRealTimeMemory;
    mSize = length;
    args.skipBlob();
    return readCompletion(args);
  }

  bool runStage2() override {
    mList = GraphDef_Recv(mWorld, mData, static_cast<size_t>(mSize), nullptr, &mError);
    if (!mList) {
      Reply_SendFail(&mReplyRoute, "/d_recv", mError.empty() ? "failed to load synthdef" : mError.c_str());
      return false;
    }
    return true;
  }

  bool runStage3() override {
    GraphDef* list = mList;
    mList = nullptr;  // the library's from now on
    mRefused = GraphDef_InstallList(mWorld, list);
    performCompletion();
    return true;
  }

  void runStage4() override { AnswerInstalled(mWorld, &mReplyRoute, "/d_recv", mRefused); }

 private:
  GraphDefRefusals mRefused;
  char* mData = nullptr;
  int64_t mSize = 0;
  GraphDef* mList = nullptr;
  std::string mError;
};

// ---------------------------------------------------------------------------
// "d_load", "d_loadDir"

// Drops the pieces of a glob pattern that could match "..": with a file-access
// root, "F/.*/x" must not reach the folder above F. A literal ".." is already
// gone (Path_JoinBase); this catches the wildcard forms. Works in place.
void DropParentWildcards(char* pattern) {
  char* out = pattern;
  const char* piece = pattern;
  bool first = true;
  for (;;) {
    const char* slash = std::strchr(piece, '/');
    const size_t length = slash ? static_cast<size_t>(slash - piece) : std::strlen(piece);
    char text[256];
    bool drop = false;
    if (length > 0 && piece[0] == '.' && length < sizeof text) {
      std::memcpy(text, piece, length);
      text[length] = '\0';
      drop = fnmatch(text, "..", FNM_PERIOD) == 0;
    }
    if (!drop) {
      if (!first) *out++ = '/';
      std::memmove(out, piece, length);
      out += length;
      first = false;
    }
    if (!slash) break;
    piece = slash + 1;
  }
  *out = '\0';
}

class LoadSynthDefBase : public HX_SequencedCommand {
 public:
  using HX_SequencedCommand::HX_SequencedCommand;

  ~LoadSynthDefBase() override {
    GraphDef_FreeList(mList);
    freeToPool(mPath);
  }

  int32_t parse(const char* bytes, int32_t size) override {
    OscArgReader args(bytes, size);
    const int32_t err = readPath(args, &mPath);
    if (err) return err;
    return readCompletion(args);
  }

  bool runStage3() override {
    GraphDef* list = mList;
    mList = nullptr;
    mRefused = GraphDef_InstallList(mWorld, list);
    performCompletion();
    return true;
  }

 protected:
  // "/fail" with the path, then the log line formatted with it.
  bool fail(const char* cmdName, const char* logFormat) {
    Reply_SendFail(&mReplyRoute, cmdName, mPath);
    char line[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(line, sizeof line, logFormat, platform::ClientText(mPath).c_str());
#pragma GCC diagnostic pop
    ring_log("%s", line);
    return false;
  }

  // A file was found but not taken: "/fail" with the loader's sentence, which
  // names the file and why; the loader logged that sentence, and one for
  // every other file it did not take, as it met them.
  bool failWithReason(const char* cmdName) {
    Reply_SendFail(&mReplyRoute, cmdName, mError.c_str());
    return false;
  }

  char* mPath = nullptr;
  GraphDef* mList = nullptr;
  GraphDefRefusals mRefused;  // what the library did not take
  std::string mError;         // the loader's reason, when it found a file it could not take
};

class LoadSynthDefCmd : public LoadSynthDefBase {
 public:
  using LoadSynthDefBase::LoadSynthDefBase;

  int32_t parse(const char* bytes, int32_t size) override {
    const int32_t err = LoadSynthDefBase::parse(bytes, size);
    if (err == kErr_None && mWorld->mFileAccessRoot) DropParentWildcards(mPath);
    return err;
  }

  bool runStage2() override {
    mList = GraphDef_LoadGlob(mWorld, mPath, nullptr, &mError);
    if (mList) return true;
    if (!mError.empty()) return failWithReason("/d_load");
    return fail("/d_load", "File '%s' could not be opened\n");
  }

  void runStage4() override { AnswerInstalled(mWorld, &mReplyRoute, "/d_load", mRefused); }
};

class LoadSynthDefDirCmd : public LoadSynthDefBase {
 public:
  using LoadSynthDefBase::LoadSynthDefBase;

  bool runStage2() override {
    // A folder, file or link exists; "not found" does not; any other error of
    // the status query (a path too long, a folder that may not be searched)
    // is answered with the system's plain words for it. Invalid UTF-8 raises
    // std::range_error, which reaches the command library, and it answers
    // "/fail" with its text.
    std::error_code status;
    const bool exists = std::filesystem::exists(Path_FromUtf8(mPath), status);
    if (status) return failUnreadable(status);
    if (!exists) return fail("/d_loadDir", "Could not load synthdefs. Directory '%s' does not exist\n");
    mList = GraphDef_LoadDir(mWorld, mPath, nullptr, &mError);
    if (mList) return true;
    if (!mError.empty()) return failWithReason("/d_loadDir");
    return fail("/d_loadDir", "No synthdefs found in directory: '%s'\n");
  }

  void runStage4() override { AnswerInstalled(mWorld, &mReplyRoute, "/d_loadDir", mRefused); }

 private:
  // A folder the system could not look at: "/fail" and a line with its
  // words for why, before the path (which the answer may cut).
  bool failUnreadable(const std::error_code& status) {
    const std::string why = status.message();
    ring_log("Could not load synthdefs. %s: '%s'\n", platform::ClientText(why).c_str(),
             platform::ClientText(mPath).c_str());
    mError = "Could not load synthdefs. " + why + ": '" + mPath + "'";
    return failWithReason("/d_loadDir");
  }
};

}  // namespace

int32_t Cmd_d_recv(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return Cmd_RunSequenced<RecvSynthDefCmd>(world, size, args, route);
}

int32_t Cmd_d_load(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return Cmd_RunSequenced<LoadSynthDefCmd>(world, size, args, route);
}

int32_t Cmd_d_loadDir(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return Cmd_RunSequenced<LoadSynthDefDirCmd>(world, size, args, route);
}

int32_t Cmd_d_free(World* world, int32_t size, const char* bytes, const ReplyRoute*) {
  OscArgReader args(bytes, size);
  while (!args.atEnd()) {
    if (args.hasTypeTags() && args.nextTag() != 's') return kErr_GraphDefNotFound;
    const char* name = args.nextString(nullptr);
    if (!name) return kErr_GraphDefNotFound;
    const int32_t err = GraphDef_ReleaseByName(world, name);
    if (err != kErr_None) return err;
  }
  return kErr_None;
}

int32_t Cmd_d_freeAll(World* world, int32_t, const char*, const ReplyRoute*) {
  GraphDef_FreeAll(world);
  return kErr_None;
}

}  // namespace orvane
