// What the "--uds-dgram" writer (transport/datagram_reply_queues.h) costs
// the server while Unix sockets it does not serve are open elsewhere on the
// machine: its cost should follow its own clients, not the machine's
// sockets.
//
//   BM_UdsDgramWriter/foreign:F/connected:C/silent:S/answers:A
//     One client asks every 5 ms and reads its A answers at once (its
//     socket connect()ed to the server's when C is 1: past the 10 it may
//     hold, the writer asks the system about its queue, a question about
//     one socket, which the system answers by walking its table of
//     sockets); S clients connected to the server's socket are sent the
//     same datagram each time (a notification) and never read (they are
//     dropped during the warm-up, before the timing); F Unix sockets are
//     held open by other processes.
//     core_percent: the process's CPU time, the writer thread's included,
//     over the time run, in percent of one core. Compare a row with F = 0
//     to the same row with F > 0.
//
// Run with --benchmark_min_time=5 or more for steady figures: the writer's
// looks at its clients come every 100 ms.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/unix_datagram_socket.h"
#include "transport/datagram_reply_queues.h"

namespace {

using namespace std::chrono_literals;
using orvane::DatagramReplyQueues;
using orvane::platform::UnixDatagramSocket;

// Unix sockets held open by child processes (socket pairs, as programs hold
// them), each child within its descriptor limit; they end when this does.
class ForeignSockets {
 public:
  explicit ForeignSockets(int64_t count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const int64_t perChild = std::max<int64_t>(2, (static_cast<int64_t>(limit.rlim_max) - 64) / 2 * 2);
    for (int64_t left = count; left > 0; left -= perChild) {
      if (!startChild(std::min(left, perChild) / 2)) return;
    }
    mOk = true;
  }
  ~ForeignSockets() {
    for (const Child& child : mChildren) ::close(child.hold);
    for (const Child& child : mChildren) {
      int status = 0;
      (void)::waitpid(child.pid, &status, 0);
    }
  }
  ForeignSockets(const ForeignSockets&) = delete;
  ForeignSockets& operator=(const ForeignSockets&) = delete;

  [[nodiscard]] bool ok() const { return mOk; }

 private:
  struct Child {
    pid_t pid;
    int hold;  // closed to end the child
  };

  bool startChild(int64_t pairs) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0) return false;
    if (::pipe(hold) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      // The other children's ends are the parent's alone, so that each
      // child ends when the parent closes its end.
      for (const Child& child : mChildren) ::close(child.hold);
      rlimit limit{};
      if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
      }
      char made = 1;
      for (int64_t n = 0; n < pairs; ++n) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) {
          made = 0;
          break;
        }
      }
      (void)!::write(ready[1], &made, 1);
      (void)!::read(hold[0], &made, 1);  // the parent's end closes
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    if (pid < 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      return false;
    }
    mChildren.push_back({pid, hold[1]});
    pollfd p{ready[0], POLLIN, 0};
    char made = 0;
    const bool ok = ::poll(&p, 1, 60000) > 0 && ::read(ready[0], &made, 1) == 1 && made == 1;
    ::close(ready[0]);
    return ok;
  }

  std::vector<Child> mChildren;
  bool mOk = false;
};

// A client socket bound at a path of its own, connect()ed to the server's
// or not.
class Client {
 public:
  Client(const std::string& path, const std::string& serverPath, bool connect)
      : mPath(path), mFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un own{}, server{};
    own.sun_family = server.sun_family = AF_UNIX;
    std::strncpy(own.sun_path, path.c_str(), sizeof own.sun_path - 1);
    std::strncpy(server.sun_path, serverPath.c_str(), sizeof server.sun_path - 1);
    ::unlink(path.c_str());
    if (mFd < 0 || ::bind(mFd, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0 ||
        (connect && ::connect(mFd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)) {
      if (mFd >= 0) ::close(mFd);
      mFd = -1;
    }
  }
  ~Client() {
    if (mFd >= 0) ::close(mFd);
    ::unlink(mPath.c_str());
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool ok() const { return mFd >= 0; }
  [[nodiscard]] const std::string& path() const { return mPath; }
  // One datagram, waiting at most a second.
  bool receive() const {
    pollfd p{mFd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    uint8_t buffer[2048];
    return ::recv(mFd, buffer, sizeof buffer, MSG_DONTWAIT) > 0;
  }

 private:
  std::string mPath;
  int mFd;
};

// The foreign sockets a row asks for, and no others: a row with none has
// none open.
bool holdForeignSockets(int64_t count) {
  static std::unique_ptr<ForeignSockets> held;
  static int64_t heldCount = 0;
  if (count != heldCount) {
    held.reset();
    heldCount = 0;
    if (count > 0) held = std::make_unique<ForeignSockets>(count);
    heldCount = count;
  }
  return count == 0 || held->ok();
}

double processSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_UdsDgramWriter(benchmark::State& state) {
  const int64_t foreign = state.range(0);
  const bool connected = state.range(1) != 0;
  const int64_t silentCount = state.range(2);
  const int64_t answers = state.range(3);
  if (!holdForeignSockets(foreign)) {
    state.SkipWithError("could not open the foreign sockets");
    return;
  }
  char folderTemplate[] = "/tmp/orvane-bench-dg-XXXXXX";
  if (::mkdtemp(folderTemplate) == nullptr) {
    state.SkipWithError("no folder");
    return;
  }
  const std::string folder = folderTemplate;
  {
    const auto server = UnixDatagramSocket::bind(folder + "/server");
    if (!server) {
      state.SkipWithError("no server socket");
      return;
    }
    const Client reader(folder + "/reader", server->path(), connected);
    std::vector<std::unique_ptr<Client>> silent;
    for (int64_t n = 0; n < silentCount; ++n)
      silent.push_back(std::make_unique<Client>(folder + "/silent" + std::to_string(n), server->path(), true));
    DatagramReplyQueues queues(*server, {.stallLimit = 500ms});
    if (!reader.ok() || !queues.start()) {
      state.SkipWithError("no client or no writer");
      return;
    }
    const std::vector<uint8_t> answer(96, 7);  // about a "/status.reply"
    bool lost = false;
    const auto round = [&] {
      for (int64_t n = 0; n < answers; ++n) (void)queues.send(reader.path(), answer);
      for (const auto& client : silent) (void)queues.send(client->path(), answer);
      for (int64_t n = 0; n < answers; ++n) lost = lost || !reader.receive();
      std::this_thread::sleep_for(5ms);
    };
    // The silent clients fill what they may hold and are dropped, and the
    // writer has looked at every client, before the timing.
    for (const auto warm = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < warm;) round();
    const double cpuBefore = processSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    for (auto _ : state) round();
    const double cpu = processSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    queues.stop();
    state.counters["core_percent"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
    if (lost) state.SkipWithError("the reader missed an answer");
  }
  for (const char* name : {"/server", "/server.lock"}) ::unlink((folder + name).c_str());
  ::rmdir(folder.c_str());
}
BENCHMARK(BM_UdsDgramWriter)
    ->ArgNames({"foreign", "connected", "silent", "answers"})
    ->Args({0, 0, 0, 1})
    ->Args({30000, 0, 0, 1})
    ->Args({0, 1, 0, 1})
    ->Args({30000, 1, 0, 1})
    ->Args({0, 1, 0, 30})
    ->Args({30000, 1, 0, 30})
    ->Args({0, 0, 60, 1})
    ->Args({30000, 0, 60, 1})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
