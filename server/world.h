// The World: root record of the synthesis server.
//
// One World per engine. The engine brings it up at boot (World_BringUp) and
// then drives it block by block from the audio thread: World_BeginBlock, the
// commands of the block, World_RunBlock, World_DrainFifos. World_Cleanup tears
// it down at shutdown. Creation and teardown run while no block runs; every
// other function here runs on the audio thread and takes no lock.
//
// The World, its private part, its buses, stamps and buffer arrays come from
// the engine heap; nodes and command records from the World's own real-time
// pool (World_Alloc); random generators and the client tables from the
// ordinary heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include <sndfile.h>

#include "engine/services/world_sizes.h"
#include "server/buffer_usage_figures.h"
#include "server/node_fifos.h"
#include "server/notify_channel.h"
#include "server/plugin_registry.h"
#include "server/reply_route.h"

namespace orvane {

class RtPool;
class HashTable;
class IdHashTable;
struct SharedSegment;
struct PluginInterface;
struct Node;
struct Group;
struct Graph;
struct GraphDef;

// Timing of one rate: the World's audio and control rates, or a synth's own.
struct RateInfo {
  double mSampleRate;
  double mSampleDur;         // 1 / rate
  double mBlockDur;          // length / rate
  double mBlockRate;         // rate / length
  double mSlopeFactor;       // 1 / length
  double mRadiansPerSample;  // 2 pi / rate
  int32_t mBlockLength;
  int32_t mFilterLoops;   // length / 3
  int32_t mFilterRemain;  // length - 3 * (length / 3)
  double mFilterSlope;    // 1 / (length / 3), 0 when length / 3 is 0
};

// One sample buffer. Data are interleaved, frames x channels floats.
struct SoundBuffer {
  double mSampleRate;
  double mSampleDur;  // 1 / mSampleRate
  float* mData;
  int32_t mChannels;
  int32_t mSamples;  // channels x frames
  int32_t mFrames;
  int32_t mMask;      // p - 1, p the largest power of two not above mSamples
  int32_t mMask1;     // p - 2
  int32_t mCoord;     // kind of spectral data; set by the spectral units
  SNDFILE* mSndFile;  // open handle kept by a buffer command, or none
};

// State of one TausRandom generator (seeded by RGen_Seed).
struct RGen {
  uint32_t s1;
  uint32_t s2;
  uint32_t s3;
};

// The clients registered with "notify", sorted by ReplyRoute_Compare, each
// with its client number beside its route (the client map). Fixed arrays taken
// at creation, so registering a client never allocates on the audio thread.
struct NotifyClients {
  ReplyRoute* mRoutes;  // mCount routes in ReplyRoute_Compare order
  int32_t* mIds;        // client number of mRoutes[i]
  uint32_t mCount;
  uint32_t mCapacity;

  const ReplyRoute* begin() const { return mRoutes; }
  const ReplyRoute* end() const { return mRoutes + mCount; }
  uint32_t size() const { return mCount; }

  // Index of the route (ReplyRoute_Equals), or -1.
  int32_t IndexOf(const ReplyRoute& route) const;
  // False when the route is already present or the table is full.
  bool Insert(const ReplyRoute& route, int32_t id);
  // False when the route is absent; otherwise stores its number in *id.
  bool Erase(const ReplyRoute& route, int32_t* id);
};

// Client numbers not in use, in the order they become free (a fixed ring).
struct ClientIdQueue {
  int32_t* mIds;
  uint32_t mHead;
  uint32_t mCount;
  uint32_t mCapacity;

