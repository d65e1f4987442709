// A command server: OSC packets over connections, one packet per
// length-prefixed frame. The TCP and Unix-domain stream servers
// (stream_server.h) and the named-pipe server (osc-net/src/pipe/pipe_server.h)
// are its kinds; each is started with a static start function that takes the
// handlers and gives the server, or none, and is stopped by destroying it.
//
// A server numbers its connections (1, 2, ... in the order they are
// admitted, never reused while the server lives), hands every received
// packet to onMessage with its connection id, and reports a connection that
// ended through onDisconnect. Replies go back on one connection with send.
// The server never looks inside a packet.
//
// Frame, both directions: a 4-byte big-endian payload length L, then L bytes.
// A received L of 0 or above 262,144 ends that connection (only that one).
//
// Usage:
//   auto server = StreamServer::startTcp(57110, "127.0.0.1", {.maxConnections = 4},
//                                        {.onMessage = [&](uint32_t id, std::span<const uint8_t> packet) { ... },
//                                         .onDisconnect = [&](uint32_t id) { ... },
//                                         .onEndOfStream = [&](uint32_t id) { ...; return true; }});
//   if (!server) ...;  // the failure line is printed
//   ... server->send(id, reply) from any thread ...
//   ... server->finish(id) once an ended client has every reply ...
//   server.reset();    // stops it
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace orvane::osc_net {

// How a message came: when the reader read the bytes that completed it
// (platform's systemTime100ns), and what the server's onRead gave for that
// read (0 without one).
struct FrameRead {
  int64_t systemTime100ns = 0;
  uint64_t mark = 0;
};

class CommandServer {
 public:
  // The handlers run on the server's connection threads, concurrently for different
  // connections, with no lock of the server held: they may call send, but
  // never destroy their own server. For one connection, messages come in
  // frame order and onEndOfStream and onDisconnect come after the last of them. The payload
  // is valid only during the call. None is called for connections that
  // are still open when the server stops, and an empty one is not called.
  // onMessage answers false when the message could not be taken (its
  // receiver stayed full for too long): the connection then ends with the
  // line "commands not taken in time", and no later frame of it is
  // delivered.
  //
  // onEndOfStream comes when the client has ended its side of the
  // connection (shut down its writing, or closed it) after the last message,
  // never for a connection the server dropped (drop, a limit's line):
  // true when the handler will call finish for the connection once every
  // reply to those messages is queued. The connection stays open for them
  // meanwhile (under the 2-second and 4 MiB rules, and for at most the
  // policy's answer limit). False, or no handler, ends the connection at
  // once, what waits for it discarded.
  //
  // A connection's reader reads ahead of what onMessage takes, up to the
  // policy's readAhead bytes of frames waiting (ConnectionPolicy), so that
  // each message is known by when its bytes were read, however long the
  // ones before it are taken: the read gives that (FrameRead). Past the
  // bound it reads no more until onMessage has taken some, and the
  // connection's flow control slows the client down.
  using MessageHandler =
      std::function<bool(uint32_t connectionId, std::span<const uint8_t> payload, const FrameRead& read)>;
  using DisconnectHandler = std::function<void(uint32_t connectionId)>;
  using EndOfStreamHandler = std::function<bool(uint32_t connectionId)>;
  // onIdle comes whenever the connection's reader wakes while it reads (at
  // least every tenth of a second), and as often while the connection waits
  // for the answers owed to a client that ended its side, for work the
  // handler keeps for the connection between its messages (commands held
  // until their time, the end's own answer); false ends the connection as a
  // message not taken does.
  using IdleHandler = std::function<bool(uint32_t connectionId)>;
  // holdsForLater comes as a client ends its side, before onEndOfStream:
  // whether it still has something to come that it timed (so its end may
  // wait long for its answers). Only such an end counts against the bounds
  // of ended connections and may let another go; one that waits only for
  // the answers to what is already under way ends within moments.
  using HoldsForLaterHandler = std::function<bool(uint32_t connectionId)>;
  // onRead comes each time bytes of the connection were read, on the
  // thread that reads them, before the messages they complete are handed to
  // onMessage (which may come much later): what it gives goes with each of
  // them (FrameRead::mark). It must not wait.
  using ReadHandler = std::function<uint64_t(uint32_t connectionId)>;
  struct Handlers {
    MessageHandler onMessage;
    DisconnectHandler onDisconnect;
    EndOfStreamHandler onEndOfStream;
    IdleHandler onIdle{};                  // none: no call
    HoldsForLaterHandler holdsForLater{};  // none: every end may wait long
    ReadHandler onRead{};                  // none: no call
  };

  // Stops the server: every open connection shut down and every thread of
  // the server ended (after any handler call in progress), without
  // onDisconnect for the connections that were open. Must not overlap a send.
  virtual ~CommandServer() = default;

  // Frames bytes and queues them for one connection, whose own writer thread
  // sends them in order: the caller never waits for the client. True when
  // queued; false for an id that is not open. A client that takes no byte of
  // its replies for 2 seconds while one waits, or that leaves more than 4 MiB
  // of replies unread, is dropped with the line "[osc] stream conn <id>
  // dropped — took nothing for 2 s" or "... — 4 MiB of replies not read"
  // (the pipe's say "pipe conn"), one whose reply cannot be written with
  // "... — reply write failed: <error>"; its onDisconnect follows, and what
  // was queued for it is discarded. A client that reads slowly but steadily
  // is never dropped. Any thread; concurrent replies never interleave.
  virtual bool send(uint32_t connectionId, std::span<const uint8_t> bytes) = 0;

  // The same for an answer owed to the client for a command of its own that
  // was never performed (what a cold switch discarded): it is queued in its
  // place among the replies and written at the pace the client reads, but
  // never counted against the 4 MiB, which a server that paces a client's
  // commands by unsentBytes keeps its replies within; the 2-second rule
  // holds for it as for any reply, and unsentBytes counts it.
  virtual bool sendOwed(uint32_t connectionId, std::span<const uint8_t> bytes) = 0;

  // Ends one connection from the server's side, as a failed reply does: the
  // client sees the connection closed, replies to the id give false, and its
  // onDisconnect follows from its reader. False for an id that is not open.
  // Any thread.
  virtual bool drop(uint32_t connectionId) = 0;

  // No more replies follow for a connection whose client ended its side
  // (onEndOfStream): it ends once what is queued for it is written. False
  // for an id that is not open. Any thread.
  virtual bool finish(uint32_t connectionId) = 0;

  // The bytes of frames queued for one connection that its writer has not
  // handed to the system yet; 0 for an id that is not open. A server that
  // performs a client's commands asks this to stop asking for more replies
  // than the client takes. Any thread.
  virtual size_t unsentBytes(uint32_t connectionId) const = 0;

  // Whether the connection was dropped by the server (a failed reply, a
  // limit's line, drop): its reader hands on no more of what it read, and
  // onDisconnect follows. Asked from the connection's own handler calls
  // (before onDisconnect), where false means it is open or its client
  // ended its side.
  virtual bool dropped(uint32_t connectionId) const = 0;

  // The TCP port the listener is bound to (the one the system picked when
  // started with port 0); 0 for servers without one.
  virtual uint32_t localPort() const = 0;
};

}  // namespace orvane::osc_net
