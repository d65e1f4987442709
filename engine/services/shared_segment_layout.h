// Byte layout of the named shared segment and of every area in it.
//
// The segment is read and written by other processes (monitors, a co-located
// command peer), so every offset and size here is a fixed interface: the
// static_asserts below pin them. The segment is little-endian; words are
// 32-bit unsigned unless a field says otherwise.
//
//   segment 0x000000  128 bytes      SharedSegmentHeader
//   segment 0x000080  0x679680 bytes engine area (offsets "E" relative to it)
//   segment 0x679700  0x60040 bytes  peer command plane
//
// Without a segment the engine runtime keeps a process-local engine area of
// the same size and internal layout (engine/services/engine_runtime_state.h).
//
// Fields that several threads or processes change at once are std::atomic
// (always lock-free, so they work across processes in shared memory); the
// rest are plain words written by one party.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "engine/services/world_sizes.h"

namespace orvane {

static_assert(std::endian::native == std::endian::little, "the shared segment is little-endian");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "segment atomics must be lock-free");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "segment atomics must be lock-free");
static_assert(sizeof(std::atomic<uint32_t>) == 4 && sizeof(std::atomic<uint64_t>) == 8);

// ---------------------------------------------------------------------------
// Segment map (offsets from the segment start)

inline constexpr uint32_t kSharedSegmentMagic = 0x5C09E008;
inline constexpr uint32_t kSharedSegmentSize = 7'182'144;
inline constexpr uint32_t kSegmentHeaderSize = 128;
inline constexpr uint32_t kEngineAreaSegmentOffset = 0x80;
inline constexpr uint32_t kEngineAreaSize = 6'788'736;  // 0x679680
inline constexpr uint32_t kPeerPlaneSegmentOffset = 0x679700;
inline constexpr uint32_t kPeerPlaneSize = 0x60040;

// ---------------------------------------------------------------------------
// Engine area map (offsets from the engine area start)

inline constexpr uint32_t kInRingOffset = 0x000000;
inline constexpr uint32_t kInRingSize = 0xC0000;
inline constexpr uint32_t kOutRingOffset = 0xC0000;
inline constexpr uint32_t kOutRingSize = 0x20000;
inline constexpr uint32_t kNotifyRingOffset = 0xE0000;
inline constexpr uint32_t kNotifyRingSize = 0x10000;
inline constexpr uint32_t kRingControlOffset = 0xF0000;
inline constexpr uint32_t kRingControlSize = 48;
inline constexpr uint32_t kEngineMetricsOffset = 0xF0030;
inline constexpr uint32_t kEngineMetricsWords = 52;
inline constexpr uint32_t kEngineMetricsSize = kEngineMetricsWords * 4;
inline constexpr uint32_t kNodeTreeOffset = 0xF0100;
inline constexpr uint32_t kNodeTreeHeaderSize = 16;
inline constexpr uint32_t kNodeTreeEntrySize = 72;
inline constexpr uint32_t kNodeTreeCapacity = 1024;
inline constexpr uint32_t kNodeTreeEntriesOffset = kNodeTreeOffset + kNodeTreeHeaderSize;  // 0xF0110
inline constexpr uint32_t kNodeTreeAreaSize = kNodeTreeHeaderSize + kNodeTreeCapacity * kNodeTreeEntrySize;
// 64-bit word written 0 at every device start; nothing reads it.
inline constexpr uint32_t kDeviceStartReservedOffset = 0x102110;
// Word written 0 at bring-up and every device start; nothing reads it.
inline constexpr uint32_t kBringUpReservedOffset = 0x102118;
// Signed clock offset in ms, written by "/orvane/clock/offset"; for outside readers.
inline constexpr uint32_t kClockOffsetMsOffset = 0x10211C;
// ClockState belongs to the clock subsystem; the layout only reserves its place.
inline constexpr uint32_t kClockStateOffset = 0x102120;
inline constexpr uint32_t kClockStateSize = 32;
inline constexpr uint32_t kAudioTapOffset = 0x102140;
inline constexpr uint32_t kAudioTapCount = 4;
inline constexpr uint32_t kAudioTapStride = 384'032;
inline constexpr uint32_t kAudioTapCapacityFrames = 48'000;
inline constexpr uint32_t kAudioTapDataBytes = 384'000;
inline constexpr uint32_t kWorldOptionsOffset = 0x2791C0;
inline constexpr uint32_t kWorldOptionsSize = 80;
inline constexpr uint32_t kScopeAreaOffset = 0x279210;
inline constexpr uint32_t kScopeAreaHeaderSize = 32;
inline constexpr uint32_t kScopeSlotCount = 32;
inline constexpr uint32_t kScopeSlotStride = 0x20020;
inline constexpr uint32_t kScopeSlotHeaderSize = 32;
inline constexpr uint32_t kScopeSlotFrames = 0x4000;
inline constexpr uint32_t kScopeSlotChannels = 2;
inline constexpr uint32_t kScopeSlotsOffset = kScopeAreaOffset + kScopeAreaHeaderSize;
inline constexpr uint32_t kScopeAreaSize = kScopeAreaHeaderSize + kScopeSlotCount * kScopeSlotStride;
inline constexpr uint32_t kEngineStatsOffset = 0x679630;
inline constexpr uint32_t kEngineStatsSize = 48;
// AudioClockSnapshot belongs to the clock subsystem; the layout reserves its place.
inline constexpr uint32_t kAudioClockSnapshotOffset = 0x679660;
inline constexpr uint32_t kAudioClockSnapshotSize = 32;

