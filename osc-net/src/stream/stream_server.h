// The stream command server: one accepting thread ("ov-osc-accept"), and a
// reader thread ("ov-osc-stream") and a writer thread ("ov-osc-write") per
// connection, over a TCP or Unix-domain listener. Public entry points: osc_stream.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "osc-net/src/stream/command_server.h"
#include "osc-net/src/stream/connection_reader.h"
#include "osc-net/src/stream/connection_table.h"
#include "platform/listening_socket.h"

namespace orvane::osc_net {

// How often the accepting thread looks for a client and at the stop flag.
inline constexpr std::chrono::milliseconds kAcceptWake{20};
// Fewest time between two lines about clients refused at the limit.
inline constexpr std::chrono::milliseconds kRefusalLineInterval{1000};

struct StreamServerOptions {
  uint32_t maxConnections = 1;  // 0 counts as 1
  std::chrono::milliseconds sendBudget{2000};
  std::chrono::milliseconds frameTimeout{10000};
};

class StreamServer final : public CommandServer {
 public:
  // Takes the listener; the server starts with start(). localPort is what
  // localPort() answers.
  StreamServer(std::unique_ptr<platform::ListeningSocket> listener, uint32_t localPort,
               const ServerCallbacks& callbacks, const StreamServerOptions& options);
  // Stop: the stop flag, every connection shut down, the accepting thread
  // and every reader joined, then the listener closed (a socket file
  // removed).
  ~StreamServer() override;

  // Starts the accepting thread; false when it could not be started.
  [[nodiscard]] bool start();

  bool send(uint32_t connectionId, std::span<const uint8_t> bytes) override {
    return mTable->send(connectionId, bytes);
  }
  bool drop(uint32_t connectionId) override { return mTable->drop(connectionId); }
  uint32_t localPort() const override { return mLocalPort; }

 private:
  struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void acceptLoop();
  // Admits the client, or closes it at once when the limit is reached.
  void admit(platform::StreamSocket client);
  // "[osc] stream: refused <n> connection(s) beyond the limit of <max>
  // (--max-connections)" for the clients closed at the limit since the last
  // line, at most once a second (the first at once).
  void reportRefusals();
  void reapFinishedReaders();

  std::unique_ptr<platform::ListeningSocket> mListener;
  const uint32_t mLocalPort;
  const ServerCallbacks mCallbacks;
  const uint32_t mMaxConnections;
  const std::shared_ptr<ConnectionTable> mTable;
  std::thread mAcceptThread;
  std::mutex mReadersMutex;  // never held together with another lock
  std::vector<Reader> mReaders;
  // The accepting thread's alone.
  uint64_t mRefused = 0;
  std::optional<std::chrono::steady_clock::time_point> mRefusalLineAt;
};

// The servers behind osc_stream_server_start and osc_uds_stream_server_start,
// with their limits given (tests shorten them). Null on the failures those
// describe, with the same lines.
CommandServer* start_tcp_stream_server(const ServerCallbacks& callbacks, uint32_t port, std::string_view bindAddress,
                                       const StreamServerOptions& options);
CommandServer* start_uds_stream_server(const ServerCallbacks& callbacks, std::string_view path,
                                       const StreamServerOptions& options);

}  // namespace orvane::osc_net
