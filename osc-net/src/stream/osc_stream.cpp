/*
 * Adapts the plain function interface to the server objects: pointer and length pairs become
 * views, the context and callbacks become one handler set, and the handle is a CommandServer
 * pointer. After the start, calls go through that base class, so they work alike for every kind of
 * server.
 */
#include "osc-net/src/stream/osc_stream.h"

#include <string_view>

#include "osc-net/src/stream/stream_server.h"

namespace orvane::osc_net {
namespace {

// A null pointer gives an empty view whatever the length says; for a bind address that selects the
// default, for a path it is refused.
std::string_view textOf(const char* bytes, uint32_t length) {
  return bytes ? std::string_view(bytes, length) : std::string_view();
}

}  // namespace

CommandServer* osc_stream_server_start(void* context, StreamMessageCallback onMessage,
                                       StreamDisconnectCallback onDisconnect, uint32_t port, const char* bindAddress,
                                       uint32_t bindAddressLength, uint32_t maxConnections) {
  StreamServerOptions options;
  // Passed on unchanged, since StreamServer itself turns 0 into 1.
  options.maxConnections = maxConnections;
  return start_tcp_stream_server({context, onMessage, onDisconnect}, port, textOf(bindAddress, bindAddressLength),
                                 options);
}

CommandServer* osc_uds_stream_server_start(void* context, StreamMessageCallback onMessage,
                                           StreamDisconnectCallback onDisconnect, const char* path, uint32_t pathLength,
                                           uint32_t maxConnections) {
  StreamServerOptions options;
  options.maxConnections = maxConnections;
  return start_uds_stream_server({context, onMessage, onDisconnect}, textOf(path, pathLength), options);
}

bool osc_stream_send(CommandServer* server, uint32_t connectionId, const uint8_t* bytes, uint32_t length) {
  if (!server || !bytes) return false;
  return server->send(connectionId, {bytes, length});
}

bool osc_stream_drop(CommandServer* server, uint32_t connectionId) { return server && server->drop(connectionId); }

uint32_t osc_stream_local_port(CommandServer* server) { return server ? server->localPort() : 0; }

// The virtual destructor does the whole stop, joins included, so this blocks until a running
// callback has returned.
void osc_stream_server_stop(CommandServer* server) { delete server; }

}  // namespace orvane::osc_net