// ---------------------------------------------------------------------------
// Peer command plane (offsets from the plane start)

inline constexpr uint32_t kPeerPlaneHeaderSize = 64;
inline constexpr uint32_t kPeerCommandRingOffset = 64;
inline constexpr uint32_t kPeerCommandRingSize = 0x40000;
inline constexpr uint32_t kPeerReplyRingOffset = 0x40040;
inline constexpr uint32_t kPeerReplyRingSize = 0x20000;

// ---------------------------------------------------------------------------
// Records

// Status flags in RingControlBlock::statusFlags.
inline constexpr uint32_t kStatusOutWriteFailed = 1;
inline constexpr uint32_t kStatusBringUpFailed = 4;
inline constexpr uint32_t kStatusInBadLength = 8;

struct SharedSegmentHeader {
  uint32_t magic;                     // +0   kSharedSegmentMagic once the engine is up; 0 before
  uint32_t headerSize;                // +4   128
  uint32_t engineAreaSize;            // +8
  uint32_t inRingOffset;              // +12  E
  uint32_t inRingSize;                // +16
  uint32_t outRingOffset;             // +20  E
  uint32_t outRingSize;               // +24
  uint32_t notifyRingOffset;          // +28  E
  uint32_t notifyRingSize;            // +32
  uint32_t ringControlOffset;         // +36  E
  uint32_t metricsOffset;             // +40  E
  uint32_t metricsWords;              // +44
  uint32_t nodeTreeOffset;            // +48  E
  uint32_t nodeTreeHeaderSize;        // +52
  uint32_t nodeTreeEntrySize;         // +56
  uint32_t nodeTreeCapacity;          // +60
  uint32_t audioTapOffset;            // +64  E
  uint32_t audioTapCount;             // +68
  uint32_t audioTapStride;            // +72
  uint32_t scopeAreaOffset;           // +76  E
  uint32_t scopeAreaHeaderSize;       // +80
  uint32_t scopeSlotCount;            // +84
  uint32_t scopeSlotStride;           // +88
  uint32_t scopeSlotHeaderSize;       // +92
  uint32_t scopeSlotFrames;           // +96
  uint32_t scopeSlotChannels;         // +100
  uint32_t engineStatsOffset;         // +104 E
  uint32_t audioClockSnapshotOffset;  // +108 E
  uint32_t peerPlaneOffset;           // +112 S (from the segment start)
  uint32_t peerPlaneHeaderSize;       // +116
  uint32_t peerCommandRingSize;       // +120
  uint32_t peerReplyRingSize;         // +124
};

