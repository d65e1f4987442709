/*
 * Handles the server-level commands in two ways. Commands for registration, reports, quit and sync
 * become sequenced command objects: parse stores the arguments in fields, and the stages do the
 * work and reply. A class that answers in stage 2 returns false there, while quit and sync return
 * true twice so that their reply leaves from stage 4. The version and clock commands build a
 * packet on the stack and pass it to Cmd_SendReply. The switches write straight into the World and
 * send no reply. Quit and the two status reports share mQuitting.
 */
#include "server/commands/server_commands.h"

#include <algorithm>
#include <climits>
#include <cstddef>

#include "clock/super_clock.h"
#include "engine/services/published_super_clock.h"
#include "engine/services/ring_log.h"
#include "engine/services/sample_loader.h"
#include "server/command_library.h"
#include "server/commands/command_args.h"
#include "server/commands/sequenced_command.h"
#include "server/hash_table.h"
#include "server/packet_writer.h"
#include "server/perform_osc.h"
#include "server/unit_registry.h"
#include "server/world.h"

namespace orvane {

namespace {

// An integer taken only from an "i" or "f" argument (or an untyped word);
// anything else, or no argument, gives the default and is stepped over.
int32_t IntArgOr(OscArgReader& args, int32_t defaultValue) {
  if (args.atEnd()) return defaultValue;
  if (args.hasTypeTags() && args.nextTag() != 'i' && args.nextTag() != 'f') {
    args.skip();
    return defaultValue;
  }
  return args.nextInt(defaultValue);
}

// Looks at the next tag without consuming it, so Cmd_error can tell a missing number from a number
// 0. In a message without type tags, any remaining bytes count as a number.
bool IntArgPresent(const OscArgReader& args) {
  if (args.atEnd()) return false;
  return !args.hasTypeTags() || args.nextTag() == 'i' || args.nextTag() == 'f';
}

// 3 GiB is 3221225472 and comes out as 2147483647; a plain cast would give -1073741824.
int32_t ClampToInt32(size_t n) { return n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n); }

// ---------------------------------------------------------------------------
// "notify"

class NotifyCmd : public HX_SequencedCommand {
 public:
  using HX_SequencedCommand::HX_SequencedCommand;

  int32_t parse(const char* bytes, int32_t size) override {
    OscArgReader args(bytes, size);
    // Without an argument this is 0, which unregisters the client.
    mOnOff = args.nextInt(0);
    // -1 means that the client asked for no particular id.
    mRequestedId = IntArgOr(args, -1);
    return kErr_None;
  }

  bool runStage2() override {
    World* world = mWorld;
    WorldPrivate* wp = world->mPrivate;
    // The limit is unsigned in the World but travels under an "i" tag, so it is capped before the
    // cast to keep it from turning negative.
    const int32_t maxClients = static_cast<int32_t>(std::min<uint32_t>(wp->mMaxClients, INT32_MAX));
    if (mOnOff != 0) {
      // Looked up before the capacity test, so a client that registers again gets its present id
      // even when the table is full. The id it requests this time is ignored.
      const int32_t present = World_FindClient(world, mReplyRoute);
      if (present >= 0) {
        Reply_SendDoneArgs(&mReplyRoute, "/notify", "ii", present, maxClients);
        return false;
      }
      // A full table gives -1 without calling World_RegisterClient, so both kinds of refusal end
      // in the same failure reply below.
      const int32_t id =
          wp->mClients.size() >= wp->mMaxClients ? -1 : World_RegisterClient(world, mReplyRoute, mRequestedId);
      if (id < 0) {
        Reply_SendFail(&mReplyRoute, "/notify", "too many users\n");
        ring_log("too many users\n");
        return false;
      }
      Reply_SendDoneArgs(&mReplyRoute, "/notify", "ii", id, maxClients);
      return false;
    }
    if (!World_UnregisterClient(world, mReplyRoute)) {
      Reply_SendFail(&mReplyRoute, "/notify", "not registered\n");
      ring_log("not registered\n");
      return false;
    }
    Reply_SendDone(&mReplyRoute, "/notify");
    return false;
  }

 private:
  int32_t mOnOff = 0;
  int32_t mRequestedId = -1;
};

// ---------------------------------------------------------------------------
// Reports

class AudioStatusCmd : public HX_SequencedCommand {
 public:
  using HX_SequencedCommand::HX_SequencedCommand;

