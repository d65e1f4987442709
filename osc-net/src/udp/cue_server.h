// The external cue server: other programs send arbitrary OSC messages
// ("cues") to a UDP port of their own; each one is wrapped, with its sender,
// into one "/external-osc-cue" message and handed to the server's cue
// handler. Nothing is performed. configure starts, restarts and stops it.
//
// The wrapped message: "/external-osc-cue" with
//   s  the sender's IP address as text (no brackets)
//   i  the sender's UDP port
//   s  the address of the received message
//   ... the received message's arguments, unchanged.
// A bundle gives one wrapped message per message inside it, nested bundles
// flattened in the order of the data; time tags are dropped.
//
//   CueServer cues([&](std::span<const uint8_t> wrapped) { ... });
//   cues.configure(57130, true, true);   // loopback only, cues on
//   cues.configure(0, true, true);       // stopped
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "osc-net/src/udp/receive_threads.h"
#include "osc/src/osc/osc_decoder.h"
#include "platform/socket_address.h"
#include "platform/udp_socket.h"

namespace orvane::osc_net {

inline constexpr const char* kExternalCueAddress = "/external-osc-cue";

// Malformed cue datagrams are reported by a line each, this many in the life
// of the process (over every server and thread); later ones silently.
inline constexpr uint32_t kMalformedCueLines = 5;

class CueServer {
 public:
  // Called with each wrapped message; the bytes are valid only during the
  // call. Runs on the server's threads ("ov-osc-cue", one per bound socket,
  // at most two), possibly two at once.
  using CueHandler = std::function<void(std::span<const uint8_t> wrapped)>;

  explicit CueServer(CueHandler handler);
  // Stops the server: its threads are joined, each noticing within its
  // receive wait; no handler call is in progress or follows afterwards.
  ~CueServer();
  CueServer(const CueServer&) = delete;
  CueServer& operator=(const CueServer&) = delete;

  // Starts, restarts or stops the server.
  // - cuesOn is stored at once: while it is false the server keeps its
  //   sockets and discards every datagram undecoded.
  // - port below 1 stops the server (the loopback flag keeps its value).
  // - Any other port is taken as its low 16 bits (65536 is 0: ports the
  //   system picks). The same port and loopback flag as the running server
  //   change nothing; otherwise the server is stopped and bound anew:
  //   127.0.0.1 and ::1 when loopbackOnly, else 0.0.0.0 and ::, one thread per
  //   socket that binds, with "[osc] cue server ..." lines for each bind and
  //   failure. When neither binds, no server runs and the stored settings
  //   stay, so the same call made again tries again.
  // Serialised with other configurations by a mutex; may block about 100 ms
  // while old threads end.
  void configure(int32_t port, bool loopbackOnly, bool cuesOn);

  // What the server runs now, as the last configuration left it.
  struct Status {
    bool running = false;
    uint16_t port = 0;  // 0 while stopped
    bool loopbackOnly = true;
    std::vector<platform::SocketAddress> bound;  // per thread, IPv4 first
  };
  [[nodiscard]] Status status() const;

  // Malformed cue datagrams seen so far in this process.
  [[nodiscard]] static uint32_t malformedCount();

 private:
  // Binds and starts the threads on port, or gives none when neither family
  // could be bound and served by a thread (each failure has its line).
  // Called under mMutex.
  std::unique_ptr<ReceiveThreads> start(uint16_t port, bool loopbackOnly);

  const CueHandler mHandler;
  // Read by the threads on every datagram; set before the mutex is taken so
  // that switching cues off takes effect at once.
  std::atomic<bool> mCuesOn{false};
  // Guards the configuration.
  mutable std::mutex mMutex;
  std::unique_ptr<ReceiveThreads> mThreads;  // none while stopped
  uint16_t mPort = 0;
  bool mLoopbackOnly = true;
};

// Wraps every message of packet (see above) and calls handler with each, in
// order.
void wrap_external_cue(const CueServer::CueHandler& handler, std::string_view host, uint16_t port,
                       const osc_codec::DecodedOscPacket& packet);

}  // namespace orvane::osc_net
