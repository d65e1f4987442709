// The open connections of one stream or pipe server, shared by the server
// object, its accepting thread(s), every connection's reader and the senders.
//
// Locks: the table's mutex guards the map and is held only for look-ups and
// changes, never while writing; each connection's write mutex serialises the
// frames written to it, so concurrent replies never interleave. Shutting a
// connection down takes neither lock's turn behind a write: it ends the
// socket, which makes a write that waits on another thread fail at once. So
// neither a reader that ends nor Stop ever waits for a slow client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "osc-net/src/stream/conn_writer.h"

namespace orvane::osc_net {

// What differs between the servers that share the table, and the time limits.
struct ConnectionPolicy {
  // Drop lines read "[osc] <logName> conn <id> dropped — <reason>".
  const char* logName = "stream";
  // Whether a reader that ends for a reason (bad frame length, failed read,
  // unfinished frame) prints its line; a failed reply always does.
  bool logReaderDrops = true;
  // The longest one reply may take to be written; then its client is dropped.
  std::chrono::milliseconds sendBudget{2000};
  // The longest a frame may stay incomplete once its first byte has come;
  // then its client is dropped, so a client that never finishes a frame
  // cannot hold a connection slot for ever.
  std::chrono::milliseconds frameTimeout{10000};
};

struct StreamConnection {
  explicit StreamConnection(std::unique_ptr<ConnWriter> w) : writer(std::move(w)) {}
  std::mutex writeMutex;             // held across one frame's writes
  std::atomic<bool> dropped{false};  // set once when the connection leaves the table
  const std::unique_ptr<ConnWriter> writer;
};

class ConnectionTable {
 public:
  explicit ConnectionTable(ConnectionPolicy policy) : mPolicy(policy) {}

  const ConnectionPolicy& policy() const { return mPolicy; }

  // The next connection id: 1, 2, ... (fetch-and-add).
  uint32_t takeId() { return mNextId.fetch_add(1); }

  bool stopping() const { return mStop.load(); }
  void setStopping() { mStop.store(true); }

  size_t size() const;
  void insert(uint32_t id, std::shared_ptr<StreamConnection> connection);

  // Removes id and shuts its connection down; false when it was not there.
  bool drop(uint32_t id);
  // Shuts every connection down; the entries stay until their readers end.
  void shutdownAll();

  // Frames bytes and writes them to id within the send budget. A failed
  // write prints the drop line (unless the server is stopping) and drops the
  // connection. False for an unknown or dropped id and for a failed write.
  bool send(uint32_t id, std::span<const uint8_t> bytes);

  // "[osc] <logName> conn <id> dropped — <reason>" on the standard error
  // stream.
  void logDrop(uint32_t id, const std::string& reason) const;

 private:
  std::shared_ptr<StreamConnection> find(uint32_t id) const;

  const ConnectionPolicy mPolicy;
  mutable std::mutex mMutex;
  std::unordered_map<uint32_t, std::shared_ptr<StreamConnection>> mConnections;
  std::atomic<uint32_t> mNextId{1};
  std::atomic<bool> mStop{false};
};

}  // namespace orvane::osc_net
