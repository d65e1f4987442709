// The named shared segment: creation, header words and release.
//
// The segment is named "Orvane_<port>" and holds 7,182,144 bytes laid out as
// engine/services/shared_segment_layout.h describes. Creation zero-fills it and writes
// every header word except the magic, which the host writes once the engine
// is up, so a reader that waits for the magic sees a complete segment.
//
// One engine per port: while the owner of a segment lives, a second creation
// under the same name fails (see platform/shared_memory.h) instead of zeroing
// the rings of a running server. A segment left by a dead owner is taken over
// and cleared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/services/shared_segment_layout.h"
#include "platform/shared_memory.h"

namespace orvane {

using platform::createNamedSharedMemory;
using platform::NamedSharedMemory;
using platform::releaseNamedSharedMemory;

// The three places of a mapped segment.
struct SharedSegmentLayout {
  uint8_t* header = nullptr;      // segment start
  uint8_t* engineArea = nullptr;  // start + kEngineAreaSegmentOffset
  uint8_t* peerPlane = nullptr;   // start + kPeerPlaneSegmentOffset
};

struct SharedSegment {
  std::string name;
  uint8_t* base = nullptr;
  size_t size = 0;
  NamedSharedMemory mapping;
  std::unique_ptr<SharedSegmentLayout> layout;

  SharedSegment() = default;
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;
  // Unmaps, removes the name and drops the owner's lock.
  ~SharedSegment();

  SharedSegmentHeader* header() const { return reinterpret_cast<SharedSegmentHeader*>(base); }
};

// "Orvane_" followed by the port in decimal.
std::string sharedSegmentName(int port);

// Zero-fills a mapped segment and writes its header words (magic 0) and the
// two ring sizes of the peer plane header.
void layOutSharedSegment(uint8_t* base);

// Creates the segment of the port, zero-filled and laid out. Null for a port
// below 1 (no segment). Throws std::runtime_error with the texts of
// createNamedSharedMemory when the segment cannot be had.
std::unique_ptr<SharedSegment> createSharedSegment(int port);

}  // namespace orvane
