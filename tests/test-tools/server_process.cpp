#include "test-tools/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/sanitizer_build.h"
#include "test-tools/child_reaping.h"
#include "test-tools/loopback_port.h"

extern char** environ;

namespace orvane::test {
namespace {

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             ConsoleReading reading, RefuseThreadStart refuse) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  std::vector<std::string> argv{ORVANE_SERVER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = mergedEnvironment(env);
  std::vector<char*> argp = pointers(argv), envpp = pointers(envp);

  int supervision[2] = {-1, -1};
  if (refuse && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, supervision) == 0) {
    // posix_spawn runs nothing of ours between its fork and the exec: the
    // filter needs a fork of our own. Only system calls in the child.
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 ||
          !handThreadStartsToSupervisor(supervision[1]))
        ::_exit(127);
      ::execve(argv[0].c_str(), argp.data(), envpp.data());
      ::_exit(127);
    }
    ::close(supervision[1]);
    if (pid > 0) {
      mPid = pid;
      const int listener = receiveThreadStartListener(supervision[0]);
      if (listener >= 0)
        mSupervisor = std::thread(
            [this, listener, refuse = std::move(refuse)] { superviseThreadStarts(listener, refuse, mSupervisorStop); });
    }
    ::close(supervision[0]);
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), envpp.data()) == 0) mPid = pid;
    posix_spawn_file_actions_destroy(&actions);
  }
  ::close(out[1]);
  ::close(err[1]);
  mOut.fd = out[0];
  mErr.fd = err[0];
  if (reading == ConsoleReading::Read) readConsole();
}

void ServerProcess::readConsole() {
  if (mErr.reader.joinable() || mErr.fd < 0) return;
  mOut.reader = std::thread([this] { collect(mOut); });
  mErr.reader = std::thread([this] { collect(mErr); });
}

ServerProcess::~ServerProcess() {
  if (mPid > 0 && !mStatus) {
    ::kill(mPid, SIGTERM);
    if (!waitForExit(std::chrono::seconds(10))) {
      ::kill(mPid, SIGKILL);
      if (!waitForExit(kKilledChildLimit))
        std::fprintf(stderr, "[test] the server (pid %d) has not ended %lld s after SIGKILL: it is left\n",
                     static_cast<int>(mPid), static_cast<long long>(kKilledChildLimit.count()));
    }
  }
  // A child the kernel still holds keeps its end of the pipes open: the
  // readers stop without their end of file.
  mStopReading.store(true);
  for (Stream* s : {&mOut, &mErr}) {
    if (s->reader.joinable()) s->reader.join();
    if (s->fd >= 0) ::close(s->fd);
  }
  mSupervisorStop.store(true);
  if (mSupervisor.joinable()) mSupervisor.join();
}

int ServerProcess::stderrBytesWaiting() const {
  int n = -1;
  return mErr.fd >= 0 && ::ioctl(mErr.fd, FIONREAD, &n) == 0 ? n : -1;
}

int ServerProcess::stderrPipeCapacity() const { return mErr.fd >= 0 ? ::fcntl(mErr.fd, F_GETPIPE_SZ) : -1; }

void ServerProcess::collect(Stream& stream) {
  char buffer[4096];
  for (;;) {
    pollfd ready{stream.fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 100);
    if (polled == 0 && !mStopReading.load()) continue;
    if (polled < 0 && errno == EINTR) continue;
    const ssize_t n = polled > 0 ? ::read(stream.fd, buffer, sizeof buffer) : 0;
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mMutex);
    if (n <= 0) {
      stream.closed = true;
      mChanged.notify_all();
      return;
    }
    stream.text.append(buffer, static_cast<size_t>(n));
    mChanged.notify_all();
  }
}

std::optional<int> ServerProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (mStatus || mPid <= 0) return mStatus;
  mStatus = reapWithin(mPid, timeout);
  if (!mStatus) return std::nullopt;
  // Everything the child wrote is read before the status is reported.
  std::unique_lock lock(mMutex);
  if (!consoleUnread()) mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mOut.closed && mErr.closed; });
  return mStatus;
}

bool ServerProcess::running() { return mPid > 0 && !waitForExit(std::chrono::milliseconds(0)); }

