// The named-pipe command server: the frames, callbacks and handle of the
// stream servers (osc-net/src/stream/osc_stream.h) over a local pipe that
// only the current user (and the system) may use.
//
// A pipe "\\.\pipe\NAME" is a Unix-domain stream socket in the user's
// runtime folder ($XDG_RUNTIME_DIR, else /tmp/orvane-<uid>; see
// pipe_name.h for the file name): mode 0600, each client's user checked when
// it connects, a name with a live server refused, a stale socket file
// replaced, the file removed at stop. Replies have a time-out: a client that
// does not read is dropped.
//
// Each of the maxConnections pipe threads ("ov-osc-pipe") serves one client
// at a time, its replies written by a writer thread of the connection; a
// further client waits until a pipe thread is free.
//
// Usage:
//   CommandServer* server = osc_pipe_server_start(this, &onMessage, &onDisconnect, "orvane", 6, 4);
//   ... osc_stream_send(server, id, ...) ...
//   osc_stream_server_stop(server);
#pragma once

#include <cstdint>
#include <string>

#include "osc-net/src/stream/osc_stream.h"

namespace orvane::osc_net {

// name: UTF-8, nameLength bytes, with or without the "\\.\pipe\" prefix.
// maxConnections 0 counts as 1. Null when the name is null, not UTF-8 or
// empty (nothing printed), or when the pipe cannot be made: "[osc] named pipe
// create <full name> failed (name in use?)" and a second line with the socket
// path and the reason.
CommandServer* osc_pipe_server_start(void* context, StreamMessageCallback onMessage,
                                     StreamDisconnectCallback onDisconnect, const char* name, uint32_t nameLength,
                                     uint32_t maxConnections);

// Where a client finds the pipe a server started with name listens: the
// socket path in this user's runtime folder; empty when there is none.
std::string osc_pipe_socket_path(const char* name, uint32_t nameLength);

}  // namespace orvane::osc_net
