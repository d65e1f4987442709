// The stream command servers: OSC packets over connections, one packet per
// length-prefixed frame, behind a plain function interface.
//
// A server is started with a caller context and two callbacks and gives an
// opaque handle; it numbers its connections (1, 2, ... in the order they are
// admitted, never reused while the server lives), hands every received packet
// to onMessage with its connection id, and reports a connection that ended
// through onDisconnect. Replies go back on one connection with
// osc_stream_send. osc_stream_send, osc_stream_drop and
// osc_stream_server_stop serve every kind of server: TCP and Unix-domain stream servers here, and the named-pipe
// server (osc-net/src/pipe/osc_pipe.h). The server never looks inside a
// packet.
//
// Frame, both directions: a 4-byte big-endian payload length L, then L bytes.
// A received L of 0 or above 262,144 ends that connection (only that one).
//
// Usage:
//   CommandServer* server = osc_stream_server_start(this, &onMessage, &onDisconnect, 57110,
//                                                   "127.0.0.1", 9, 4);
//   ... osc_stream_send(server, id, reply.data(), reply.size()) from any thread ...
//   osc_stream_server_stop(server);
#pragma once

#include <cstdint>

namespace orvane::osc_net {

class CommandServer;

// Both run on the server's connection threads, concurrently for different
// connections, with no lock of the server held: they may call
// osc_stream_send, but never osc_stream_server_stop on their own server. For
// one connection, messages come in frame order and onDisconnect comes after
// the last of them. The payload is valid only during the call. Neither is
// called for connections that are still open when the server stops.
// onMessage answers false when the message could not be taken (its receiver
// stayed full for too long): the connection then ends with the line
// "commands not taken in time", and no later frame of it is delivered.
using StreamMessageCallback = bool (*)(void* context, uint32_t connectionId, const uint8_t* payload, uint32_t length);
using StreamDisconnectCallback = void (*)(void* context, uint32_t connectionId);

// A TCP server listening on bindAddress (UTF-8, bindAddressLength bytes; null,
// not UTF-8 or empty means "0.0.0.0", IPv4 only) and port (0: the system
// picks one). At most maxConnections connections are open at a time (0 counts
// as 1); a further client is closed at once, without an id, and counted in
// the line "[osc] stream: refused <n> connection(s) beyond the limit of <max>
// (--max-connections)", printed at most once a second. Null when the
// port is 65536 or more (nothing printed), when nothing could be bound
// ("[osc] TCP bind <address>:<port> failed: <error>" on the standard error
// stream) or when the server's thread could not start.
CommandServer* osc_stream_server_start(void* context, StreamMessageCallback onMessage,
                                       StreamDisconnectCallback onDisconnect, uint32_t port, const char* bindAddress,
                                       uint32_t bindAddressLength, uint32_t maxConnections);

// The same server on a Unix-domain stream socket file at path (UTF-8,
// pathLength bytes): the file is mode 0600 and only processes of the same
// user (or the system's) are served; a path with a live listener is refused,
// a stale socket file replaced, and the file removed at stop. Null when the
// path is empty, not UTF-8 or unusable ("[osc] UDS bind <path> failed:
// <error>").
CommandServer* osc_uds_stream_server_start(void* context, StreamMessageCallback onMessage,
                                           StreamDisconnectCallback onDisconnect, const char* path, uint32_t pathLength,
                                           uint32_t maxConnections);

// Frames bytes and queues them for one connection, whose own writer thread
// sends them in order: the caller never waits for the client. True when
// queued. False for a null handle or bytes and an id that is not open. A
// client that does not take a reply for 2 seconds, or that leaves more than
// 4 MiB of replies unread, is dropped with the line "[osc] stream conn <id>
// dropped — reply write failed: <error>" (the pipe's say "pipe conn"), and
// its onDisconnect follows; what was queued for it is discarded. Any thread;
// concurrent replies never interleave.
bool osc_stream_send(CommandServer* server, uint32_t connectionId, const uint8_t* bytes, uint32_t length);

// Ends one connection from the server's side, as a failed reply does: the
// client sees the connection closed, replies to the id give false, and its
// onDisconnect follows from its reader. False for a null handle or an id that
// is not open. Any thread.
bool osc_stream_drop(CommandServer* server, uint32_t connectionId);

// The TCP port a TCP server listens on (the one the system picked when it was
// started with port 0); 0 for a null handle and for other kinds of server.
uint32_t osc_stream_local_port(CommandServer* server);

// Stops the server and frees the handle; null does nothing. Every open
// connection is shut down and every thread of the server has ended when it
// returns (after any callback in progress). Must not overlap a send on the
// same handle.
void osc_stream_server_stop(CommandServer* server);

}  // namespace orvane::osc_net