  bool runStage2() override {
    World* world = mWorld;
    // After stage 2 of quit has set the flag, the request is dropped without a reply.
    if (world->mPrivate->mQuitting) return false;
    const HashTable* defs = world->mPrivate->mGraphDefs;
    char buffer[128];
    PacketWriter w(buffer, sizeof buffer);
    w.addString("/status.reply");
    // The tags must match the values below in number and order: five ints, two floats, two
    // doubles. With OSC padding the packet takes 16 + 12 + 20 + 8 + 16 = 72 bytes, which fits the
    // buffer; recount when adding a field.
    w.addString(",iiiiiffdd");
    w.addInt32(1);
    w.addInt32(static_cast<int32_t>(world->mNumUnits));
    w.addInt32(static_cast<int32_t>(world->mNumGraphs));
    w.addInt32(static_cast<int32_t>(world->mNumGroups));
    // A World without a definition table reports 0 definitions.
    w.addInt32(defs ? defs->count() : 0);
    w.addFloat(0.f);  // average CPU load: not measured here
    w.addFloat(0.f);  // peak CPU load
    // Both doubles carry the World's configured rate; no separately measured rate is sent.
    w.addDouble(world->mSampleRate);
    w.addDouble(world->mSampleRate);
    ReplyRoute_Send(mReplyRoute, w.data(), w.size());
    return false;
  }
};

class RTMemStatusCmd : public HX_SequencedCommand {
 public:
  using HX_SequencedCommand::HX_SequencedCommand;

  bool runStage2() override {
    World* world = mWorld;
    if (world->mPrivate->mQuitting) return false;
    // The packet takes 24 bytes of address, 4 of tags and 8 of values, 36 in all.
    char buffer[64];
    PacketWriter w(buffer, sizeof buffer);
    w.addString("/rtMemoryStatus.reply");
    w.addString(",ii");
    // A pool beyond 2 GiB reports the largest int32 rather than a wrapped number.
    w.addInt32(ClampToInt32(World_FreeRtMemory(world)));
    // Free memory may lie in pieces, so a request larger than this second figure can fail although
    // the total above is larger.
    w.addInt32(ClampToInt32(RtPool_LargestFree(world)));
    ReplyRoute_Send(mReplyRoute, w.data(), w.size());
    return false;
  }
};

// ---------------------------------------------------------------------------
// "quit", "sync"

class AudioQuitCmd : public HX_SequencedCommand {
 public:
  using HX_SequencedCommand::HX_SequencedCommand;

  bool runStage2() override {
    // Set in the first working stage, so that status requests arriving during the later stages
    // already go unanswered.
    mWorld->mPrivate->mQuitting = true;
    return true;
  }

  bool runStage3() override {
    // Only a segment the World created itself is released; the engine's
    // stays the engine's.
    World_ReleaseSharedMemory(mWorld);
    return true;
  }

  // Sent last, so the client hears of the quit after stage 3 has released the shared memory.
  void runStage4() override { Reply_SendDone(&mReplyRoute, "/quit"); }
};

class SyncCmd : public HX_SequencedCommand {
 public:
  using HX_SequencedCommand::HX_SequencedCommand;

  int32_t parse(const char* bytes, int32_t size) override {
    OscArgReader args(bytes, size);
    // The id goes back unchanged in the reply, so the client can match it to its request; 0 when
    // it sent none.
    mId = IntArgOr(args, 0);
    return kErr_None;
  }

  // Nothing to do here or in stage 3; returning true carries the command on to stage 4, where it
  // is answered.
  bool runStage2() override { return true; }
  bool runStage3() override { return true; }

  // A load the background loader took for this client before this sync is
  // part of "the commands before it": the loader answers the sync once it
  // is done. Another client's loads are not.
  void runStage4() override {
    // Once the loader has taken the sync, the reply is the loader's to send; going on here would
    // answer twice.
    if (SampleLoader::holdSync(mReplyRoute, mId)) return;
    Reply_SendSynced(&mReplyRoute, mId);
  }

 private:
  int32_t mId = 0;
};

}  // namespace

int32_t Cmd_notify(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return Cmd_RunSequenced<NotifyCmd>(world, size, args, route);
}

int32_t Cmd_status(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return Cmd_RunSequenced<AudioStatusCmd>(world, size, args, route);
}

