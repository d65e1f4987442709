// The open connections of one stream or pipe server, shared by the server
// object, its accepting thread(s), every connection's reader and writer, and
// the senders.
//
// A reply is never written by its sender: send() puts its frame on the
// connection's queue and returns, and the connection's writer thread writes
// the queue out in order. So a client that stops reading holds up only its
// own replies; the gateway and every other client go on. That client is
// dropped only once it has taken no byte of its replies for the stall limit
// while one waits for it, or once more than the queue limit of replies wait
// for it: a client that reads slowly but steadily is served however long its
// replies wait.
//
// Locks: the table's mutex guards the map and is held only for look-ups and
// changes; each connection's queue mutex guards its queue and is never held
// while writing or while taking the table's mutex. Shutting a connection down
// closes its queue and ends the socket, which ends a wait for room on the
// writer thread at once. So neither a sender, a reader that ends nor Stop
// ever waits for a slow client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "osc-net/src/stream/client_origin.h"
#include "osc-net/src/stream/conn_writer.h"
#include "platform/drop_count_log.h"
#include "platform/reader_limits.h"
#include "platform/stream_socket.h"

namespace orvane::osc_net {

// What differs between the servers that share the table, and the time limits.
struct ConnectionPolicy {
  // Drop lines read "[osc] <logName> conn <id> dropped — <reason>".
  const char* logName = "stream";
  // Whether a reader that ends for a reason (bad frame length, failed read,
  // unfinished frame) prints its line; a failed reply always does.
  bool logReaderDrops = true;
  // The longest a client may take no byte of its replies while one waits
  // for it, and the most bytes of frames that may wait for one connection
  // (a reply that would pass it drops its client; a single frame is queued
  // whatever its size when nothing waits before it).
  platform::ReaderLimits unread;
  // The longest a frame may stay incomplete once its first byte has come;
  // then its client is dropped, so a client that never finishes a frame
  // cannot hold a connection slot for ever.
  std::chrono::milliseconds frameTimeout{10000};
  // The most bytes of a client's frames its reader reads ahead of what the
  // server has taken (CommandServer's onMessage): as much as a client may
  // hold in the program.
  size_t readAhead = size_t{4} << 20;
  // The longest a client that ended its side waits for the answers to its
  // commands (the engine's answer to its end normally comes within a block
  // or a load); then it is dropped, so that an answer that never comes
  // cannot hold its connection slot.
  std::chrono::milliseconds answerLimit{60000};
  // The most connections whose clients ended their side that may still
  // write the answers owed to them (each holds two threads meanwhile)...
  size_t maxEnding = 64;
  // ... and the most of them one client may hold (ClientOrigin): one more
  // lets go the client's own oldest, so no client fills the whole bound
  // alone, and its new connections are never refused for them.
  size_t maxEndingPerClient = 16;
};

// How a frame counts against the most that may wait for one client.
enum class ReplyWeight {
  // A reply: what waits past the limit drops the client.
  Counted,
  // An answer owed for a command of the client's that was never performed:
  // a cold switch owes them all at once, and the client cannot have asked
  // for them at its pace. They wait as long as the client reads (the stall
  // rule still holds), are written in their place among the replies, and
  // count in the unsent bytes, so what the client sends meanwhile waits for
  // them as for its own replies.
  Owed,
};

struct QueuedFrame {
  std::vector<uint8_t> bytes;
  ReplyWeight weight = ReplyWeight::Counted;
};

struct StreamConnection {
  explicit StreamConnection(std::unique_ptr<ConnWriter> w, ClientOrigin o = {})
      : origin(std::move(o)), writer(std::move(w)) {}

  const ClientOrigin origin;  // who made it

  std::mutex queueMutex;  // guards the queue, its byte counts and closed
  std::condition_variable queueChanged;
  std::deque<QueuedFrame> queue;  // frames not yet written, oldest first
  size_t queuedBytes = 0;         // of every frame in the queue
  size_t owedBytes = 0;           // of those of them that are owed
  bool closed = false;            // nothing is queued or written any more
  bool finishing = false;         // no more replies: the writer ends once the queue is written
  bool writerEnded = false;       // writeQueued has returned
  std::condition_variable writerEndedChanged;
  std::atomic<bool> inputEnded{false};   // the client ended its side of the connection
  bool endWaitsLong = false;             // ... with something it timed still to come (the table's mutex)
  std::atomic<bool> dropped{false};      // set once when the connection leaves the table
  std::atomic<bool> lineWritten{false};  // its drop line is out; there is only one
  const std::unique_ptr<ConnWriter> writer;
};

class ConnectionTable {
 public:
  explicit ConnectionTable(ConnectionPolicy policy)
      : mPolicy(policy),
        mRefusedBefore(std::string(policy.logName) + ": refused "),
        mRefusedNoDescriptor({"[osc] ", mRefusedBefore.c_str(), "connection", "connections",
                              ": no descriptor left (each client takes two)", false}) {}

  const ConnectionPolicy& policy() const { return mPolicy; }

  // The next connection id: 1, 2, ... (fetch-and-add).
  uint32_t takeId() { return mNextId.fetch_add(1); }

