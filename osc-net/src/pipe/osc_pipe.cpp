/*
 * Adapts pointer-and-length names to the pipe server's own functions: one call starts a server,
 * the other works out a name's socket path without starting one.
 */
#include "osc-net/src/pipe/osc_pipe.h"

#include "osc-net/src/pipe/pipe_name.h"
#include "osc-net/src/pipe/pipe_server.h"
#include "platform/runtime_folder.h"

namespace orvane::osc_net {

CommandServer* osc_pipe_server_start(void* context, StreamMessageCallback onMessage,
                                     StreamDisconnectCallback onDisconnect, const char* name, uint32_t nameLength,
                                     uint32_t maxConnections) {
  // Only null is refused here; an empty name goes on to start_pipe_server.
  if (!name) return nullptr;
  PipeServerOptions options;
  options.maxConnections = maxConnections;
  return start_pipe_server({context, onMessage, onDisconnect}, std::string_view(name, nameLength), options);
}

std::string osc_pipe_socket_path(const char* name, uint32_t nameLength) {
  if (!name || nameLength == 0) return {};
  const auto folder = platform::userRuntimeFolder();
  // No runtime folder gives an empty path, as a null or empty name does.
  if (folder.path.empty()) return {};
  return pipe_socket_path(pipe_full_name(std::string_view(name, nameLength)), folder.path);
}

}  // namespace orvane::osc_net