int32_t Cmd_quit(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return Cmd_RunSequenced<AudioQuitCmd>(world, size, args, route);
}

int32_t Cmd_sync(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return Cmd_RunSequenced<SyncCmd>(world, size, args, route);
}

int32_t Cmd_rtMemoryStatus(World* world, int32_t size, const char* args, const ReplyRoute* route) {
  return Cmd_RunSequenced<RTMemStatusCmd>(world, size, args, route);
}

// ---------------------------------------------------------------------------
// Replies through SendReplyCmd

int32_t Cmd_version(World* world, int32_t, const char*, const ReplyRoute* route) {
  char buffer[128];
  PacketWriter w(buffer, sizeof buffer);
  // The version goes out twice, as 3, 14 and ".1" and again inside the text "Version-3.14.1", so
  // the two must be changed together.
  w.addString("/version.reply");
  w.addString(",siisss");
  w.addString("brellan");
  w.addInt32(3);
  w.addInt32(14);
  w.addString(".1");
  w.addString("Version-3.14.1");
  w.addString("5f0c2ad");
  return Cmd_SendReply(world, route, w.data(), w.size());
}

int32_t Cmd_superclock_get(World* world, int32_t, const char*, const ReplyRoute* route) {
  // Acquire makes the writes done before a release store of the pointer visible here, so a
  // non-null clock is seen fully built.
  SuperClock* clock = gPublishedSuperClock.load(std::memory_order_acquire);
  if (!clock) {
    Reply_SendFail(route, "/superclock_get", "active SuperClock not published yet");
    return kErr_Failed;
  }
  const ClockState* state = clock->sharedState();
  if (!state) {
    Reply_SendFail(route, "/superclock_get", "SuperClockState not initialised");
    return kErr_Failed;
  }
  // Field by field: the clock's threads may write meanwhile.
  const double tempo = loadField(state->tempo);
  // These are separate reads, not one snapshot: the tempo may date from before an update and the
  // beat origin from after it.
  const uint32_t playing = loadField(state->playing);
  const double beatZero = loadField(state->beatZeroNtp);
  const double transport = loadField(state->transportNtp);
  const uint32_t flags = loadField(state->flags);

  char buffer[kReplyBufferBytes];
  PacketWriter w(buffer, sizeof buffer);
  w.addString("/superclock_get.reply");
  w.addString(",diddii");
  w.addDouble(tempo);
  w.addInt32(playing != 0 ? 1 : 0);
  w.addDouble(beatZero);
  w.addDouble(transport);
  w.addInt32(static_cast<int32_t>(flags));
  // Fills the sixth place that the tags ",diddii" announce; without it a client would read past
  // the end of the packet.
  w.addInt32(0);
  return Cmd_SendReply(world, route, w.data(), w.size());
}

// ---------------------------------------------------------------------------
// Switches

int32_t Cmd_dumpOSC(World* world, int32_t size, const char* bytes, const ReplyRoute*) {
  OscArgReader args(bytes, size);
  // A missing or non-numeric argument sets the mode to 0.
  world->mDumpMode = IntArgOr(args, 0);
  return kErr_None;
}

int32_t Cmd_error(World* world, int32_t size, const char* bytes, const ReplyRoute*) {
  OscArgReader args(bytes, size);
  // No number means the same as 0: the lasting switch goes off, and mBundleFailReplies keeps its
  // count.
  if (!IntArgPresent(args)) {
    world->mFailReplies = 0;
    return kErr_None;
  }
  // 1 and 0 set the lasting switch, while -1 and -2 move a separate counter up and down. Two -1
  // and one -2 leave that counter one higher than before. Other numbers change nothing and still
  // count as success.
  switch (args.nextInt(0)) {
    case 1: world->mFailReplies = 1; break;
    case 0: world->mFailReplies = 0; break;
    case -1:
      // The limits here and below stop the counter at its end, since signed overflow is undefined.
      if (world->mBundleFailReplies < INT32_MAX) ++world->mBundleFailReplies;
      break;
    case -2:
      if (world->mBundleFailReplies > INT32_MIN) --world->mBundleFailReplies;
      break;
    default: break;
  }
  return kErr_None;
}

// ---------------------------------------------------------------------------
// Plug-in and unit commands

}  // namespace orvane