  // Takes a newly accepted client in: a descriptor of its own for its
  // writer, the client it comes from, the next id. None when the process
  // has no second descriptor for it: it is closed, counted in "[osc]
  // <logName>: refused <n> connection(s): no descriptor left (each client
  // takes two)" (flushRefusals), and no id is used.
  std::optional<uint32_t> enter(const platform::StreamSocket& client);
  // Writes the count of refused clients not yet told, once its last line is
  // a second old (a periodic caller, so the end of a burst is told too).
  void flushRefusals() { mRefusedNoDescriptor.flush(); }

  bool stopping() const { return mStop.load(); }
  void setStopping() { mStop.store(true); }

  size_t size() const;
  // The connections in the table: those whose client has ended its side
  // (they only write the answers still owed to it), and the open rest.
  struct Count {
    size_t open = 0;
    size_t ending = 0;
  };
  Count count() const;
  void insert(uint32_t id, std::shared_ptr<StreamConnection> connection);

  // The connection of id; none when it is not in the table.
  std::shared_ptr<StreamConnection> find(uint32_t id) const;

  // The bytes of frames queued for id and not yet handed to the system; 0
  // for an id that is not in the table.
  size_t unsentBytes(uint32_t id) const;
  // Whether the id has left the table: asked while its reader still reads,
  // drop took it (CommandServer::dropped).
  bool dropped(uint32_t id) const;

  // Removes id and shuts its connection down (its queue closed, what waits
  // in it discarded); false when it was not there.
  bool drop(uint32_t id);
  // Shuts every connection down; the entries stay until their readers end.
  void shutdownAll();

  // The client of id ended its side of the connection: from now on a reply
  // that cannot be written drops it without a line (it may have closed
  // altogether, which is no fault), and it counts as ending. When that takes
  // its client's ending connections past the policy's maxEndingPerClient,
  // the client's oldest (the lowest id) is let go unanswered with the line
  // "... dropped — its client's <share> ended connections wait for their
  // answers"; when it takes all of them past maxEnding, the oldest of the
  // client that holds the most, with "... dropped — <maxEnding> ended
  // connections wait for their answers and its client's are the most"
  // ("are among the most" when others hold as many; of those tied, the
  // client whose end passed the bound pays, so one that ended a single
  // connection earlier is not let go for each of many that end one now):
  // whoever fills a bound pays for it, never another client. False when id
  // is no longer in the table: a connection the server let go reads as ended
  // too, and that is no end of its client's. An end that does not wait long
  // (nothing its client timed is still to come: it waits only for the
  // answers to what is under way) passes no bound: a client that closes
  // after its answers costs no other connection anything.
  bool endInput(uint32_t id, bool waitsLong = true);
  // No reply follows for id: its writer ends once what is queued is written.
  // False for an id that is not in the table.
  bool finish(uint32_t id);
  // Waits until id's writer has returned (the connection finished, failed or
  // was shut down) or the deadline has passed; true in the first case and for
  // an id not in the table.
  bool waitForWriterEnd(uint32_t id, std::chrono::steady_clock::time_point deadline) const;

  // Frames bytes and queues the frame for id's writer; never waits for the
  // client. A frame that would take the queue past the policy's limit prints
  // "[osc] <logName> conn <id> dropped — <limit> of replies not read" (the
  // limit as "4 MiB", "1000 bytes"; unless the server is stopping) and drops
  // the connection. False for an unknown, dropped or overflowing id. Owed
  // frames are not counted against the limit.
  bool send(uint32_t id, std::span<const uint8_t> bytes, ReplyWeight weight = ReplyWeight::Counted);

  // The writer of one connection (its own thread): writes the queued frames in
  // order until the connection is shut down, or is finished and has nothing left
  // to write. A client that takes no byte for the stall limit is dropped with
  // the line "took nothing for <limit>" ("2 s", "300 ms"), a write that fails
  // with "reply write failed: <error>" (neither line when the server is stopping
  // or the connection was dropped already, nor for a failed write once the
  // client has ended its side).
  void writeQueued(uint32_t id, StreamConnection& connection);

  // "[osc] <logName> conn <id> dropped — <reason>" on the standard error
  // stream.
  void logDrop(uint32_t id, const std::string& reason) const;
  // The same line for a connection that was in the table, unless it has
  // had its line: its reader and its writer may both find its client gone,
  // and a client is dropped once.
  void logDrop(uint32_t id, StreamConnection& connection, const std::string& reason) const;

 private:
  // The one drop line of a connection the server gives up on, then the drop.
  void fail(uint32_t id, StreamConnection& connection, const std::string& reason);

  const ConnectionPolicy mPolicy;
  const std::string mRefusedBefore;
  platform::DropCountLog mRefusedNoDescriptor;
  mutable std::mutex mMutex;
  std::unordered_map<uint32_t, std::shared_ptr<StreamConnection>> mConnections;
  std::atomic<uint32_t> mNextId{1};
  std::atomic<bool> mStop{false};
};

}  // namespace orvane::osc_net
