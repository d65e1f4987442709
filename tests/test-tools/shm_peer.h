// A co-located peer of a server run with "--shm-commands": it maps the
// server's shared segment "Orvane_<port>", writes commands into the peer
// plane's command ring and reads the replies, with their sequence numbers,
// from the reply ring. It also hands out the engine area, for tests that
// write the IN ring as a writer in another process would.
//
//   ShmPeer peer(port);
//   peer.send(message("/status"));
//   for (const ShmPeer::Reply& r : peer.receive()) ...
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/services/shared_segment_layout.h"
#include "test-tools/osc_client.h"

namespace orvane::test {

class ShmPeer {
 public:
  // Maps the segment; mapped() says whether it could.
  explicit ShmPeer(uint16_t port);
  ~ShmPeer();
  ShmPeer(const ShmPeer&) = delete;
  ShmPeer& operator=(const ShmPeer&) = delete;

  [[nodiscard]] bool mapped() const { return mBase != nullptr; }
  [[nodiscard]] PeerPlaneHeader& header() const;
  // The engine area and its ring control block.
  [[nodiscard]] uint8_t* engineArea() const;
  [[nodiscard]] RingControlBlock& control() const;

  // One command; false when the ring has no room now.
  bool send(const Bytes& packet);

  struct Reply {
    uint32_t sequence;
    DecodedOscMessage message;
  };
  // Every reply record waiting now. Reading stops for good at a word that
  // is neither a record's mark nor the wrap mark (damaged() then says
  // where), as a peer cannot tell where the next record begins.
  std::vector<Reply> receive();
  // The read position where such a word was found, and the word.
  struct Damage {
    uint32_t at;
    uint32_t word;
  };
  [[nodiscard]] std::optional<Damage> damaged() const { return mDamage; }

 private:
  uint8_t* mBase = nullptr;
  uint32_t mSequence = 0;
  std::optional<Damage> mDamage;
};

}  // namespace orvane::test
