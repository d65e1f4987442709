// The named-pipe command server: the frames and handlers of the command
// servers (osc-net/src/stream/command_server.h) over a local pipe that only
// the current user (and the system) may use.
//
// A pipe "\\.\pipe\NAME" is a Unix-domain stream socket in the user's
// runtime folder ($XDG_RUNTIME_DIR, else /tmp/orvane-<uid>; see
// pipe_name.h for the file name): mode 0600, each client's user checked when
// it connects, a name with a live server refused, a stale socket file
// replaced, the file removed at stop. Replies have a time-out: a client that
// does not read is dropped.
//
// Each of the maxConnections pipe threads ("ov-osc-pipe") serves one client
// at a time, as n pipe instances would, its replies written by a writer
// thread of the connection; a further client waits until a pipe thread is
// free. A client that ends its side frees its pipe thread at once: the
// answers still owed to it are waited for on a thread of their own
// ("ov-osc-pipe-end"), under the bounds of the stream server's ended
// connections (stream_server.h): a share for each client's process, past
// which that process loses its own oldest, and a total, past which the
// process with the most loses its oldest. A client the process has no
// descriptor left for is closed and
// counted in "[osc] pipe: refused <n> connection(s): no descriptor left
// (each client takes two)".
//
// Usage:
//   auto server = PipeServer::start("orvane", {.maxConnections = 4}, handlers);
//   if (!server) ...;  // the failure lines are printed
//   server.reset();    // stops it
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "osc-net/src/stream/command_server.h"
#include "osc-net/src/stream/connection_reader.h"
#include "osc-net/src/stream/connection_table.h"
#include "osc-net/src/stream/connection_threads.h"
#include "platform/drop_count_log.h"
#include "platform/reader_limits.h"
#include "platform/unix_listener.h"

namespace orvane::osc_net {

// How often an idle pipe thread looks for a client and at the stop flag.
inline constexpr std::chrono::milliseconds kPipeWake{100};

// The limits and the folder; tests change and choose them.
struct PipeServerOptions {
  uint32_t maxConnections = 1;  // pipe threads; 0 counts as 1
  std::chrono::milliseconds stallLimit = platform::ReaderLimits::kStallLimit;
  std::chrono::milliseconds frameTimeout{10000};
  size_t queueLimit = platform::ReaderLimits::kQueueLimit;  // bytes of replies that may wait for one client
  std::string runtimeFolder;                                // empty: the user's runtime folder
  uint32_t maxEndingConnections = 64;                       // 0 counts as 1
  uint32_t maxEndingPerClient = 16;                         // 0 counts as 1
};

class PipeServer final : public CommandServer {
 public:
  // name: UTF-8, with or without the "\\.\pipe\" prefix. None when the
  // name is empty or not UTF-8 (nothing printed), when the pipe cannot be
  // made: "[osc] named pipe create <full name> failed: socket <path>:
  // <reason>" (a path too long for a socket, one a running server holds,
  // the system's reason), or when no pipe thread could be started.
  [[nodiscard]] static std::unique_ptr<PipeServer> start(std::string_view name, const PipeServerOptions& options,
                                                         Handlers handlers);

  // Where a client finds the pipe that a server started with name (and no
  // runtime folder of its own) listens: the socket path in this user's
  // runtime folder; empty when there is none.
  [[nodiscard]] static std::string socketPath(std::string_view name);

  // Stop: the stop flag, every connection shut down, every pipe thread
  // joined, then the socket file removed.
  ~PipeServer() override;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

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
  uint32_t localPort() const override { return 0; }

 private:
  PipeServer(std::unique_ptr<platform::UnixListener> listener, Handlers handlers, const PipeServerOptions& options);

  // Starts the pipe threads; false when none could be started.
  bool startThreads();
  void pipeLoop();

  // Admits the client and serves it until it ends, or until it ends its
  // side and its end is handed to a thread of its own.
  void serve(platform::StreamSocket client);

  std::unique_ptr<platform::UnixListener> mListener;
  const Handlers mHandlers;
  const uint32_t mInstances;
  const std::shared_ptr<ConnectionTable> mTable;
  std::vector<std::thread> mThreads;
  ConnectionThreads mEnding;
};

}  // namespace orvane::osc_net
