// The named-pipe server: n pipe threads on one owner-only Unix-domain
// listener, each serving one client at a time, as n pipe instances would.
// Public entry points: osc_pipe.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "osc-net/src/stream/command_server.h"
#include "osc-net/src/stream/connection_reader.h"
#include "osc-net/src/stream/connection_table.h"
#include "platform/unix_listener.h"

namespace orvane::osc_net {

// How often an idle pipe thread looks for a client and at the stop flag.
inline constexpr std::chrono::milliseconds kPipeWake{100};

struct PipeServerOptions {
  uint32_t maxConnections = 1;  // pipe threads; 0 counts as 1
  std::chrono::milliseconds sendBudget{2000};
  std::chrono::milliseconds frameTimeout{10000};
  std::string runtimeFolder;  // empty: the user's runtime folder
};

class PipeServer final : public CommandServer {
 public:
  PipeServer(std::unique_ptr<platform::UnixListener> listener, const ServerCallbacks& callbacks,
             const PipeServerOptions& options);
  // Stop: the stop flag, every connection shut down, every pipe thread
  // joined, then the socket file removed.
  ~PipeServer() override;

  // Starts the pipe threads; false when none could be started.
  [[nodiscard]] bool start();

  bool send(uint32_t connectionId, std::span<const uint8_t> bytes) override {
    return mTable->send(connectionId, bytes);
  }
  bool drop(uint32_t connectionId) override { return mTable->drop(connectionId); }
  uint32_t localPort() const override { return 0; }

 private:
  void pipeLoop();

  std::unique_ptr<platform::UnixListener> mListener;
  const ServerCallbacks mCallbacks;
  const uint32_t mInstances;
  const std::shared_ptr<ConnectionTable> mTable;
  std::vector<std::thread> mThreads;
};

// The server behind osc_pipe_server_start, with its limits and folder given.
CommandServer* start_pipe_server(const ServerCallbacks& callbacks, std::string_view name,
                                 const PipeServerOptions& options);

}  // namespace orvane::osc_net