// Ring cursors and counters of the IN, OUT and notify rings. Positions are
// byte offsets into each ring's data.
struct RingControlBlock {
  std::atomic<uint32_t> inWrite;         // +0  IN writers, under inWriterLock
  std::atomic<uint32_t> inRead;          // +4  audio thread
  std::atomic<uint32_t> outWrite;        // +8  audio thread (only writer)
  std::atomic<uint32_t> outRead;         // +12 gateway thread
  std::atomic<uint32_t> notifyWrite;     // +16 notify writers, under a process-local lock
  std::atomic<uint32_t> notifyRead;      // +20 gateway thread
  std::atomic<uint32_t> inSequence;      // +24 next IN sequence number
  std::atomic<uint32_t> outSequence;     // +28
  std::atomic<uint32_t> notifySequence;  // +32
  std::atomic<uint32_t> statusFlags;     // +36 kStatus* bits, set atomically
  std::atomic<uint32_t> inWriterLock;    // +40 shared spin lock: 0 free, else its holder (platform/shared_spin_lock.h)
  uint32_t reserved44;                   // +44
};

// Counters and published values; counters wrap modulo 2^32.
struct EngineMetrics {
  std::atomic<uint32_t> blocksProcessed;          // +0x00
  std::atomic<uint32_t> inMessagesTaken;          // +0x04
  std::atomic<uint32_t> dropped;                  // +0x08 IN/OUT/control refusals, IN corruption
  std::atomic<uint32_t> schedulerDepth;           // +0x0C
  std::atomic<uint32_t> schedulerPeak;            // +0x10
  std::atomic<uint32_t> scheduledDropped;         // +0x14
  std::atomic<uint32_t> sequenceGaps;             // +0x18 missed sequence numbers (IN and OUT readers)
  uint32_t reserved1C;                            // +0x1C
  std::atomic<uint32_t> lateMessages;             // +0x20
  std::atomic<uint32_t> inPacketsAccepted;        // +0x24
  std::atomic<uint32_t> inBytesAccepted;          // +0x28
  std::atomic<uint32_t> outRecordsDelivered;      // +0x2C
  std::atomic<uint32_t> outBytesDelivered;        // +0x30
  uint32_t reserved34;                            // +0x34
  std::atomic<uint32_t> hostRingCorruption;       // +0x38 OUT ring, peer command ring
  std::atomic<uint32_t> debugTextsPosted;         // +0x3C
  std::atomic<uint32_t> debugTextBytes;           // +0x40 at most 960 per text
  std::atomic<uint32_t> inRingUsage;              // +0x44 sampled bytes in use
  std::atomic<uint32_t> outRingUsage;             // +0x48
  std::atomic<uint32_t> notifyRingUsage;          // +0x4C
  std::atomic<uint32_t> inRingPeak;               // +0x50
  std::atomic<uint32_t> outRingPeak;              // +0x54 also raised by the OUT writer
  std::atomic<uint32_t> notifyRingPeak;           // +0x58
  std::atomic<uint32_t> maxLatenessMs;            // +0x5C at most 10,000
  std::atomic<uint32_t> lastLatenessMs;           // +0x60
  std::atomic<uint32_t> lastLateBlock;            // +0x64 blocksProcessed when the last late message was seen
  uint32_t reserved68;                            // +0x68
  std::atomic<uint32_t> linkPeers;                // +0x6C
  std::atomic<uint32_t> linkTempoX1000;           // +0x70
  std::atomic<uint32_t> linkBeatX100;             // +0x74
  std::atomic<uint32_t> linkPhaseX100;            // +0x78
  std::atomic<uint32_t> linkPlaying;              // +0x7C
  std::atomic<uint32_t> linkAudioInChannels;      // +0x80
  std::atomic<uint32_t> linkAudioInSampleRate;    // +0x84
  std::atomic<uint32_t> linkAudioInShortRenders;  // +0x88
  std::atomic<uint32_t> linkAudioInMaxBufferMs;   // +0x8C
  std::atomic<uint32_t> linkAudioInRatePpm;       // +0x90
  std::atomic<uint32_t> linkAudioPublished;       // +0x94
  std::atomic<uint32_t> linkAudioSinks;           // +0x98
  std::atomic<uint32_t> reserved9C;               // +0x9C written 0 at bring-up
  std::atomic<uint32_t> interfaceVersion;         // +0xA0 kEngineInterfaceVersion
  std::atomic<uint32_t> reservedA4;               // +0xA4 written 0 at bring-up
  std::atomic<uint32_t> sampleRate;               // +0xA8 rounded
  std::atomic<uint32_t> blockSize;                // +0xAC
  std::atomic<uint32_t> outputChannels;           // +0xB0
  std::atomic<uint32_t> inputChannels;            // +0xB4
  std::atomic<uint32_t> tempoX1000;               // +0xB8
  std::atomic<uint32_t> beatX100;                 // +0xBC
  std::atomic<uint32_t> phaseX100;                // +0xC0
  std::atomic<uint32_t> playing;                  // +0xC4
  uint32_t reservedC8;                            // +0xC8
  uint32_t reservedCC;                            // +0xCC
};

