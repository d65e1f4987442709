/*
 * Opens a TCP or Unix-domain listener and runs one accepting thread that turns each client into a
 * numbered entry of the shared connection table and a reader thread of its own. Sends, drops and
 * the stop work through that table from other threads, while only the accepting thread starts and
 * reaps readers. Stopping therefore has a fixed order: flag, shutdown, accepting thread, readers,
 * listener.
 */
#include "osc-net/src/stream/stream_server.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "osc/src/osc/utf8.h"
#include "platform/host_log.h"
#include "platform/socket_address.h"
#include "platform/tcp_listener.h"
#include "platform/thread_start.h"
#include "platform/unix_listener.h"

namespace orvane::osc_net {
namespace {

constexpr int kBacklog = 128;

void printLine(const std::string& line) { platform::hostLogText(line); }

ConnectionPolicy streamPolicy(const StreamServerOptions& options) {
  ConnectionPolicy policy;
  policy.logName = "stream";
  policy.logReaderDrops = true;
  policy.unread = {options.stallLimit, options.queueLimit};
  policy.frameTimeout = options.frameTimeout;
  policy.maxEnding = options.maxEndingConnections;
  policy.maxEndingPerClient = options.maxEndingPerClient;
  return policy;
}

// "[osc] stream: refused <n> connection(s)<after>", shown even when quiet.
platform::DropLineText refusalText(const char* after) {
  return {"[osc] ", "stream: refused ", "connection", "connections", after, false};
}

}  // namespace

// Members are initialized in the order of their declaration, which this list relies on:
// mMaxConnections is normalized before mRefusedAfter prints it, and mRefusedAfter exists before
// mRefused is given a pointer to its characters.
StreamServer::StreamServer(std::unique_ptr<platform::ListeningSocket> listener, uint32_t localPort, Handlers handlers,
                           const StreamServerOptions& options)
    : mListener(std::move(listener)),
      mLocalPort(localPort),
      mHandlers(std::move(handlers)),
      mMaxConnections(options.maxConnections == 0 ? 1 : options.maxConnections),
      mTable(std::make_shared<ConnectionTable>(streamPolicy(options))),
      mRefusedAfter(" beyond the limit of " + std::to_string(mMaxConnections) + " (--max-connections)"),
      mRefused(refusalText(mRefusedAfter.c_str())) {}

std::unique_ptr<StreamServer> StreamServer::launch(std::unique_ptr<platform::ListeningSocket> listener,
                                                   uint32_t localPort, Handlers handlers,
                                                   const StreamServerOptions& options) {
  // The constructor is private, so make_unique cannot reach it. If the thread is refused below,
  // the returning unique_ptr runs the destructor, which skips the join of a thread that never
  // started.
  std::unique_ptr<StreamServer> server(new StreamServer(std::move(listener), localPort, std::move(handlers), options));
  if (const platform::ThreadStart started =
          platform::startThread(server->mAcceptThread, "ov-osc-accept", [self = server.get()] { self->acceptLoop(); });
      !started) {
    platform::hostLog("[osc] stream port %u: no thread to accept connections: %s\n", localPort,
                      started.reason().c_str());
    return nullptr;
  }
  return server;
}

StreamServer::~StreamServer() {
  // Set before the shutdown so the accepting thread admits no one once it sees the flag.
  mTable->setStopping();
  mTable->shutdownAll();
  // Joined before the readers, because this thread is the one that adds to mReaders; afterwards
  // joinAll sees a list that no longer grows.
  if (mAcceptThread.joinable()) mAcceptThread.join();
  mReaders.joinAll();
  // Last, since acceptLoop uses the listener until it is joined.
  mListener.reset();
}

void StreamServer::acceptLoop() {
  while (!mTable->stopping()) {
    mReaders.reap();
    // Returns after at most kAcceptWake without a client, so a stop is noticed, finished readers
    // are reaped and held-back refusal counts are printed on a quiet server too.
    auto client = mListener->accept(kAcceptWake);
    // The flag is read again because the stop may have come during the wait.
    if (client && !mTable->stopping()) admit(std::move(*client));
    reportRefusals();
  }
}

void StreamServer::reportRefusals() {
  mRefused.flush();
  mTable->flushRefusals();
}

void StreamServer::admit(platform::StreamSocket client) {
  (void)client.setBlocking(true);
  (void)client.setNoDelay();
  // Only this thread adds entries, and a client's end is never taken back,
  // so the open ones cannot grow past the check. Refused clients are closed
  // at once, no id used.
  if (mTable->count().open >= mMaxConnections) {
    mRefused.report();
    return;
  }
  const std::optional<uint32_t> entered = mTable->enter(client);
  if (!entered) return;
  // The reader's lambda shares ownership of the table, copies the handlers and takes over the
  // socket, so it holds no reference to this call's locals.
  const uint32_t id = *entered;

  // A connection the system gives no thread to is closed with a line that
  // says why; the server serves on.
  if (const platform::ThreadStart started =
          mReaders.start("ov-osc-stream",
                         [table = mTable, handlers = mHandlers, id, socket = std::move(client)]() mutable {
                           serve_connection(std::move(socket), *table, handlers, id);
                         });
      !started) {
    // The entry was made before the thread was asked for, so it has to be ended here: no reader
    // will run to do it.
    mTable->drop(id);
    mTable->logDrop(id, "no thread to serve it: " + started.reason());
  }
}

std::unique_ptr<StreamServer> StreamServer::startTcp(uint32_t port, std::string_view bindAddress,
                                                     const StreamServerOptions& options, Handlers handlers) {
  // Must precede the narrowing to 16 bits, where 65536 would turn into 0 and mean a port picked by
  // the system.
  if (port >= 65536) return nullptr;
  const std::string address =
      bindAddress.empty() || !osc_codec::utf8_is_valid(bindAddress) ? std::string("0.0.0.0") : std::string(bindAddress);
  const auto resolved = platform::resolveHost(address, static_cast<uint16_t>(port));
  // Starts as the resolver's error, which is what gets printed when there is no address to try.
  std::string error = resolved.error;
  std::unique_ptr<platform::TcpListener> listener;
  // The first address that can be listened on wins; the later ones are not tried.
  for (const auto& candidate : resolved.addresses) {
    listener = platform::TcpListener::listen(candidate, kBacklog, &error);
    if (listener) break;
  }
  if (!listener) {
    printLine("[osc] TCP bind " + address + ":" + std::to_string(port) + " failed: " + error + "\n");
    return nullptr;
  }
  // With port 0 only the bound socket knows the real port; the requested number stands in if it
  // cannot be read.
  const auto local = listener->localAddress();
  const uint32_t localPort = local ? local->port : port;
  return launch(std::move(listener), localPort, std::move(handlers), options);
}

std::unique_ptr<StreamServer> StreamServer::startUnix(std::string_view path, const StreamServerOptions& options,
                                                      Handlers handlers) {
  if (path.empty() || !osc_codec::utf8_is_valid(path)) return nullptr;
  std::string error;
  auto listener = platform::UnixListener::listen(std::string(path), kBacklog, &error);
  if (!listener) {
    printLine("[osc] UDS bind " + std::string(path) + " failed: " + error + "\n");
    return nullptr;
  }
  return launch(std::move(listener), 0, std::move(handlers), options);
}

}  // namespace orvane::osc_net
