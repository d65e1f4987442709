// The server side of the peer command plane's command ring: moves the
// records a co-located peer wrote into the engine's IN ring, each with the
// client id 'SHMP', at most 256 per call (one pass of the gateway thread).
//
// The ring belongs to another process, so every position and length is
// checked before use: a write position out of range counts one corruption
// event and reads nothing; a bad read position, magic, length or a record
// past the end or past the written data counts one event and discards every
// pending record (read position set to the write position). When the IN
// ring is full the drain stops at the record and takes it again next time,
// so commands are neither lost nor reordered.
#pragma once

#include <cstdint>
#include <functional>

namespace orvane {

struct EngineMetrics;

inline constexpr uint32_t kShmClientId = 0x53484D50;  // 'SHMP'
inline constexpr uint32_t kPeerDrainBatch = 256;

// One payload into the IN ring with its source id; false when it has no room
// now (or the engine is stopping).
using PeerCommandSink = std::function<bool(const void* payload, uint32_t length, uint32_t sourceId)>;

// plane: the start of the peer plane (its header); null does nothing.
// metrics may be null. Returns the records consumed this call.
uint32_t drainPeerCommands(uint8_t* plane, EngineMetrics* metrics, const PeerCommandSink& sink);

// Walks the records the peer has written from `from` (the start of one, at
// or after the read position) up to its write position, as the drain reads
// them, calling seen(position of the record) for each that carries a
// payload; stops at damage (the drain counts it) or where seen returns
// false. Returns where it stopped. Reads nothing the drain writes.
uint32_t walkPeerCommands(const uint8_t* plane, uint32_t from, const std::function<bool(uint32_t)>& seen);

// Whether the peer has written commands not yet drained (also when its
// positions are damaged: the drain counts that). Two atomic loads.
[[nodiscard]] bool peerCommandsPending(const uint8_t* plane);

}  // namespace orvane
