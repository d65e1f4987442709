#include "osc-net/src/stream/connection_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include "osc-net/src/stream/stream_frame.h"
#include "platform/thread_start.h"

namespace orvane::osc_net {

using platform::IoErrorKind;

namespace {

// The client ended its side after its last frame: when the handler takes on
// their answers, the connection stays open until they are written (or it is
// dropped meanwhile, or the server stops). The handler's idle calls go on
// meanwhile, so that what it holds for the client (timed commands not yet
// due) still goes when it may; one that does not take sets *refused. The
// reason to end it when the answers do not come within the policy's limit,
// or an idle call did not take; nothing otherwise.
std::optional<std::string> await_answers(ConnectionTable& table, const CommandServer::Handlers& handlers, uint32_t id,
                                         bool* refused) {
  using Clock = std::chrono::steady_clock;
  if (!handlers.onEndOfStream) return std::nullopt;
  table.endInput(id);
  if (!handlers.onEndOfStream(id)) return std::nullopt;
  const auto limit = table.policy().answerLimit;
  const auto deadline = Clock::now() + limit;
  while (!table.stopping()) {
    if (table.waitForWriterEnd(id, std::min(deadline, Clock::now() + kReaderWake))) return std::nullopt;
    if (Clock::now() >= deadline)
      return "its commands not answered within " + std::to_string(limit.count()) + " ms of its end";
    if (handlers.onIdle && !handlers.onIdle(id)) {
      *refused = true;
      return "commands not taken in time";
    }
  }
  return std::nullopt;
}

}  // namespace

void serve_connection(platform::StreamSocket socket, ConnectionTable& table, const CommandServer::Handlers& handlers,
                      uint32_t id) {
  using Clock = std::chrono::steady_clock;
  (void)socket.setReceiveTimeout(kReaderWake);
  FrameAssembler frames;
  std::array<uint8_t, 8192> chunk;
  std::optional<std::string> reason;
  Clock::time_point frameStarted{};
  // Once a message is not taken, the frames after it are not delivered
  // either: a stream never loses one command in its middle.
  bool refused = false;
  const auto deliver = [&](std::span<const uint8_t> payload) {
    if (refused || !handlers.onMessage) return;
    refused = !handlers.onMessage(id, payload);
  };

  // The replies go out on a thread of their own, so that a client that does
  // not read holds up nobody but itself.
  std::thread writer;
  const std::shared_ptr<StreamConnection> connection = table.find(id);
  if (connection) {
    if (const platform::ThreadStart started = platform::startThread(
            writer, "ov-osc-write", [&table, connection, id] { table.writeQueued(id, *connection); });
        !started)
      reason = "no thread to write its replies: " + started.reason();
  }

  while (!reason && !table.stopping()) {
    const auto r = socket.receive(chunk);
    if (r.error) {
      const auto kind = r.error->kind;
      if (r.error->code == ESHUTDOWN) break;
      if (kind != IoErrorKind::WouldBlock && kind != IoErrorKind::TimedOut && kind != IoErrorKind::Interrupted) {
        reason = "read failed: " + r.error->text;
        break;
      }
    } else if (r.endOfStream()) {
      reason = await_answers(table, handlers, id, &refused);
      break;
    } else {
      const bool wasPartial = frames.partial();
      const auto result = frames.append(std::span<const uint8_t>(chunk.data(), r.size), deliver);
      if (result.badLength) {
        reason = "protocol violation (bad frame length)";
        break;
      }
      if (refused) {
        reason = "commands not taken in time";
        break;
      }
      // The clock runs for the frame at the head of the buffer.
      if (frames.partial() && (!wasPartial || result.delivered > 0)) frameStarted = Clock::now();
    }
    if (!refused && handlers.onIdle && !handlers.onIdle(id)) {
      refused = true;
      reason = "commands not taken in time";
      break;
    }
    if (frames.partial() && Clock::now() - frameStarted > table.policy().frameTimeout) {
      reason = "unfinished frame timed out";
      break;
    }
  }

  table.drop(id);
  if (writer.joinable()) writer.join();  // the drop ended it
  if (table.stopping()) return;
  // A connection ended for commands not taken is always reported: its
  // client cannot tell otherwise where its commands went.
  if (reason && (table.policy().logReaderDrops || refused)) {
    if (connection)
      table.logDrop(id, *connection, *reason);
    else
      table.logDrop(id, *reason);
  }
  if (handlers.onDisconnect) handlers.onDisconnect(id);
}

}  // namespace orvane::osc_net