inline constexpr uint32_t kEngineInterfaceVersion = 71;

// Node-tree mirror: header, then kNodeTreeCapacity entries (maintained by the
// node-tree mirror of the engine runtime).
struct NodeTreeHeader {
  std::atomic<uint32_t> nodeCount;      // +0
  std::atomic<uint32_t> changeCounter;  // +4 after every add, move and removal
  std::atomic<uint32_t> droppedFull;    // +8 nodes not mirrored because it was full
  uint32_t reserved;                    // +12 left at 0xFFFFFFFF by bring-up
};

struct NodeTreeEntry {
  int32_t nodeId;        // +0  -1 marks a free entry
  int32_t parentId;      // +4  or -1
  int32_t isGroup;       // +8  1 group, 0 synth
  int32_t prevId;        // +12 or -1
  int32_t nextId;        // +16 or -1
  int32_t firstChildId;  // +20 groups only, or -1
  char name[32];         // +24 "group", the definition's name, or "unknown"; zero-terminated
  uint64_t reserved56;   // +56 written 0
  uint64_t reserved64;   // +64 written 0
};

struct AudioTapSlot {
  std::atomic<uint32_t> active;         // +0  0 or 1
  uint32_t sampleRate;                  // +4
  uint32_t channels;                    // +8  1 or 2
  uint32_t capacityFrames;              // +12 48,000
  std::atomic<uint64_t> writePosition;  // +16 frames
  uint8_t reserved24[8];                // +24
  float data[kAudioTapDataBytes / 4];   // +32 interleaved, two channels at most
};

// The options from which bring-up builds the World's configuration.
struct WorldOptionsBlock {
  uint32_t reserved0;   // +0
  WorldSizes sizes;     // +4 .. +44 in the order of WorldSizes
  double reserved48;    // +48 written 0.0
  uint32_t realTime;    // +56 written 1; the World's real-time flag
  uint32_t sampleRate;  // +60 rounded
  uint32_t reserved64;  // +64 written 0; no World setting reads it
  uint32_t reserved68;  // +68 written 0
  uint32_t udpPort;     // +72 names a segment when the World would need its own
  uint32_t reserved76;  // +76
};

struct ScopeAreaHeader {
  uint32_t slotCount;                   // +0  32
  std::atomic<uint32_t> slotsInUse;     // +4
  uint32_t framesPerSlot;               // +8  16,384
  std::atomic<uint32_t> changeCounter;  // +12 every claim and release
  uint8_t reserved16[16];               // +16 zero
};

struct ScopeSlot {
  std::atomic<uint32_t> active;                       // +0
  uint32_t channels;                                  // +4 1 or 2
  uint32_t frames;                                    // +8 16,384
  uint32_t reserved12;                                // +12
  std::atomic<uint64_t> writePosition;                // +16
  uint64_t basePosition;                              // +24 engine sample position of the first write; 0 at claim
  float data[kScopeSlotFrames * kScopeSlotChannels];  // +32 interleaved
};

