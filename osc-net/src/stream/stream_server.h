// The stream command server (command_server.h) over a TCP or Unix-domain
// listener: one accepting thread ("ov-osc-accept"), and a reader thread
// ("ov-osc-stream") and a writer thread ("ov-osc-write") per connection.
//
// At most maxConnections connections are open at a time (0 counts as 1); a
// further client is closed at once, without an id, and counted in the line
// "[osc] stream: refused <n> connection(s) beyond the limit of <max>
// (--max-connections)", printed at most once a second. A connection whose
// client has ended its side only writes what is still owed to it (the
// answers to what it sent): it no longer counts as open, so a client that
// waits for its own answers never keeps another out. Such connections have
// a bound of their own, maxEndingConnections (each ends within the answer
// limit, and holds two threads meanwhile), and each client (its address
// over TCP, its process over a Unix socket: client_origin.h) a share of it,
// maxEndingPerClient (both count only the ends that wait for something
// their client timed: Handlers::holdsForLater). Past its share a client
// loses its own oldest ended connection, past the whole bound the client
// with the most loses its oldest (ConnectionTable::endInput), so no client
// keeps another out, and none is refused a connection for them. A client
// the process has no descriptor left for (each takes two) is closed and
// counted in "[osc] stream: refused <n> connection(s): no descriptor left
// (each client takes two)".
//
// Usage:
//   auto server = StreamServer::startTcp(57110, "127.0.0.1", {.maxConnections = 4}, handlers);
//   if (!server) ...;  // the failure line is printed
//   server.reset();    // stops it
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "osc-net/src/stream/command_server.h"
#include "osc-net/src/stream/connection_reader.h"
#include "osc-net/src/stream/connection_table.h"
#include "osc-net/src/stream/connection_threads.h"
#include "platform/drop_count_log.h"
#include "platform/listening_socket.h"
#include "platform/reader_limits.h"

namespace orvane::osc_net {

// How often the accepting thread looks for a client and at the stop flag.
inline constexpr std::chrono::milliseconds kAcceptWake{20};

// The limits; tests change them.
struct StreamServerOptions {
  uint32_t maxConnections = 1;  // 0 counts as 1
  std::chrono::milliseconds stallLimit = platform::ReaderLimits::kStallLimit;
  std::chrono::milliseconds frameTimeout{10000};
  size_t queueLimit = platform::ReaderLimits::kQueueLimit;  // bytes of replies that may wait for one client
  uint32_t maxEndingConnections = 64;                       // 0 counts as 1
  uint32_t maxEndingPerClient = 16;                         // 0 counts as 1
};

class StreamServer final : public CommandServer {
 public:
  // A TCP server listening on bindAddress (UTF-8; not UTF-8 or empty means
  // "0.0.0.0", IPv4 only) and port (0: the system picks one). None when the
  // port is 65536 or more (nothing printed), when nothing could be bound
  // ("[osc] TCP bind <address>:<port> failed: <error>" on the standard error
  // stream) or when the server's thread could not start.
  [[nodiscard]] static std::unique_ptr<StreamServer> startTcp(uint32_t port, std::string_view bindAddress,
                                                              const StreamServerOptions& options, Handlers handlers);
  // The same server on a Unix-domain stream socket file at path (UTF-8):
  // the file is mode 0600 and only processes of the same user (or the
  // system's) are served; a path with a live listener is refused, a stale
  // socket file replaced, and the file removed at stop. None when the path
  // is empty, not UTF-8 or unusable ("[osc] UDS bind <path> failed:
  // <error>").
  [[nodiscard]] static std::unique_ptr<StreamServer> startUnix(std::string_view path,
                                                               const StreamServerOptions& options, Handlers handlers);

  // Stop: the stop flag, every connection shut down, the accepting thread
  // and every reader joined, then the listener closed (a socket file
  // removed).
  ~StreamServer() override;
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  bool send(uint32_t connectionId, std::span<const uint8_t> bytes) override {
    return mTable->send(connectionId, bytes);
  }
  bool sendOwed(uint32_t connectionId, std::span<const uint8_t> bytes) override {
    return mTable->send(connectionId, bytes, ReplyWeight::Owed);
  }
  bool drop(uint32_t connectionId) override { return mTable->drop(connectionId); }
  bool finish(uint32_t connectionId) override { return mTable->finish(connectionId); }
  size_t unsentBytes(uint32_t connectionId) const override { return mTable->unsentBytes(connectionId); }
  bool dropped(uint32_t connectionId) const override { return mTable->dropped(connectionId); }
  uint32_t localPort() const override { return mLocalPort; }

 private:
  // Takes the listener; localPort is what localPort() answers.
  StreamServer(std::unique_ptr<platform::ListeningSocket> listener, uint32_t localPort, Handlers handlers,
               const StreamServerOptions& options);
  // The server on listener with its accepting thread started; none when the
  // thread could not be started.
  static std::unique_ptr<StreamServer> launch(std::unique_ptr<platform::ListeningSocket> listener, uint32_t localPort,
                                              Handlers handlers, const StreamServerOptions& options);

  void acceptLoop();
  // Admits the client, or closes it at once when the limit is reached.
  void admit(platform::StreamSocket client);
  // Tells the clients refused since the last line of their kind, each line
  // at most once a second (the first at once).
  void reportRefusals();

  std::unique_ptr<platform::ListeningSocket> mListener;
  const uint32_t mLocalPort;
  const Handlers mHandlers;
  const uint32_t mMaxConnections;
  const std::shared_ptr<ConnectionTable> mTable;
  std::thread mAcceptThread;
  ConnectionThreads mReaders;
  // Clients refused at the limit (the log's text ends in its "after", so
  // that goes first); those refused for want of descriptors are the
  // table's.
  const std::string mRefusedAfter;
  platform::DropCountLog mRefused;
};

}  // namespace orvane::osc_net
