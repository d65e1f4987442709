// The server program as a child process, for tests and benchmarks that drive
// it from outside: the build's own "orvane" binary (its path comes from the
// build as ORVANE_SERVER_BINARY), started with pipes on its standard output
// and error, which threads collect while it runs.
//
//   ServerProcess p({"-v"});
//   p.waitForExit(10s);            // 0
//   p.stdoutText();                // "orvane 0.71.0 (brellan 3.14.1)\n"
//
//   RunningServer server({"-z", "128"});  // "-u <free port> --headless -z 128", banner seen
//   OscClient client(server.port());
//
// The destructor asks a child that still runs to quit (SIGTERM), kills it
// when it does not end within a few seconds (SIGKILL), and reaps it, so a
// failed test leaves no server behind; RunningServer then also removes the
// shared segment a killed server could not. Every wait is bounded: a child
// the kernel still holds after the kill is left, with a line that says so,
// and the test fails instead of hanging.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test-tools/refused_thread_starts.h"

namespace orvane::test {

// Whether the test reads the child's console from the start, or leaves its
// pipes unread (a console nobody reads: once the pipes fill, the child's
// writes to them block).
enum class ConsoleReading { Read, Unread };

class ServerProcess {
 public:
  // args: the arguments after the program name. env: "NAME=value" entries
  // added to (or replacing) this process's environment. refuse: asked at
  // each thread start of the child, which the system refuses (EAGAIN) when it
  // says so (test-tools/refused_thread_starts.h); none lets every start be.
  explicit ServerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                         ConsoleReading reading = ConsoleReading::Read, RefuseThreadStart refuse = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return mPid; }
  [[nodiscard]] bool started() const { return mPid > 0; }

  // The exit status once the child has ended within the time-out: its exit
  // code, or minus the signal that killed it. Nothing while it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  [[nodiscard]] bool running();
  void sendSignal(int signal) const;

  // Waits until the standard error stream holds text (true), the time-out
  // passes or the child's streams close (false).
  bool waitForStderr(std::string_view text, std::chrono::milliseconds timeout);
  // Starts reading a console left unread; nothing when it is read already.
  void readConsole();
  // Of a console left unread: the bytes waiting in the standard error pipe,
  // and what the pipe holds at most (-1 when it cannot be told).
  [[nodiscard]] int stderrBytesWaiting() const;
  [[nodiscard]] int stderrPipeCapacity() const;
  [[nodiscard]] std::string stdoutText() const;
  [[nodiscard]] std::string stderrText() const;

 private:
  struct Stream {
    int fd = -1;
    std::string text;
    bool closed = false;
    std::thread reader;
  };
  void collect(Stream& stream);
  // Ends waits on a console nobody reads: its streams count as closed.
  [[nodiscard]] bool consoleUnread() const { return !mErr.reader.joinable(); }

  pid_t mPid = -1;
  std::optional<int> mStatus;
  // Answers the child's thread starts when the test refuses some; stopped
  // once the child has been reaped.
  std::thread mSupervisor;
  std::atomic<bool> mSupervisorStop{false};
  // Ends the readers of the console whether or not its pipes closed.
  std::atomic<bool> mStopReading{false};
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  Stream mOut, mErr;
};

// Runs the program to its end (at most `limit`, then it is killed).
struct Finished {
  std::optional<int> status;
  std::string out;
  std::string err;
};
Finished runProgram(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The program serving on a UDP port the test picked: "-u <port> --headless"
// then extra args, waited for until its banner names the port. When another
// program took the port between picking and binding, it starts again on a
// new one.
class RunningServer {
 public:
  // headless false leaves out "--headless": the program opens an audio
  // device (a test's JACK dummy server, say).
  explicit RunningServer(const std::vector<std::string>& extraArgs = {}, const std::vector<std::string>& env = {},
                         bool headless = true);
  // Stops the server (see ServerProcess) and removes its segment if it is
  // left.
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  [[nodiscard]] uint16_t port() const { return mPort; }
  // False when no start came up (the reason is in the process's output).
  [[nodiscard]] bool up() const { return mUp; }
  ServerProcess& process() { return *mProcess; }

 private:
  uint16_t mPort = 0;
  bool mUp = false;
  std::unique_ptr<ServerProcess> mProcess;
};

// A port for the server's "-u": free on loopback, held for this process
// alone (see loopback_port.h), and no server's segment "Orvane_<port>".
[[nodiscard]] uint16_t pickUdpPort();
// Whether a UDP socket is bound to this port, as the kernel's socket tables
// tell (a look that binds nothing, so it cannot take the port from a server).
[[nodiscard]] bool udpPortBound(uint16_t port);
// Waits until the UDP sockets bound to this port have nothing left to read,
// as the kernel's socket tables tell: a client that sends in bursts and
// waits for this between them loses nothing to a full socket buffer however
// slowly a loaded machine lets the server read. False after kReplyLimit.
[[nodiscard]] bool waitUntilUdpPortDrained(uint16_t port);
// Datagrams the kernel dropped on the UDP sockets bound to this port because
// their receive queues were full.
[[nodiscard]] uint64_t udpSocketDrops(uint16_t port);
// Whether the server's shared segment "Orvane_<port>" exists.
[[nodiscard]] bool sharedSegmentExists(uint16_t port);
// Removes the segment a killed server left on the port.
void removeSharedSegment(uint16_t port);

// Long enough for a loaded CI machine (sanitizer builds included); a bound
// against hanging, not a speed goal.
constexpr std::chrono::seconds kStartLimit{30};
constexpr std::chrono::seconds kReplyLimit{10};

}  // namespace orvane::test