struct EngineStats {
  std::atomic<uint32_t> synthDefinitions;     // +0  every 64 blocks
  std::atomic<uint32_t> buffersWithData;      // +4
  std::atomic<uint32_t> bufferDataBytes;      // +8
  std::atomic<uint32_t> loadAverageX100;      // +12 percent x 100
  std::atomic<uint32_t> loadPeakX100;         // +16
  std::atomic<uint32_t> overruns;             // +20
  std::atomic<uint32_t> gatewayDrainMaxUs;    // +24 since start
  std::atomic<uint32_t> gatewayDrainNowUs;    // +28 in progress
  std::atomic<uint32_t> gatewayDrainMax60Us;  // +32 last 60 s
  uint32_t reserved36[3];                     // +36 .. +44
};

struct PeerPlaneHeader {
  uint32_t peerReserved0;               // +0
  uint32_t peerReserved4;               // +4
  std::atomic<uint32_t> commandWrite;   // +8  peer
  std::atomic<uint32_t> commandRead;    // +12 engine
  uint32_t peerReserved16;              // +16
  uint32_t peerReserved20;              // +20
  std::atomic<uint32_t> replyWrite;     // +24 engine
  std::atomic<uint32_t> replyRead;      // +28 peer
  std::atomic<uint32_t> replySequence;  // +32
  std::atomic<uint32_t> replyRefused;   // +36 refused for lack of space
  uint32_t commandRingSize;             // +40 0x40000
  uint32_t replyRingSize;               // +44 0x20000
  uint32_t reserved48[4];               // +48 .. +60
};

// ---------------------------------------------------------------------------
// Pinned sizes and offsets

static_assert(sizeof(SharedSegmentHeader) == kSegmentHeaderSize);
static_assert(offsetof(SharedSegmentHeader, engineStatsOffset) == 104);
static_assert(offsetof(SharedSegmentHeader, peerPlaneOffset) == 112);
static_assert(offsetof(SharedSegmentHeader, peerReplyRingSize) == 124);

static_assert(sizeof(RingControlBlock) == kRingControlSize);
static_assert(offsetof(RingControlBlock, outWrite) == 8);
static_assert(offsetof(RingControlBlock, notifyWrite) == 16);
static_assert(offsetof(RingControlBlock, inSequence) == 24);
static_assert(offsetof(RingControlBlock, statusFlags) == 36);
static_assert(offsetof(RingControlBlock, inWriterLock) == 40);

static_assert(sizeof(EngineMetrics) == kEngineMetricsSize);
static_assert(offsetof(EngineMetrics, dropped) == 0x08);
static_assert(offsetof(EngineMetrics, sequenceGaps) == 0x18);
static_assert(offsetof(EngineMetrics, inPacketsAccepted) == 0x24);
static_assert(offsetof(EngineMetrics, outRecordsDelivered) == 0x2C);
static_assert(offsetof(EngineMetrics, hostRingCorruption) == 0x38);
static_assert(offsetof(EngineMetrics, debugTextsPosted) == 0x3C);
static_assert(offsetof(EngineMetrics, debugTextBytes) == 0x40);
static_assert(offsetof(EngineMetrics, inRingPeak) == 0x50);
static_assert(offsetof(EngineMetrics, outRingPeak) == 0x54);
static_assert(offsetof(EngineMetrics, maxLatenessMs) == 0x5C);
static_assert(offsetof(EngineMetrics, lastLateBlock) == 0x64);
static_assert(offsetof(EngineMetrics, linkPeers) == 0x6C);
static_assert(offsetof(EngineMetrics, linkAudioInChannels) == 0x80);
static_assert(offsetof(EngineMetrics, linkAudioSinks) == 0x98);
static_assert(offsetof(EngineMetrics, reserved9C) == 0x9C);
static_assert(offsetof(EngineMetrics, interfaceVersion) == 0xA0);
static_assert(offsetof(EngineMetrics, reservedA4) == 0xA4);
static_assert(offsetof(EngineMetrics, sampleRate) == 0xA8);
static_assert(offsetof(EngineMetrics, inputChannels) == 0xB4);
static_assert(offsetof(EngineMetrics, tempoX1000) == 0xB8);
static_assert(offsetof(EngineMetrics, playing) == 0xC4);

