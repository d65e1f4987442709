// The reading side of one connection, shared by the stream and pipe servers:
// cuts the byte stream into frames, hands each to onMessage, runs the
// connection's writer thread ("ov-osc-write", ConnectionTable::writeQueued)
// for as long as it reads, and ends the connection with its bookkeeping.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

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
//    replies";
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

}  // namespace orvane::osc_net
