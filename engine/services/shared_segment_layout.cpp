/*
 * Copies the layout constants into the header, so that another process can find each area from the
 * segment itself.
 */
#include "engine/services/shared_segment_layout.h"

namespace orvane {

void write_shared_segment_header(SharedSegmentHeader& h) {
  h.magic = 0;
  h.headerSize = kSegmentHeaderSize;
  h.engineAreaSize = kEngineAreaSize;
  // Offsets from here to audioClockSnapshotOffset count from the engine area, so a reader adds
  // 0x80: ring control at 0xF0000 lies at segment byte 0xF0080.
  h.inRingOffset = kInRingOffset;
  h.inRingSize = kInRingSize;
  h.outRingOffset = kOutRingOffset;
  h.outRingSize = kOutRingSize;
  h.notifyRingOffset = kNotifyRingOffset;
  h.notifyRingSize = kNotifyRingSize;
  h.ringControlOffset = kRingControlOffset;
  h.metricsOffset = kEngineMetricsOffset;
  h.metricsWords = kEngineMetricsWords;
  h.nodeTreeOffset = kNodeTreeOffset;
  h.nodeTreeHeaderSize = kNodeTreeHeaderSize;
  h.nodeTreeEntrySize = kNodeTreeEntrySize;
  h.nodeTreeCapacity = kNodeTreeCapacity;
  h.audioTapOffset = kAudioTapOffset;
  h.audioTapCount = kAudioTapCount;
  h.audioTapStride = kAudioTapStride;
  h.scopeAreaOffset = kScopeAreaOffset;
  h.scopeAreaHeaderSize = kScopeAreaHeaderSize;
  h.scopeSlotCount = kScopeSlotCount;
  // The stride includes the slot header: 32 + 16,384 frames * 2 channels * 4 bytes = 0x20020.
  h.scopeSlotStride = kScopeSlotStride;
  h.scopeSlotHeaderSize = kScopeSlotHeaderSize;
  h.scopeSlotFrames = kScopeSlotFrames;
  h.scopeSlotChannels = kScopeSlotChannels;
  h.engineStatsOffset = kEngineStatsOffset;
  h.audioClockSnapshotOffset = kAudioClockSnapshotOffset;
  // Already counted from the segment start (0x80 + 0x679680 = 0x679700); add nothing.
  h.peerPlaneOffset = kPeerPlaneSegmentOffset;
  h.peerPlaneHeaderSize = kPeerPlaneHeaderSize;
  h.peerCommandRingSize = kPeerCommandRingSize;
  h.peerReplyRingSize = kPeerReplyRingSize;
}

}  // namespace orvane