static_assert(sizeof(NodeTreeHeader) == kNodeTreeHeaderSize);
static_assert(sizeof(NodeTreeEntry) == kNodeTreeEntrySize);
static_assert(offsetof(NodeTreeEntry, name) == 24);
static_assert(offsetof(NodeTreeEntry, reserved56) == 56);
static_assert(offsetof(NodeTreeEntry, reserved64) == 64);

static_assert(sizeof(AudioTapSlot) == kAudioTapStride);
static_assert(offsetof(AudioTapSlot, writePosition) == 16);
static_assert(offsetof(AudioTapSlot, data) == 32);

static_assert(sizeof(WorldOptionsBlock) == kWorldOptionsSize);
static_assert(offsetof(WorldOptionsBlock, sizes) == 4);
static_assert(offsetof(WorldOptionsBlock, sizes) + offsetof(WorldSizes, numRGens) == 44);
static_assert(offsetof(WorldOptionsBlock, reserved48) == 48);
static_assert(offsetof(WorldOptionsBlock, realTime) == 56);
static_assert(offsetof(WorldOptionsBlock, sampleRate) == 60);
static_assert(offsetof(WorldOptionsBlock, reserved64) == 64);
static_assert(offsetof(WorldOptionsBlock, reserved68) == 68);
static_assert(offsetof(WorldOptionsBlock, udpPort) == 72);

static_assert(sizeof(ScopeAreaHeader) == kScopeAreaHeaderSize);
static_assert(sizeof(ScopeSlot) == kScopeSlotStride);
static_assert(offsetof(ScopeSlot, writePosition) == 16);
static_assert(offsetof(ScopeSlot, basePosition) == 24);
static_assert(offsetof(ScopeSlot, data) == kScopeSlotHeaderSize);

static_assert(sizeof(EngineStats) == kEngineStatsSize);
static_assert(offsetof(EngineStats, loadAverageX100) == 12);
static_assert(offsetof(EngineStats, gatewayDrainMax60Us) == 32);

static_assert(sizeof(PeerPlaneHeader) == kPeerPlaneHeaderSize);
static_assert(offsetof(PeerPlaneHeader, commandWrite) == 8);
static_assert(offsetof(PeerPlaneHeader, replyWrite) == 24);
static_assert(offsetof(PeerPlaneHeader, replyRefused) == 36);
static_assert(offsetof(PeerPlaneHeader, commandRingSize) == 40);
static_assert(offsetof(PeerPlaneHeader, replyRingSize) == 44);

