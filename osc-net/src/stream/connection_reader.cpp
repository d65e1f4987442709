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

// The client ended its side after its last frame, and the handler took on
// their answers: the connection stays open until they are written (or it is
// dropped meanwhile, or the server stops). The handler's idle calls go on
// meanwhile, so that what it holds for the client (timed commands not yet
// due) still goes when it may; one that does not take sets *refused. The
// reason to end it when the answers do not come within the policy's limit,
// or an idle call did not take; nothing otherwise.
std::optional<std::string> await_answers(ConnectionTable& table, const CommandServer::Handlers& handlers, uint32_t id,
                                         bool* refused) {
  using Clock = std::chrono::steady_clock;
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
  read_connection(std::move(socket), table, handlers, id).finish();
}

ConnectionEnd read_connection(platform::StreamSocket socket, ConnectionTable& table,
                              const CommandServer::Handlers& handlers, uint32_t id) {
  using Clock = std::chrono::steady_clock;
  ConnectionEnd end(std::move(socket), table, handlers, id);
  const platform::StreamSocket& reading = end.mSocket;
  (void)reading.setReceiveTimeout(kReaderWake);
  FrameAssembler frames;
  std::array<uint8_t, 8192> chunk;
  std::optional<std::string>& reason = end.mReason;
  Clock::time_point frameStarted{};
  // Once a message is not taken, the frames after it are not delivered
  // either: a stream never loses one command in its middle.
  bool& refused = end.mRefused;
  const auto deliver = [&](std::span<const uint8_t> payload) {
    if (refused || !handlers.onMessage) return;
    refused = !handlers.onMessage(id, payload);
  };

  // The replies go out on a thread of their own, so that a client that does
  // not read holds up nobody but itself.
  end.mConnection = table.find(id);
  if (end.mConnection) {
    if (const platform::ThreadStart started =
            platform::startThread(end.mWriter, "ov-osc-write",
                                  [&table, connection = end.mConnection, id] { table.writeQueued(id, *connection); });
        !started)
      reason = "no thread to write its replies: " + started.reason();
  }

  while (!reason && !table.stopping()) {
    const auto r = reading.receive(chunk);
    if (r.error) {
      const auto kind = r.error->kind;
      if (r.error->code == ESHUTDOWN) break;
      if (kind != IoErrorKind::WouldBlock && kind != IoErrorKind::TimedOut && kind != IoErrorKind::Interrupted) {
        reason = "read failed: " + r.error->text;
        break;
      }
    } else if (r.endOfStream()) {
      // From here it counts as ending, not open: what it holds is counted
      // against its client. A connection the server dropped (its socket shut
      // down) reads as ended as well; its client ended nothing.
      const bool waitsLong = !handlers.holdsForLater || handlers.holdsForLater(id);
      if (handlers.onEndOfStream && table.endInput(id, waitsLong)) end.mEnded = handlers.onEndOfStream(id);
      break;
    } else {
      if (handlers.onRead) handlers.onRead(id);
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
  return end;
}

void ConnectionEnd::finish() {
  if (mFinished) return;
  mFinished = true;
  ConnectionTable& table = *mTable;
  if (mEnded && !mReason) mReason = await_answers(table, *mHandlers, mId, &mRefused);
  table.drop(mId);
  if (mWriter.joinable()) mWriter.join();  // the drop ended it
  mSocket.close();
  if (table.stopping()) return;
  // A connection ended for commands not taken is always reported: its
  // client cannot tell otherwise where its commands went.
  if (mReason && (table.policy().logReaderDrops || mRefused)) {
    if (mConnection)
      table.logDrop(mId, *mConnection, *mReason);
    else
      table.logDrop(mId, *mReason);
  }
  if (mHandlers->onDisconnect) mHandlers->onDisconnect(mId);
}

}  // namespace orvane::osc_net