void ServerProcess::sendSignal(int signal) const {
  if (mPid <= 0 || mStatus) return;
#if ORVANE_THREAD_SANITIZER
  // ThreadSanitizer runs a handler only once the thread that took the signal
  // enters a call it intercepts. A thread asleep in a futex wait it does not
  // intercept (std::atomic::wait) and restarted after the signal never does,
  // so a quit signal the kernel gave that thread is held for ever; in the
  // plain program any thread runs the handler at once. The main thread waits
  // in poll, which the sanitizer intercepts.
  if (signal == SIGTERM || signal == SIGINT) {
    ::syscall(SYS_tgkill, mPid, mPid, signal);
    return;
  }
#endif
  ::kill(mPid, signal);
}

bool ServerProcess::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mMutex);
  return mChanged.wait_for(lock, timeout, [&] { return mErr.text.find(text) != std::string::npos || mErr.closed; }) &&
         mErr.text.find(text) != std::string::npos;
}

std::string ServerProcess::stdoutText() const {
  std::lock_guard lock(mMutex);
  return mOut.text;
}

std::string ServerProcess::stderrText() const {
  std::lock_guard lock(mMutex);
  return mErr.text;
}

Finished runProgram(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  ServerProcess p(args);
  Finished f;
  f.status = p.waitForExit(limit);
  if (!f.status) {
    p.sendSignal(SIGKILL);
    (void)p.waitForExit(std::chrono::seconds(10));
  }
  f.out = p.stdoutText();
  f.err = p.stderrText();
  return f;
}

uint16_t pickUdpPort() {
  // A server whose command transport is not UDP leaves its port's UDP side
  // free while its shared segment "Orvane_<port>" is taken: a port with a
  // segment is passed over (it stays claimed, so it is not handed out
  // again).
  for (int attempt = 0; attempt < 64; ++attempt) {
    const uint16_t port = pickLoopbackPort();
    if (port == 0 || !sharedSegmentExists(port)) return port;
  }
  return 0;
}

namespace {

// Adds, for every UDP socket bound to this port, what `field` reads from the
// rest of its line in the kernel's socket tables (after the address, remote
// address and state columns).
template <class Field>
long sumOverUdpSockets(uint16_t port, Field field) {
  long total = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      total += field(fields);
    }
  }
  return total;
}

// The bytes in the receive queues of the UDP sockets bound to this port.
long udpBytesWaiting(uint16_t port) {
  return sumOverUdpSockets(port, [](std::istringstream& rest) {
    std::string queues;
    rest >> queues;
    const size_t queueColon = queues.find(':');
    return queueColon == std::string::npos ? 0L : std::stol(queues.substr(queueColon + 1), nullptr, 16);
  });
}

}  // namespace

bool udpPortBound(uint16_t port) {
  return sumOverUdpSockets(port, [](std::istringstream&) { return 1L; }) > 0;
}

bool waitUntilUdpPortDrained(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
  while (udpBytesWaiting(port) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

uint64_t udpSocketDrops(uint16_t port) {
  return static_cast<uint64_t>(sumOverUdpSockets(port, [](std::istringstream& rest) {
    std::string field, last;
    while (rest >> field) last = field;  // the drops are the last column
    return last.empty() ? 0L : std::stol(last);
  }));
}

bool sharedSegmentExists(uint16_t port) { return std::filesystem::exists("/dev/shm/Orvane_" + std::to_string(port)); }

void removeSharedSegment(uint16_t port) {
  std::error_code ignored;
  std::filesystem::remove("/dev/shm/Orvane_" + std::to_string(port), ignored);
}

RunningServer::~RunningServer() {
  if (!mProcess || !mProcess->running()) return;
  mProcess->sendSignal(SIGTERM);
  const std::optional<int> status = mProcess->waitForExit(std::chrono::seconds(10));
  mProcess.reset();  // kills it when it did not end
  // A server that did not shut down cleanly could not remove its segment.
  if (status != 0 && mUp) removeSharedSegment(mPort);
}

RunningServer::RunningServer(const std::vector<std::string>& extraArgs, const std::vector<std::string>& env,
                             bool headless) {
  for (int attempt = 0; attempt < 3 && !mUp; ++attempt) {
    mProcess.reset();
    mPort = pickUdpPort();
    std::vector<std::string> args{"-u", std::to_string(mPort)};
    if (headless) args.emplace_back("--headless");
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    mProcess = std::make_unique<ServerProcess>(args, env);
    const std::string banner = "  UDP port " + std::to_string(mPort) + "\n";
    // A port taken between picking and binding ends the program before
    // its banner.
    if (!mProcess->waitForStderr(banner, kStartLimit)) continue;
    mUp = true;
  }
}

}  // namespace orvane::test
