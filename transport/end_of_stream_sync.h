// EndOfStreamSync: a stream client that ends its side of the connection
// (shuts down its writing, as one-shot scripts do, or closes) still gets the
// answers to every command it sent before, its timed ones included.
//
// Behind its last command the transport hands the engine a "/sync" of its
// own under the client's id; the engine answers a sync only once everything
// sent before it is answered, so when that "/synced" comes back (it is not
// passed on) every reply is queued and the connection may end once its queue
// is written. A sync does not wait for what waits for its time, so the end
// is owed first (end) and its sync is taken only once nothing the client
// timed is still to come. A cold switch that discards the sync answers it
// "/fail" "/sync" ... <its id>, after everything the client sent before it:
// that ends the wait too. The sync's id is drawn anew for each client, so
// that a client's own answers are not taken for it.
//
// Thread-safe: end, take and forget come from the connections' reader
// threads, isAnswer from the gateway thread for every reply.
//
//   EndOfStreamSync ends;
//   ends.end(id);                                   // at the end of the stream
//   if (ends.owed(id) && nothingTimedToCome(id)) handToEngine(ends.take(id), id);
//   if (ends.isAnswer(id, data, length)) server->finish(id);   // a reply
//   ends.forget(id);                                // the connection ended
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

namespace orvane {

class EndOfStreamSync {
 public:
  EndOfStreamSync();

  // clientId ended its side: a sync is owed behind its last command.
  void end(uint32_t clientId);
  // Whether clientId's end is owed a sync not yet taken.
  [[nodiscard]] bool owed(uint32_t clientId);
  // The "/sync" to perform behind clientId's last command; replaces any sync
  // taken for it before.
  [[nodiscard]] std::vector<uint8_t> take(uint32_t clientId);
  // Whether the packet answers clientId's sync ("/synced", or the "/fail"
  // of a cold switch that discarded it), which is then forgotten.
  [[nodiscard]] bool isAnswer(uint32_t clientId, const uint8_t* data, uint32_t length);
  // Forgets clientId's end (its connection ended first).
  void forget(uint32_t clientId);

 private:
  struct Sync {
    bool taken = false;
    int32_t id = 0;
    std::vector<uint8_t> synced;  // the "/synced" it answers with
  };

  std::mutex mMutex;
  std::mt19937 mIds;
  std::unordered_map<uint32_t, Sync> mSyncs;
};

}  // namespace orvane
