// EndOfStreamSync: a stream client that ends its side of the connection
// (shuts down its writing, as one-shot scripts do, or closes) still gets the
// answers to every command it sent before.
//
// Behind its last command the transport hands the engine a "/sync" of its
// own under the client's id; the engine answers a sync only once everything
// sent before it is answered, so when that "/synced" comes back (it is not
// passed on) every reply is queued and the connection may end once its queue
// is written. The sync's id is drawn anew for each client, so that a
// client's own "/synced" is not taken for it.
//
// Thread-safe: start and forget come from the connections' reader threads,
// isAnswer from the gateway thread for every reply.
//
//   EndOfStreamSync ends;
//   handToEngine(ends.start(id), id);             // at the end of the stream
//   if (ends.isAnswer(id, data, length)) server->finish(id);   // a reply
//   ends.forget(id);                             // the connection ended
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

namespace orvane {

class EndOfStreamSync {
 public:
  EndOfStreamSync();

  // The "/sync" to perform behind clientId's last command; replaces any sync
  // started for it before.
  [[nodiscard]] std::vector<uint8_t> start(uint32_t clientId);
  // Whether the packet is the "/synced" of clientId's sync, which is then
  // forgotten.
  [[nodiscard]] bool isAnswer(uint32_t clientId, const uint8_t* data, uint32_t length);
  // Forgets clientId's sync (its connection ended first).
  void forget(uint32_t clientId);

 private:
  std::mutex mMutex;
  std::mt19937 mIds;
  // The "/synced" each client's sync answers with.
  std::unordered_map<uint32_t, std::vector<uint8_t>> mAnswers;
};

}  // namespace orvane