// The areas tile the engine area without gaps.
static_assert(kInRingOffset + kInRingSize == kOutRingOffset);
static_assert(kOutRingOffset + kOutRingSize == kNotifyRingOffset);
static_assert(kNotifyRingOffset + kNotifyRingSize == kRingControlOffset);
static_assert(kRingControlOffset + kRingControlSize == kEngineMetricsOffset);
static_assert(kEngineMetricsOffset + kEngineMetricsSize == kNodeTreeOffset);
static_assert(kNodeTreeAreaSize == 73'744);
static_assert(kNodeTreeOffset + kNodeTreeAreaSize == kDeviceStartReservedOffset);
static_assert(kDeviceStartReservedOffset + 8 == kBringUpReservedOffset);
static_assert(kBringUpReservedOffset + 4 == kClockOffsetMsOffset);
static_assert(kClockOffsetMsOffset + 4 == kClockStateOffset);
static_assert(kClockStateOffset + kClockStateSize == kAudioTapOffset);
static_assert(kAudioTapOffset + kAudioTapCount * kAudioTapStride == kWorldOptionsOffset);
static_assert(kWorldOptionsOffset + kWorldOptionsSize == kScopeAreaOffset);
static_assert(kScopeAreaOffset + kScopeAreaSize == kEngineStatsOffset);
static_assert(kEngineStatsOffset + kEngineStatsSize == kAudioClockSnapshotOffset);
static_assert(kAudioClockSnapshotOffset + kAudioClockSnapshotSize == kEngineAreaSize);
static_assert(kSegmentHeaderSize == kEngineAreaSegmentOffset);
static_assert(kEngineAreaSegmentOffset + kEngineAreaSize == kPeerPlaneSegmentOffset);
static_assert(kPeerCommandRingOffset == kPeerPlaneHeaderSize);
static_assert(kPeerCommandRingOffset + kPeerCommandRingSize == kPeerReplyRingOffset);
static_assert(kPeerReplyRingOffset + kPeerReplyRingSize == kPeerPlaneSize);
static_assert(kPeerPlaneSegmentOffset + kPeerPlaneSize == kSharedSegmentSize);

// 64-bit fields must be 8-aligned in the segment (the area starts at 0x80).
static_assert((kEngineAreaSegmentOffset + kAudioTapOffset) % 8 == 0 && kAudioTapStride % 8 == 0);
static_assert((kEngineAreaSegmentOffset + kScopeSlotsOffset) % 8 == 0 && kScopeSlotStride % 8 == 0);
static_assert((kEngineAreaSegmentOffset + kNodeTreeEntriesOffset) % 8 == 0);
static_assert((kEngineAreaSegmentOffset + kWorldOptionsOffset) % 8 == 0);

// ---------------------------------------------------------------------------
// Access to the areas of an engine area (base = engine area start, 8-aligned).

inline uint8_t* in_ring_data(uint8_t* area) { return area + kInRingOffset; }
inline uint8_t* out_ring_data(uint8_t* area) { return area + kOutRingOffset; }
inline uint8_t* notify_ring_data(uint8_t* area) { return area + kNotifyRingOffset; }
inline RingControlBlock* ring_control_block(uint8_t* area) {
  return reinterpret_cast<RingControlBlock*>(area + kRingControlOffset);
}
inline EngineMetrics* engine_metrics_block(uint8_t* area) {
  return reinterpret_cast<EngineMetrics*>(area + kEngineMetricsOffset);
}
inline NodeTreeHeader* node_tree_header(uint8_t* area) {
  return reinterpret_cast<NodeTreeHeader*>(area + kNodeTreeOffset);
}
inline NodeTreeEntry* node_tree_entries(uint8_t* area) {
  return reinterpret_cast<NodeTreeEntry*>(area + kNodeTreeEntriesOffset);
}
inline AudioTapSlot* audio_tap_slot(uint8_t* area, uint32_t index) {
  return reinterpret_cast<AudioTapSlot*>(area + kAudioTapOffset + size_t{index} * kAudioTapStride);
}
inline WorldOptionsBlock* world_options_block(uint8_t* area) {
  return reinterpret_cast<WorldOptionsBlock*>(area + kWorldOptionsOffset);
}
inline ScopeAreaHeader* scope_area_header(uint8_t* area) {
  return reinterpret_cast<ScopeAreaHeader*>(area + kScopeAreaOffset);
}
inline ScopeSlot* scope_slot(uint8_t* area, uint32_t index) {
  return reinterpret_cast<ScopeSlot*>(area + kScopeSlotsOffset + size_t{index} * kScopeSlotStride);
}
inline EngineStats* engine_stats_block(uint8_t* area) {
  return reinterpret_cast<EngineStats*>(area + kEngineStatsOffset);
}
inline PeerPlaneHeader* peer_plane_header(uint8_t* plane) { return reinterpret_cast<PeerPlaneHeader*>(plane); }

// Fills a header with every word but the magic (which stays 0 until the
// engine is up).
void write_shared_segment_header(SharedSegmentHeader& header);

}  // namespace orvane
