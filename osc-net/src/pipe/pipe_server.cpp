#include "osc-net/src/pipe/pipe_server.h"

#include <cstdio>
#include <system_error>

#include "osc-net/src/pipe/pipe_name.h"
#include "osc/src/osc/utf8.h"
#include "platform/host_log.h"
#include "platform/process_signals.h"
#include "platform/runtime_folder.h"
#include "platform/thread_name.h"

namespace orvane::osc_net {
namespace {

// Clients beyond the pipe threads wait here until a thread is free.
constexpr int kBacklog = 128;

ConnectionPolicy pipePolicy(const PipeServerOptions& options) {
  ConnectionPolicy policy;
  policy.logName = "pipe";
  policy.logReaderDrops = false;  // a pipe connection ends without a line
  policy.stallLimit = options.stallLimit;
  policy.frameTimeout = options.frameTimeout;
  policy.queueLimit = options.queueLimit;
  return policy;
}

void printCreateFailure(const std::string& fullName, const std::string& path, const std::string& reason) {
  const std::string lines = "[osc] named pipe create " + fullName + " failed (name in use?)\n[osc] named pipe socket " +
                            (path.empty() ? std::string("(none)") : path) + ": " + reason + "\n";
  platform::hostLogText(lines);
}

}  // namespace

PipeServer::PipeServer(std::unique_ptr<platform::UnixListener> listener, Handlers handlers,
                       const PipeServerOptions& options)
    : mListener(std::move(listener)),
      mHandlers(std::move(handlers)),
      mInstances(options.maxConnections == 0 ? 1 : options.maxConnections),
      mTable(std::make_shared<ConnectionTable>(pipePolicy(options))) {}

bool PipeServer::startThreads() {
  for (uint32_t i = 0; i < mInstances; ++i) {
    try {
      mThreads.emplace_back([this] {
        platform::installThreadCrashStack();
        pipeLoop();
      });
    } catch (const std::system_error&) {
      // Served by the threads that did start.
    }
  }
  return !mThreads.empty();
}

PipeServer::~PipeServer() {
  mTable->setStopping();
  mTable->shutdownAll();
  for (std::thread& thread : mThreads) thread.join();
  mListener.reset();
}

void PipeServer::pipeLoop() {
  platform::setCurrentThreadName("ov-osc-pipe");
  while (!mTable->stopping()) {
    auto client = mListener->accept(kPipeWake);
    if (!client || mTable->stopping()) continue;
    const uint32_t id = mTable->takeId();
    platform::StreamSocket writerSocket = client->duplicate();
    if (!writerSocket.isOpen()) continue;  // the client is closed, its id skipped
    mTable->insert(id, std::make_shared<StreamConnection>(std::make_unique<SocketConnWriter>(std::move(writerSocket))));
    serve_connection(std::move(*client), *mTable, mHandlers, id);
  }
}

std::unique_ptr<PipeServer> PipeServer::start(std::string_view name, const PipeServerOptions& options,
                                              Handlers handlers) {
  if (name.empty() || !osc_codec::utf8_is_valid(name)) return nullptr;
  const std::string fullName = pipe_full_name(name);
  platform::RuntimeFolder folder{options.runtimeFolder, {}};
  if (folder.path.empty()) folder = platform::userRuntimeFolder();
  if (folder.path.empty()) {
    printCreateFailure(fullName, {}, "no runtime folder: " + folder.error);
    return nullptr;
  }
  const std::string path = pipe_socket_path(fullName, folder.path);
  if (path.empty()) {
    printCreateFailure(fullName, {}, "the name gives no usable socket path in " + folder.path);
    return nullptr;
  }
  std::string error;
  auto listener = platform::UnixListener::listen(path, kBacklog, &error);
  if (!listener) {
    printCreateFailure(fullName, path, error);
    return nullptr;
  }
  std::unique_ptr<PipeServer> server(new PipeServer(std::move(listener), std::move(handlers), options));
  if (!server->startThreads()) return nullptr;
  return server;
}

std::string PipeServer::socketPath(std::string_view name) {
  if (name.empty()) return {};
  const auto folder = platform::userRuntimeFolder();
  if (folder.path.empty()) return {};
  return pipe_socket_path(pipe_full_name(name), folder.path);
}

}  // namespace orvane::osc_net