  bool PushBack(int32_t id);   // false when full
  bool PopFront(int32_t* id);  // false when empty
  bool Take(int32_t id);       // removes id wherever it stands; false if absent
  int32_t At(uint32_t i) const { return mIds[(mHead + i) % mCapacity]; }
};

struct WorldPrivate {
  RtPool* mPool;
  IdHashTable* mNodes;    // nodes by ID; slot array from mPool
  HashTable* mGraphDefs;  // synth definitions and variants by name
  uint32_t mMaxClients;
  NotifyClients mClients;
  ClientIdQueue mFreeClientIds;
  // Where notifications go when not client by client (WorldConfig); not owned.
  NotifyChannel* mNotifyChannel;
  uint32_t mMaxWireBuffers;
  float* mWireBufferArea;  // mMaxWireBuffers x mBlockSize floats
  TriggerFifo mTriggers;
  NodeReplyFifo mNodeMsgs;
  NodeEventFifo mNodeEvents;
  bool mQuitting;
  int32_t mHiddenNodeId;  // -8 at creation
  int32_t mRecentNodeId;  // -8 at creation
  SharedSegment* mSharedMemory;
  bool mOwnsSharedMemory;
  // The region reserved for mPool's one area, until the pool takes it.
  void* mPoolRegion;
  // What the live buffer records hold, kept by server/buffer_usage.h.
  BufferUsage mBufferUsage;
};

struct World {
  WorldPrivate* mPrivate;
  PluginInterface* mInterface;
  double mSampleRate;
  int32_t mBlockSize;
  int32_t mBlockCount;  // blocks begun; the stamp of written buses
  uint32_t mNumAudioBuses;
  uint32_t mNumControlBuses;
  uint32_t mNumInputs;
  uint32_t mNumOutputs;
  float* mAudioBuses;  // outputs first, then inputs, then the rest
  float* mControlBuses;
  int32_t* mAudioBusStamps;  // -1 = never written
  int32_t* mControlBusStamps;
  uint32_t mNumBuffers;
  SoundBuffer* mBuffers;       // what unit generators read and write
  SoundBuffer* mBufferMirror;  // the command side's copy
  int32_t* mBufferUpdates;     // per buffer: acknowledged, completed
  Group* mTopGroup;
  RateInfo mAudioRate;
  RateInfo mControlRate;
  uint32_t mNumRandomGenerators;
  RGen* mRandomGenerators;
  uint32_t mNumUnits;
  uint32_t mNumGraphs;
  uint32_t mNumGroups;
  int32_t mSampleOffset;
  std::mutex* mNrtLock;
  uint32_t mNumSharedControlValues;
  float* mSharedControlValues;
  bool mIsRealTime;
  bool mRunning;
  int32_t mDumpMode;  // bit 0 parsed, bit 1 hex
  std::mutex* mTeardownLock;
  float mSubsampleOffset;  // 0 <= value < 1
  int32_t mVerbosityLevel;
  int32_t mFailReplies;
  int32_t mBundleFailReplies;
  const char* mFileAccessRoot;
};

// Start-up settings: the sizes (defaults in engine/services/world_sizes.h)
// and what else World_New takes. The defaults are the values the engine uses.
struct WorldConfig : WorldSizes {
  uint32_t maxClients = 64;
  float* sharedControlValues = nullptr;
  bool realTime = false;
  uint32_t preferredSampleRate = 48000;
  int32_t verbosity = 0;
  const char* fileAccessRoot = nullptr;
  int32_t sharedMemoryId = 0;             // segment to create when sharedMemory is none
  SharedSegment* sharedMemory = nullptr;  // the engine's segment; not owned
  // Reaches every notified client at once (server/notify_channel.h); none
  // sends through each client's own route. Not owned; outlives the World.
  NotifyChannel* notifyChannel = nullptr;
  // The unit-generator families in their load order; the first World_New
  // that names any loads them for the process (server/plugin_registry.h).
  std::span<const UnitFamily> unitFamilies{};
};

// The World's own memory for one of each of its counts, as World_New and
// its bring-up take it: a control bus channel its value and stamp, an audio
// bus channel a block of samples and a stamp, a buffer its record, its
// mirror and two update words, a wire buffer a block of samples. A host
// weighs a count by them before it asks for a World.
inline constexpr uint64_t kWorldControlBusBytes = sizeof(float) + sizeof(int32_t);
inline constexpr uint64_t kWorldBufferBytes = 2 * sizeof(SoundBuffer) + 2 * sizeof(int32_t);
constexpr uint64_t World_AudioBusBytes(uint64_t blockSize) { return blockSize * sizeof(float) + sizeof(int32_t); }
constexpr uint64_t World_WireBufferBytes(uint64_t blockSize) { return blockSize * sizeof(float); }

// Creation and teardown (start and shutdown thread, no block running).
World* World_New(const WorldConfig& config);
// World_New, the configured sample rate, the bring-up checks. On failure
// returns none and, when error is given, stores why: what World_New was
// refused (its shared segment, its memory: "CreateFileMapping failed for
// Orvane_57110: the object belongs to another account (uid 1001, ann)"),
// valid until the next World_New; "bus-touched arrays not allocated" or
// "wire buffer allocation failed".
World* World_BringUp(const WorldConfig& config, const char** error);
void World_Cleanup(World* world, bool unload);

void World_ApplySampleRate(World* world, double sampleRate);

// Messages for an audio driver thread. There is none to send to: always
// false, nothing delivered.
bool World_SendFifoMsg(World* world, FifoMsg* msg);

// Releases the segment the World created itself (unmapped, name removed) and
// forgets it; a segment handed in by the engine is left alone.
void World_ReleaseSharedMemory(World* world);

// The block, in the engine's order: immediate commands, World_BeginBlock,
// commands due within the block, World_RunBlock, World_DrainFifos.
void World_BeginBlock(World* world);
void World_RunBlock(World* world, uint32_t numInputsDelivered);
void World_Run(World* world);
void World_DrainFifos(World* world);

// The node table mNodes (audio thread). ID -1 stands for the node created
// last. These live with the node code, which knows the Node record.
bool World_AddNode(World* world, Node* node);
bool World_RemoveNode(World* world, Node* node);
Node* World_FindNode(World* world, int32_t id);
Graph* World_FindGraph(World* world, int32_t id);
Group* World_FindGroup(World* world, int32_t id);
// name: zero-padded 32-bit words.
GraphDef* World_FindGraphDef(World* world, const int32_t* name);

// The non-real-time lock of the interface slots lockNrt and unlockNrt.
void World_LockNrt(World* world);
void World_UnlockNrt(World* world);

// Real-time pool of the World (never grows after creation).
void* World_Alloc(World* world, size_t size);
void* World_Realloc(World* world, void* block, size_t size);
void World_Free(World* world, void* block);
size_t World_FreeRtMemory(World* world);
size_t RtPool_LargestFree(World* world);

// Notified clients. Register returns the client's number: its present one when
// the route is registered already; else the requested number when it is free,
// otherwise the first free one; -1 when all mMaxClients are taken.
// Unregister puts the number back at the end of the free numbers. Either tells
// the World's notify channel when the set changed.
int32_t World_FindClient(World* world, const ReplyRoute& route);
int32_t World_RegisterClient(World* world, const ReplyRoute& route, int32_t requestedId);
bool World_UnregisterClient(World* world, const ReplyRoute& route);

void RateInfo_Init(RateInfo* info, double sampleRate, int32_t bufLength);

// Most samples (frames x channels) one sound buffer may hold.
inline constexpr int64_t kSoundBufferMaxSamples = 0x1FFFFFFF;

// Zero-filled data from the engine heap: 0 on success, 1 for fewer than one
// channel or frame, more than kSoundBufferMaxSamples samples, or an exhausted
// heap. On failure the buffer is unchanged. The data the buffer held is not
// released.
int32_t SoundBuffer_AllocData(SoundBuffer* buf, int32_t channels, int32_t frames, double sampleRate);

// Largest power of two not above n (n >= 1).
int32_t SoundBuffer_PowerOfTwoBelow(int32_t n);

}  // namespace orvane
