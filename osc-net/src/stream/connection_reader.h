// The reading side of one connection, shared by the stream and pipe servers:
// cuts the byte stream into frames, hands each to onMessage, runs the
// connection's writer thread ("ov-osc-write", ConnectionTable::writeQueued)
// for as long as it reads, and ends the connection with its bookkeeping. The
// socket is read on a thread of its own ("ov-osc-read") ahead of what
// onMessage takes, up to the policy's readAhead bytes, each frame stamped
// as it was read (FrameRead), so that a client's command is known by when it
// was sent however long the ones before it wait to be taken.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "osc-net/src/stream/command_server.h"
#include "osc-net/src/stream/connection_table.h"
#include "platform/stream_socket.h"

namespace orvane::osc_net {

// How long one read waits before the reader looks at the stop flag and the
// unfinished-frame deadline again.
inline constexpr std::chrono::milliseconds kReaderWake{100};

// Serves connection `id` (already in the table) on socket until it ends,
// calling onIdle (when set) each time it wakes, with or without frames, and
// while it waits for the answers owed to a client that ended its side:
//  - the peer closes it, or its writer was shut down (a failed reply, Stop):
//    no line (a failed reply printed its own); when onEndOfStream takes on
//    the answers to what the peer sent before it ended its side, only once
//    they are written: "its commands not answered within <limit> ms of its
//    end" when that takes longer than the policy's answer limit;
//  - no thread could be started for its replies: "no thread to write its
//    replies", or for reading it: "no thread to read its commands";
//  - a frame length of 0 or above 262,144: "protocol violation (bad frame
//    length)", and frames after it are not delivered;
//  - a read that fails: "read failed: <error>";
//  - a frame still incomplete after the policy's frame time-out:
//    "unfinished frame timed out";
//  - a message onMessage, or a call of onIdle, did not take: "commands not
//    taken in time";
//  - the server stopping.
// Then the id leaves the table (its writer is shut down and its thread
// joined, the replies still queued discarded); unless the server
// is stopping, the reason's line is printed (when the policy logs reader
// drops) and onDisconnect called (an empty handler is not called). Bytes of an unfinished frame are
// discarded. The socket is closed on return.
void serve_connection(platform::StreamSocket socket, ConnectionTable& table, const CommandServer::Handlers& handlers,
                      uint32_t id);

// serve_connection in two steps, for a server whose threads each serve one
// open connection at a time (the pipe): read_connection reads until the
// connection ends or its client ends its side, and the ConnectionEnd it
// gives does the rest (the wait for the answers owed, then the end and its
// bookkeeping) on whichever thread calls finish, so that a client that ended
// its side holds no thread that serves open ones. The table and the
// handlers must outlive it.
class ConnectionEnd;
[[nodiscard]] ConnectionEnd read_connection(platform::StreamSocket socket, ConnectionTable& table,
                                            const CommandServer::Handlers& handlers, uint32_t id);

class ConnectionEnd {
 public:
  // The one moved from finishes nothing.
  ConnectionEnd(ConnectionEnd&& other) noexcept
      : mSocket(std::move(other.mSocket)),
        mTable(other.mTable),
        mHandlers(other.mHandlers),
        mId(other.mId),
        mConnection(std::move(other.mConnection)),
        mWriter(std::move(other.mWriter)),
        mReason(std::move(other.mReason)),
        mRefused(other.mRefused),
        mEnded(other.mEnded),
        mFinished(std::exchange(other.mFinished, true)) {}
  ConnectionEnd& operator=(ConnectionEnd&&) = delete;
  ConnectionEnd(const ConnectionEnd&) = delete;
  ConnectionEnd& operator=(const ConnectionEnd&) = delete;
  // Finishes the connection if finish has not.
  ~ConnectionEnd() { finish(); }

  // Whether finish waits for answers owed to a client that ended its side.
  [[nodiscard]] bool awaitsAnswers() const { return mEnded && !mReason && !mFinished; }
  // The rest of serve_connection; once.
  void finish();

 private:
  friend ConnectionEnd read_connection(platform::StreamSocket, ConnectionTable&, const CommandServer::Handlers&,
                                       uint32_t);
  ConnectionEnd(platform::StreamSocket socket, ConnectionTable& table, const CommandServer::Handlers& handlers,
                uint32_t id)
      : mSocket(std::move(socket)), mTable(&table), mHandlers(&handlers), mId(id) {}

  platform::StreamSocket mSocket;
  ConnectionTable* mTable;
  const CommandServer::Handlers* mHandlers;
  uint32_t mId;
  std::shared_ptr<StreamConnection> mConnection;
  std::thread mWriter;
  std::optional<std::string> mReason;
  bool mRefused = false;
  bool mEnded = false;  // the client ended its side and the handler takes its answers on
  bool mFinished = false;
};

}  // namespace orvane::osc_net
