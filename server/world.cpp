#include "server/world.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/services/buffer_blocks.h"
#include "engine/services/engine_heap.h"
#include "engine/services/memory_region.h"
#include "engine/services/ring_log.h"
#include "engine/services/rt_pool.h"
#include "engine/services/shared_segment.h"
#include "platform/cpu.h"
#include "platform/host_log.h"
#include "server/fft_service_hook.h"
#include "server/graph_def.h"
#include "server/group.h"
#include "server/hash_table.h"
#include "server/node.h"
#include "server/node_type.h"
#include "server/perform_osc.h"
#include "server/plugin_interface.h"
#include "server/plugin_registry.h"
#include "server/random_seed.h"
#include "server/sine_tables.h"

namespace orvane {

namespace {

// Bookkeeping bytes an RtPool area takes beyond its chunks.
constexpr size_t kPoolOverhead = RtPool::kAreaOverheadBytes;

bool gProcessReady = false;

// Table capacities beyond this are refused: the slot arrays double them.
constexpr uint32_t kMaxTableCapacity = 1u << 28;
constexpr uint32_t kMaxBlockSize = 1u << 16;

// Why a World stopped coming up when the program was asked to quit.
constexpr const char* kQuittingText = "the program is quitting";

// Area function of the World's pool: the region World_New reserved the first
// time (mPoolRegion holds it until then), a "Bulk" region afterwards.
void* WorldPool_NewArea(void* context, size_t bytes) {
  auto* wp = static_cast<WorldPrivate*>(context);
  if (void* reserved = wp->mPoolRegion) {
    wp->mPoolRegion = nullptr;
    return reserved;
  }
  return Memory_AllocRegion(MemoryKind::Bulk, bytes, true);
}

void WorldPool_ReleaseArea(void* /*context*/, void* raw) { Memory_FreeRegion(raw); }

// Zero-filled engine-heap array; a zero count yields none. A non-zero count
// that the heap cannot supply fails the World's creation.
template <typename T>
T* HeapArray(size_t count, const char* what) {
  if (count == 0) return nullptr;
  void* p = orvane_heap_calloc(count, sizeof(T));
  // A quit signal stops the filling of a large array: the boot ends, for
  // that reason.
  if (!p && Memory_FillStopped()) throw std::runtime_error(kQuittingText);
  if (!p) throw std::runtime_error(std::string("engine heap exhausted: ") + what);
  return static_cast<T*>(p);
}

// Once per process: tables, the interface and the registries.
void World_InitProcess() {
  if (gProcessReady) return;
  SineTables_Init();
  PluginInterface_Fill(PluginInterface_Get());
  PluginRegistry_Init(nullptr);
  gProcessReady = true;
}

// Root group, node 0; a failure code of its creation is thrown as an int.
void World_CreateTopGroup(World* world) {
  world->mTopGroup = nullptr;
  Group_InitType();
  Group* top = nullptr;
  const int32_t err = Group_Create(world, 0, &top);
  if (err) throw static_cast<int>(err);
  world->mTopGroup = top;
}

// Frees every child of the root group, then returns the group to the pool.
void World_FreeTopGroup(World* world) {
  Group* top = world->mTopGroup;
  if (!top) return;
  Group_FreeChildren(top);
  World_RemoveNode(world, top);
  World_Free(world, top);
  world->mTopGroup = nullptr;
}

// Segment of the World's own, created when the engine hands in none and a
// number is configured (named after the number, laid out, magic word 0).
void World_AttachSegment(World* world, const WorldConfig& config) {
  WorldPrivate* wp = world->mPrivate;
  if (config.sharedMemory) {
    wp->mSharedMemory = config.sharedMemory;
    wp->mOwnsSharedMemory = false;
  } else if (config.sharedMemoryId != 0) {
    std::unique_ptr<SharedSegment> segment = createSharedSegment(config.sharedMemoryId);
    wp->mSharedMemory = segment.release();
    wp->mOwnsSharedMemory = wp->mSharedMemory != nullptr;
  } else {
    wp->mSharedMemory = nullptr;
    wp->mOwnsSharedMemory = false;
  }
}

void World_Build(World* world, const WorldConfig& config) {
  WorldPrivate* wp = world->mPrivate;

  if (config.blockSize < 1 || config.blockSize > kMaxBlockSize)
    throw std::runtime_error("invalid block size " + std::to_string(config.blockSize));
  if (config.maxNodes > kMaxTableCapacity || config.maxGraphDefs > kMaxTableCapacity)
    throw std::runtime_error("maxNodes or maxGraphDefs too large");
  if (uint64_t{config.numInputs} + config.numOutputs > config.numAudioBuses)
    throw std::runtime_error("numInputs + numOutputs exceed numAudioBuses");

  // Real-time pool: one preallocated region, so that commands on the audio
  // thread never reach the system allocator.
  const size_t available = Memory_RegionAvailable(MemoryKind::Fast);
  size_t poolSize = size_t{config.realTimeMemoryKB} * 1024;
  if (available <= kPoolOverhead)
    poolSize = 0;
  else
    poolSize = std::min(poolSize, available - kPoolOverhead);
  if (poolSize > 0) {
    wp->mPoolRegion = Memory_AllocRegion(MemoryKind::Fast, poolSize + kPoolOverhead, false);
    if (!wp->mPoolRegion) {
      ring_log("World_New: RT pool (%zu bytes) did not fit Fast, falling back to Bulk\n", poolSize + kPoolOverhead);
      wp->mPoolRegion = Memory_AllocRegion(MemoryKind::Bulk, poolSize + kPoolOverhead, true);
    }
  }
  wp->mPool = new RtPool(WorldPool_NewArea, WorldPool_ReleaseArea, poolSize, 0, wp);

  wp->mQuitting = false;
  wp->mGraphDefs = new HashTable(static_cast<int32_t>(config.maxGraphDefs), false, offsetof(NodeType, mName),
                                 offsetof(NodeType, mHash));
  wp->mNodes = new IdHashTable(wp->mPool, static_cast<int32_t>(config.maxNodes), false);

  wp->mMaxClients = config.maxClients;
  wp->mNotifyChannel = config.notifyChannel;
  if (config.maxClients > 0) {
    wp->mClients.mRoutes = new ReplyRoute[config.maxClients];
    wp->mClients.mIds = new int32_t[config.maxClients];
    wp->mClients.mCapacity = config.maxClients;
    wp->mFreeClientIds.mIds = new int32_t[config.maxClients];
    wp->mFreeClientIds.mCapacity = config.maxClients;
    for (uint32_t i = 0; i < config.maxClients; ++i) wp->mFreeClientIds.PushBack(static_cast<int32_t>(i));
  }
  wp->mHiddenNodeId = -8;
  wp->mRecentNodeId = -8;

  world->mNumUnits = 0;
  world->mNumGraphs = 0;
  world->mNumGroups = 0;
  world->mBlockCount = 0;
  world->mSampleOffset = 0;
  world->mSubsampleOffset = 0.f;
  world->mBlockSize = static_cast<int32_t>(config.blockSize);
  world->mNumAudioBuses = config.numAudioBuses;
  world->mNumControlBuses = config.numControlBuses;
  world->mNumInputs = config.numInputs;
  world->mNumOutputs = config.numOutputs;
  world->mVerbosityLevel = config.verbosity;
  world->mFailReplies = 1;
  world->mBundleFailReplies = 0;

  World_AttachSegment(world, config);

  world->mControlBuses = HeapArray<float>(config.numControlBuses, "control buses");
  world->mNumSharedControlValues = 0;
  world->mSharedControlValues = config.sharedControlValues;
  world->mAudioBuses = HeapArray<float>(size_t{config.numAudioBuses} * config.blockSize, "audio buses");
  world->mAudioBusStamps = HeapArray<int32_t>(config.numAudioBuses, "audio bus stamps");
  world->mControlBusStamps = HeapArray<int32_t>(config.numControlBuses, "control bus stamps");
  world->mNumBuffers = config.numBuffers;
  world->mBuffers = HeapArray<SoundBuffer>(config.numBuffers, "buffers");
  world->mBufferMirror = HeapArray<SoundBuffer>(config.numBuffers, "buffer mirror");
  world->mBufferUpdates = HeapArray<int32_t>(size_t{config.numBuffers} * 2, "buffer updates");

  World_CreateTopGroup(world);

  world->mIsRealTime = config.realTime;
  world->mInterface = PluginInterface_Get();

  // A synth draws from the first generator, so there is always one, seeded.
  const uint32_t numRGens = std::max<uint32_t>(config.numRGens, 1);
  world->mRandomGenerators = new RGen[numRGens];
  world->mNumRandomGenerators = config.numRGens;
  for (uint32_t i = 0; i < numRGens; ++i) RGen_Seed(&world->mRandomGenerators[i], makeTimeSeed());

  world->mNrtLock = new std::mutex;
  world->mTeardownLock = new std::mutex;

  world->mFileAccessRoot = config.fileAccessRoot;
  wp->mMaxWireBuffers = config.maxWireBuffers;
  wp->mWireBufferArea = nullptr;

  platform::cpu_flush_denormals();
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation, bring-up, teardown

namespace {

// Why the last World_New returned null, for World_BringUp's error. Written
// on the thread that brings the World up, before the null is returned.
char gWorldNewFailure[512];

}  // namespace

World* World_New(const WorldConfig& config) {
  World* world = nullptr;
  gWorldNewFailure[0] = '\0';
  try {
    // The FFT service's tables (built before main already; this call finds
    // them built and returns).
    Fft_InitTablesThunk();
    World_InitProcess();
    PluginRegistry_LoadFamilies(config.unitFamilies);

    void* wmem = orvane_heap_calloc(1, sizeof(World));
    void* pmem = orvane_heap_calloc(1, sizeof(WorldPrivate));
    if (!wmem || !pmem) {
      orvane_heap_free(wmem);
      orvane_heap_free(pmem);
      throw std::runtime_error("engine heap exhausted: World");
    }
    world = new (wmem) World{};
    world->mPrivate = new (pmem) WorldPrivate{};

    World_Build(world, config);
    return world;
  } catch (const std::exception& e) {
    // A boot a quit signal stopped is no fault to report.
    if (!Memory_FillStopped()) platform::hostLog("[World_New] EXCEPTION: %s\n", e.what());
    // Without the line end some texts carry: it goes into a line of its own.
    std::snprintf(gWorldNewFailure, sizeof gWorldNewFailure, "%.*s", static_cast<int>(std::strcspn(e.what(), "\n")),
                  e.what());
  } catch (...) {
    platform::hostLog("[World_New] UNKNOWN EXCEPTION\n");
  }
  World_Cleanup(world, true);
  return nullptr;
}

World* World_BringUp(const WorldConfig& config, const char** error) {
  if (error) *error = nullptr;
  World* world = World_New(config);
  if (!world) {
    // What refused the World (its shared segment, its memory), not only
    // that it was refused.
    if (error) *error = gWorldNewFailure[0] != '\0' ? gWorldNewFailure : "World_New returned null";
    return nullptr;
  }
  World_ApplySampleRate(world, static_cast<double>(config.preferredSampleRate));

  auto fail = [&](const char* text) -> World* {
    if (error) *error = text;
    World_Cleanup(world, false);
    return nullptr;
  };

  if (!world->mAudioBusStamps || !world->mControlBusStamps) return fail("bus-touched arrays not allocated");

  WorldPrivate* wp = world->mPrivate;
  if (!world->mRunning) {
    world->mBlockCount = 0;
    // Gigabytes for the largest counts, in steps a quit signal ends.
    if (!Memory_FillWordsUnlessQuitting(world->mAudioBusStamps, world->mNumAudioBuses, -1) ||
        !Memory_FillWordsUnlessQuitting(world->mControlBusStamps, world->mNumControlBuses, -1))
      return fail(kQuittingText);
    const size_t wireFloats = size_t{wp->mMaxWireBuffers} * static_cast<size_t>(world->mBlockSize);
    wp->mWireBufferArea = wireFloats ? static_cast<float*>(orvane_heap_alloc(wireFloats * sizeof(float))) : nullptr;
    wp->mTriggers.Reset();
    wp->mNodeMsgs.Reset();
    wp->mNodeEvents.Reset();
    world->mRunning = true;
  }
  if (!wp->mWireBufferArea) return fail("wire buffer allocation failed");
  return world;
}

void World_Cleanup(World* world, bool unload) {
  if (!world) return;
  (void)unload;  // unloading plug-ins has nothing to do: families are linked in
  WorldPrivate* wp = world->mPrivate;

  world->mRunning = false;
  if (wp && wp->mPool) World_FreeTopGroup(world);
  // With the synths gone, the library's definitions are freed too: they are
  // no use to a later World, and would otherwise be lost.
  if (wp && wp->mGraphDefs) GraphDef_FreeAll(world);

  if (world->mTeardownLock) world->mTeardownLock->lock();
  if (wp) {
    orvane_heap_free(wp->mWireBufferArea);
    wp->mWireBufferArea = nullptr;
  }
  delete world->mNrtLock;
  world->mNrtLock = nullptr;
  if (world->mTeardownLock) {
    world->mTeardownLock->unlock();
    delete world->mTeardownLock;
    world->mTeardownLock = nullptr;
  }

  if (world->mBufferMirror || world->mBuffers) {
    for (uint32_t i = 0; i < world->mNumBuffers; ++i) {
      SoundBuffer* mirror = world->mBufferMirror ? &world->mBufferMirror[i] : nullptr;
      SoundBuffer* live = world->mBuffers ? &world->mBuffers[i] : nullptr;
      float* mirrorData = mirror ? mirror->mData : nullptr;
      SNDFILE* mirrorFile = mirror ? mirror->mSndFile : nullptr;
      // Data installed by "b_allocPtr" go back as the block the heap issued;
      // the heap ignores (and logs) anything it did not issue.
      if (mirrorData) buffer_data_release(mirrorData);
      if (live && live->mData && live->mData != mirrorData) buffer_data_release(live->mData);
      // An open file belongs to the command-side record; the unit-side copy
      // may still name a file "b_close" has closed since.
      if (mirrorFile) sf_close(mirrorFile);
    }
  }
  orvane_heap_free(world->mBufferMirror);
  orvane_heap_free(world->mBuffers);
  orvane_heap_free(world->mBufferUpdates);
  orvane_heap_free(world->mAudioBusStamps);
  orvane_heap_free(world->mControlBusStamps);
  orvane_heap_free(world->mControlBuses);
  orvane_heap_free(world->mAudioBuses);
  world->mBufferMirror = world->mBuffers = nullptr;
  world->mBufferUpdates = world->mAudioBusStamps = world->mControlBusStamps = nullptr;
  world->mControlBuses = world->mAudioBuses = nullptr;

  if (wp) World_ReleaseSharedMemory(world);

  delete[] world->mRandomGenerators;
  world->mRandomGenerators = nullptr;
  if (wp) {
    delete[] wp->mClients.mRoutes;
    delete[] wp->mClients.mIds;
    delete[] wp->mFreeClientIds.mIds;
    wp->mClients = NotifyClients{};
    wp->mFreeClientIds = ClientIdQueue{};
    delete wp->mNodes;  // its slot array goes back to mPool
    wp->mNodes = nullptr;
    delete wp->mGraphDefs;
    wp->mGraphDefs = nullptr;
    if (wp->mPool) {
      wp->mPool->freeAll();
      delete wp->mPool;
      wp->mPool = nullptr;
    }
    // A region reserved but never handed to the pool.
    if (wp->mPoolRegion) {
      Memory_FreeRegion(wp->mPoolRegion);
      wp->mPoolRegion = nullptr;
    }
    wp->~WorldPrivate();
    orvane_heap_free(wp);
  }
  world->~World();
  orvane_heap_free(world);
}

void World_ApplySampleRate(World* world, double sampleRate) {
  world->mSampleRate = sampleRate;
  RateInfo_Init(&world->mAudioRate, sampleRate, world->mBlockSize);
  RateInfo_Init(&world->mControlRate, sampleRate / world->mBlockSize, 1);
}

void World_ReleaseSharedMemory(World* world) {
  WorldPrivate* wp = world->mPrivate;
  if (wp->mOwnsSharedMemory && wp->mSharedMemory) delete wp->mSharedMemory;
  // A segment handed in by the engine is the engine's to release.
  if (wp->mOwnsSharedMemory) wp->mSharedMemory = nullptr;
  wp->mOwnsSharedMemory = false;
}

// ---------------------------------------------------------------------------
// The block

void World_BeginBlock(World* world) {
  if (world->mAudioBuses && world->mNumOutputs > 0)
    std::memset(world->mAudioBuses, 0,
                size_t{world->mNumOutputs} * static_cast<size_t>(world->mBlockSize) * sizeof(float));
  // The block count wraps: count in unsigned arithmetic.
  world->mBlockCount = static_cast<int32_t>(static_cast<uint32_t>(world->mBlockCount) + 1u);
}

void World_RunBlock(World* world, uint32_t numInputsDelivered) {
  world->mSampleOffset = 0;
  world->mSubsampleOffset = 0.f;
  if (numInputsDelivered != 0 && world->mAudioBusStamps) {
    const uint32_t n = std::min(numInputsDelivered, world->mNumInputs);
    int32_t* stamps = world->mAudioBusStamps + world->mNumOutputs;
    for (uint32_t i = 0; i < n; ++i) stamps[i] = world->mBlockCount;
  }
  World_Run(world);
}

void World_Run(World* world) {
  if (!world) {
    ring_log("ERROR: World_Run called with null World");
    return;
  }
  Group* top = world->mTopGroup;
  if (!top) {
    ring_log("ERROR: World_Run: mTopGroup is null");
    return;
  }
  if (!top->mCalcFunc) {
    ring_log("ERROR: World_Run: TopGroup has null mCalcFunc");
    return;
  }
  top->mCalcFunc(top);
}

void World_DrainFifos(World* world) { NodeFifos_Drain(world); }

// ---------------------------------------------------------------------------
// Lookups and locks

GraphDef* World_FindGraphDef(World* world, const int32_t* name) {
  if (!world || !name || !world->mPrivate->mGraphDefs) return nullptr;
  return static_cast<GraphDef*>(world->mPrivate->mGraphDefs->find(Hash_Name(name), name));
}

void World_LockNrt(World* world) {
  // std::mutex::lock raises std::system_error when the mutex fails.
  world->mNrtLock->lock();
}

void World_UnlockNrt(World* world) { world->mNrtLock->unlock(); }

// ---------------------------------------------------------------------------
// The real-time pool

void* World_Alloc(World* world, size_t size) { return world->mPrivate->mPool->alloc(size); }

void* World_Realloc(World* world, void* block, size_t size) { return world->mPrivate->mPool->realloc(block, size); }

void World_Free(World* world, void* block) { world->mPrivate->mPool->free(block); }

size_t World_FreeRtMemory(World* world) { return world->mPrivate->mPool->totalFree(); }

size_t RtPool_LargestFree(World* world) { return world->mPrivate->mPool->largestFree(); }

// ---------------------------------------------------------------------------
// Notified clients

int32_t NotifyClients::IndexOf(const ReplyRoute& route) const {
  // Binary search in ReplyRoute_Compare order; equality decides the match.
  const ReplyRoute* first = std::lower_bound(begin(), end(), route, ReplyRouteLess{});
  if (first != end() && ReplyRoute_Equals(*first, route)) return static_cast<int32_t>(first - mRoutes);
  return -1;
}

bool NotifyClients::Insert(const ReplyRoute& route, int32_t id) {
  if (mCount >= mCapacity || IndexOf(route) >= 0) return false;
  const ReplyRoute* pos = std::lower_bound(begin(), end(), route, ReplyRouteLess{});
  const uint32_t at = static_cast<uint32_t>(pos - mRoutes);
  for (uint32_t i = mCount; i > at; --i) {
    mRoutes[i] = mRoutes[i - 1];
    mIds[i] = mIds[i - 1];
  }
  mRoutes[at] = route;
  mIds[at] = id;
  ++mCount;
  return true;
}

bool NotifyClients::Erase(const ReplyRoute& route, int32_t* id) {
  const int32_t at = IndexOf(route);
  if (at < 0) return false;
  if (id) *id = mIds[at];
  for (uint32_t i = static_cast<uint32_t>(at); i + 1 < mCount; ++i) {
    mRoutes[i] = mRoutes[i + 1];
    mIds[i] = mIds[i + 1];
  }
  --mCount;
  return true;
}

bool ClientIdQueue::PushBack(int32_t id) {
  if (mCount >= mCapacity) return false;
  mIds[(mHead + mCount) % mCapacity] = id;
  ++mCount;
  return true;
}

bool ClientIdQueue::PopFront(int32_t* id) {
  if (mCount == 0) return false;
  if (id) *id = mIds[mHead];
  mHead = (mHead + 1) % mCapacity;
  --mCount;
  return true;
}

bool ClientIdQueue::Take(int32_t id) {
  for (uint32_t i = 0; i < mCount; ++i) {
    if (At(i) != id) continue;
    // Close the gap, keeping the order of the others.
    for (uint32_t j = i; j + 1 < mCount; ++j) mIds[(mHead + j) % mCapacity] = mIds[(mHead + j + 1) % mCapacity];
    --mCount;
    return true;
  }
  return false;
}

int32_t World_FindClient(World* world, const ReplyRoute& route) {
  const NotifyClients& clients = world->mPrivate->mClients;
  const int32_t at = clients.IndexOf(route);
  return at < 0 ? -1 : clients.mIds[at];
}

int32_t World_RegisterClient(World* world, const ReplyRoute& route, int32_t requestedId) {
  WorldPrivate* wp = world->mPrivate;
  const int32_t present = World_FindClient(world, route);
  if (present >= 0) return present;
  if (wp->mClients.mCount >= wp->mMaxClients || wp->mFreeClientIds.mCount == 0) return -1;
  int32_t id = -1;
  if (requestedId != -1 && wp->mFreeClientIds.Take(requestedId))
    id = requestedId;
  else
    wp->mFreeClientIds.PopFront(&id);
  wp->mClients.Insert(route, id);
  if (wp->mNotifyChannel) wp->mNotifyChannel->clientsChanged();
  return id;
}

bool World_UnregisterClient(World* world, const ReplyRoute& route) {
  WorldPrivate* wp = world->mPrivate;
  int32_t id = -1;
  if (!wp->mClients.Erase(route, &id)) return false;
  wp->mFreeClientIds.PushBack(id);
  if (wp->mNotifyChannel) wp->mNotifyChannel->clientsChanged();
  return true;
}

// ---------------------------------------------------------------------------
// RateInfo, SoundBuffer

void RateInfo_Init(RateInfo* info, double sampleRate, int32_t length) {
  info->mSampleRate = sampleRate;
  info->mSampleDur = 1.0 / sampleRate;
  info->mBlockDur = length / sampleRate;
  info->mBlockRate = sampleRate / length;
  info->mSlopeFactor = 1.0 / length;
  info->mRadiansPerSample = 6.283185307179586 / sampleRate;
  info->mBlockLength = length;
  info->mFilterLoops = length / 3;
  info->mFilterRemain = length - 3 * (length / 3);
  info->mFilterSlope = info->mFilterLoops == 0 ? 0.0 : 1.0 / info->mFilterLoops;
}

int32_t SoundBuffer_PowerOfTwoBelow(int32_t n) {
  uint32_t p = 1;
  while (p <= static_cast<uint32_t>(n) / 2) p <<= 1;
  return static_cast<int32_t>(p);
}

// The largest buffer is one block of the engine heap, and memory issued for
// "b_allocPtr" follows the same limit.
static_assert(kSoundBufferMaxSamples * sizeof(float) <= RtPool::kMaxRequestBytes);
static_assert(kSoundBufferMaxSamples == kBufferBlockMaxSamples);

int32_t SoundBuffer_AllocData(SoundBuffer* buf, int32_t channels, int32_t frames, double sampleRate) {
  if (channels < 1 || frames < 1) return 1;
  const int64_t samples = int64_t{channels} * frames;
  if (samples > kSoundBufferMaxSamples) return 1;
  float* data = static_cast<float*>(orvane_heap_calloc(static_cast<size_t>(samples), sizeof(float)));
  // A failed allocation leaves the buffer as it was.
  if (!data) return 1;
  const int32_t p = SoundBuffer_PowerOfTwoBelow(static_cast<int32_t>(samples));
  buf->mData = data;
  buf->mChannels = channels;
  buf->mSamples = static_cast<int32_t>(samples);
  buf->mFrames = frames;
  buf->mMask = p - 1;
  buf->mMask1 = p - 2;
  buf->mSampleRate = sampleRate;
  buf->mSampleDur = 1.0 / sampleRate;
  return 0;
}

bool World_SendFifoMsg(World* /*world*/, FifoMsg* /*msg*/) { return false; }

}  // namespace orvane
