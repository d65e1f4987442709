#include "osc-net/src/pipe/pipe_server.h"

#include <cstdio>

#include "osc-net/src/pipe/pipe_name.h"
#include "osc/src/osc/utf8.h"
#include "platform/host_log.h"
#include "platform/runtime_folder.h"
#include "platform/thread_start.h"

namespace orvane::osc_net {
namespace {

// Clients beyond the pipe threads wait here until a thread is free.
constexpr int kBacklog = 128;

ConnectionPolicy pipePolicy(const PipeServerOptions& options) {
  ConnectionPolicy policy;
  policy.logName = "pipe";
  policy.logReaderDrops = false;  // a pipe connection ends without a line
  policy.unread = {options.stallLimit, options.queueLimit};
  policy.frameTimeout = options.frameTimeout;
  policy.maxEnding = options.maxEndingConnections;
  policy.maxEndingPerClient = options.maxEndingPerClient;
  return policy;
}

// The pipe, the socket file it would be (when there is one) and why it was
// not made: a name too long for a socket path or a server already there, not
// a guess between them.
void printCreateFailure(const std::string& fullName, const std::string& path, const std::string& reason) {
  platform::hostLogText("[osc] named pipe create " + fullName +
                        " failed: " + (path.empty() ? std::string() : "socket " + path + ": ") + reason + "\n");
}

}  // namespace

PipeServer::PipeServer(std::unique_ptr<platform::UnixListener> listener, Handlers handlers,
                       const PipeServerOptions& options)
    : mListener(std::move(listener)),
      mHandlers(std::move(handlers)),
      mInstances(options.maxConnections == 0 ? 1 : options.maxConnections),
      mTable(std::make_shared<ConnectionTable>(pipePolicy(options))) {}

bool PipeServer::startThreads() {
  try {
    // Room first: once a thread runs, keeping it must not fail.
    mThreads.reserve(mInstances);
  } catch (const std::bad_alloc&) {
    platform::hostLog("[osc] pipe: no thread to serve it: %s\n",
                      platform::ThreadStart::refused(ENOMEM).reason().c_str());
    return false;
  }
  for (uint32_t i = 0; i < mInstances; ++i) {
    std::thread thread;
    if (const platform::ThreadStart started = platform::startThread(thread, "ov-osc-pipe", [this] { pipeLoop(); });
        !started) {
      // Served by the threads that did start.
      platform::hostLog("[osc] pipe: %u of %u instances have a thread; no thread for the rest: %s\n",
                        static_cast<unsigned>(mThreads.size()), static_cast<unsigned>(mInstances),
                        started.reason().c_str());
      break;
    }
    mThreads.push_back(std::move(thread));
  }
  return !mThreads.empty();
}

PipeServer::~PipeServer() {
  mTable->setStopping();
  mTable->shutdownAll();
  for (std::thread& thread : mThreads) thread.join();
  mEnding.joinAll();
  mListener.reset();
}

void PipeServer::pipeLoop() {
  while (!mTable->stopping()) {
    mEnding.reap();
    mTable->flushRefusals();
    auto client = mListener->accept(kPipeWake);
    if (client && !mTable->stopping()) serve(std::move(*client));
  }
}

void PipeServer::serve(platform::StreamSocket client) {
  const std::optional<uint32_t> id = mTable->enter(client);
  if (!id) return;
  ConnectionEnd end = read_connection(std::move(client), *mTable, mHandlers, *id);
  if (!end.awaitsAnswers()) return;  // finished here
  // Its answers are waited for elsewhere; without a thread for that, here.
  auto owed = std::make_shared<ConnectionEnd>(std::move(end));
  if (!mEnding.start("ov-osc-pipe-end", [owed] { owed->finish(); })) owed->finish();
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
    printCreateFailure(fullName, {}, "nothing follows the prefix");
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
