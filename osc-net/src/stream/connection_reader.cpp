#include "osc-net/src/stream/connection_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "osc-net/src/stream/stream_frame.h"
#include "platform/system_time.h"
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

// The frames of one connection, read and cut on a thread of their own
// (run) ahead of the thread that hands them to the handlers (take), up to
// the policy's readAhead bytes waiting; each stamped as it was read. How
// the reading ended comes after the last frame.
class ReadAheadFrames {
 public:
  struct Frame {
    std::vector<uint8_t> payload;
    FrameRead read;
  };
  // Neither: the server shut the connection down, or stops.
  struct End {
    bool endOfStream = false;           // the peer ended its side (or the server dropped it)
    std::optional<std::string> reason;  // the connection ends for this
  };
  struct Taken {
    std::vector<Frame> frames;
    std::optional<End> end;  // once every frame before it was taken
  };

  ReadAheadFrames(const platform::StreamSocket& socket, ConnectionTable& table, const CommandServer::Handlers& handlers,
                  uint32_t id)
      : mSocket(socket), mTable(table), mHandlers(handlers), mId(id) {}

  // Reads until the stream ends, the reading fails, or stop.
  void run() {
    using Clock = std::chrono::steady_clock;
    (void)mSocket.setReceiveTimeout(kReaderWake);
    FrameAssembler frames;
    std::array<uint8_t, 8192> chunk;
    Clock::time_point frameStarted{};
    std::vector<Frame> read;
    while (!mTable.stopping()) {
      // Past the bound nothing more is read until the handlers take some;
      // an unfinished frame's clock runs only while it is read.
      {
        std::unique_lock lock(mMutex);
        if (mStopped) return;
        if (mWaitingBytes >= mTable.policy().readAhead) {
          mRoom.wait_for(lock, kReaderWake);
          if (frames.partial()) frameStarted = Clock::now();
          continue;
        }
      }
      const auto r = mSocket.receive(chunk);
      if (r.error) {
        const auto kind = r.error->kind;
        if (r.error->code == ESHUTDOWN) return finish(End{});
        if (kind != platform::IoErrorKind::WouldBlock && kind != platform::IoErrorKind::TimedOut &&
            kind != platform::IoErrorKind::Interrupted) {
          // The connection is broken (a reset): dropped at once, so that
          // nothing waits for it to read its replies meanwhile; its line
          // is the reader's, once what it took is done.
          (void)mTable.drop(mId);
          return finish(End{.reason = "read failed: " + r.error->text});
        }
      } else if (r.endOfStream()) {
        return finish(End{.endOfStream = true, .reason = {}});
      } else {
        const FrameRead stamp{.systemTime100ns = systemTime100ns(),
                              .mark = mHandlers.onRead ? mHandlers.onRead(mId) : 0};
        const bool wasPartial = frames.partial();
        const auto result =
            frames.append(std::span<const uint8_t>(chunk.data(), r.size), [&](std::span<const uint8_t> payload) {
              read.push_back(Frame{{payload.begin(), payload.end()}, stamp});
            });
        put(read);
        if (result.badLength) return finish(End{.reason = "protocol violation (bad frame length)"});
        // The clock runs for the frame at the head of the buffer.
        if (frames.partial() && (!wasPartial || result.delivered > 0)) frameStarted = Clock::now();
      }
      if (frames.partial() && Clock::now() - frameStarted > mTable.policy().frameTimeout)
        return finish(End{.reason = "unfinished frame timed out"});
    }
    finish(End{});
  }

  // What was read since the last take, waiting at most wait for some.
  Taken take(std::chrono::milliseconds wait) {
    Taken taken;
    std::unique_lock lock(mMutex);
    mCame.wait_for(lock, wait, [this] { return !mWaiting.empty() || mEnd; });
    taken.frames.swap(mWaiting);
    mWaitingBytes = 0;
    if (mEnd) taken.end = mEnd;
    lock.unlock();
    mRoom.notify_all();
    return taken;
  }

  // Ends run at its next look.
  void stop() {
    {
      const std::lock_guard lock(mMutex);
      mStopped = true;
    }
    mRoom.notify_all();
  }

 private:
  void put(std::vector<Frame>& read) {
    if (read.empty()) return;
    {
      const std::lock_guard lock(mMutex);
      for (Frame& frame : read) {
        mWaitingBytes += frame.payload.size() + sizeof(Frame);
        mWaiting.push_back(std::move(frame));
      }
    }
    read.clear();
    mCame.notify_all();
  }
  void finish(End end) {
    {
      const std::lock_guard lock(mMutex);
      mEnd = std::move(end);
    }
    mCame.notify_all();
  }

  const platform::StreamSocket& mSocket;
  ConnectionTable& mTable;
  const CommandServer::Handlers& mHandlers;
  const uint32_t mId;
  std::mutex mMutex;
  std::condition_variable mCame;  // frames or the end came
  std::condition_variable mRoom;  // the handlers took what waited, or stop
  std::vector<Frame> mWaiting;
  size_t mWaitingBytes = 0;
  std::optional<End> mEnd;
  bool mStopped = false;
};

}  // namespace

void serve_connection(platform::StreamSocket socket, ConnectionTable& table, const CommandServer::Handlers& handlers,
                      uint32_t id) {
  read_connection(std::move(socket), table, handlers, id).finish();
}

ConnectionEnd read_connection(platform::StreamSocket socket, ConnectionTable& table,
                              const CommandServer::Handlers& handlers, uint32_t id) {
  ConnectionEnd end(std::move(socket), table, handlers, id);
  std::optional<std::string>& reason = end.mReason;
  // Once a message is not taken, the frames after it are not delivered
  // either: a stream never loses one command in its middle.
  bool& refused = end.mRefused;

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
  // The socket is read on a thread of its own too, ahead of what the
  // handlers take: each message is known by when it was read.
  ReadAheadFrames ahead(end.mSocket, table, handlers, id);
  std::thread reading;
  if (!reason) {
    if (const platform::ThreadStart started = platform::startThread(reading, "ov-osc-read", [&ahead] { ahead.run(); });
        !started)
      reason = "no thread to read its commands: " + started.reason();
  }

  while (!reason && !table.stopping()) {
    ReadAheadFrames::Taken taken = ahead.take(kReaderWake);
    // Dropped (a failed reply, a limit): what it read ahead goes no
    // further, as what it sent after the drop is not read.
    const auto droppedMeanwhile = [&] { return table.dropped(id); };
    for (ReadAheadFrames::Frame& frame : taken.frames) {
      if (refused || !handlers.onMessage || droppedMeanwhile()) break;
      refused = !handlers.onMessage(id, frame.payload, frame.read);
    }
    if (refused) {
      reason = "commands not taken in time";
      break;
    }
    if (taken.end) {
      const ReadAheadFrames::End& ending = *taken.end;
      if (ending.reason) {
        reason = *ending.reason;
      } else if (ending.endOfStream) {
        // From here it counts as ending, not open: what it holds is counted
        // against its client. A connection the server dropped (its socket
        // shut down) reads as ended as well; its client ended nothing.
        const bool waitsLong = !handlers.holdsForLater || handlers.holdsForLater(id);
        if (handlers.onEndOfStream && table.endInput(id, waitsLong)) end.mEnded = handlers.onEndOfStream(id);
      }
      break;
    }
    if (handlers.onIdle && !handlers.onIdle(id)) {
      refused = true;
      reason = "commands not taken in time";
      break;
    }
  }
  ahead.stop();
  if (reading.joinable()) reading.join();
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
