#include "test_private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/host_log.h"
#include "platform/udp_socket.h"

namespace orvane::osc_net::test_support {
namespace {

// Exit status for a child that got no namespace, distinct from 0 (checks passed) and 1 (a check
// failed); the parent reports it as skipped.
constexpr int kNoNamespace = 77;

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The kernel takes an id map in a single write, so a short write counts as failure and is not
// continued.
bool writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Sets flags on an interface (a label such as "lo:1" too) and, when address
// is given, its IPv4 address.
bool configureInterface(const char* name, const char* address, std::string* error) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
  bool ok = true;
  if (address) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, address, &in->sin_addr);
    ok = ::ioctl(fd, SIOCSIFADDR, &ifr) == 0;
    if (!ok) *error = std::string("SIOCSIFADDR ") + name + ": " + std::strerror(errno);
  }
  if (ok) {
    // ifr_flags shares a union with ifr_addr, so the address must be set before this call
    // overwrites it. Reading first keeps the flags already set when IFF_UP is added.
    ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (!ok) *error = std::string("SIOCSIFFLAGS ") + name + ": " + std::strerror(errno);
  }
  ::close(fd);
  return ok;
}

// In the child: a new network namespace (inside a new user namespace when
// not root) with loopback up and the second local address on it.
bool enterPrivateNetwork(std::string* error) {
  // Read before unshare: in a new user namespace without a map these calls return the overflow id.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) {
      *error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return false;
    }
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      *error = std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + std::strerror(errno);
      return false;
    }
    // An unprivileged process may write gid_map only after setgroups is denied. Each map covers
    // one id: for uid 1000, "0 1000 1" makes it root inside.
    writeFile("/proc/self/setgroups", "deny");
    writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  return configureInterface("lo", nullptr, error) && configureInterface("lo:1", "10.99.0.1", error);
}

}  // namespace

platform::SocketAddress otherLocalAddress(uint16_t port) { return platform::parseIpLiteral("10.99.0.1", port).value(); }

// Answers for the calling process's namespace, so parent and child can differ.
bool hasIpv6Loopback() { return platform::UdpSocket::bind(platform::ipv6Loopback(0), true).isOpen(); }

void ChildChecks::expect(bool ok, std::string_view what, const char* file, int line) {
  if (ok) return;
  ++mFailures;
  (void)platform::flushHostLog();  // the lines logged so far come first
  writeAll(2, std::string("CHECK FAILED ") + file + ":" + std::to_string(line) + ": " + std::string(what) + "\n");
}

void ChildChecks::note(std::string_view text) {
  (void)platform::flushHostLog();  // the lines logged so far come first
  writeAll(2, "note: " + std::string(text) + "\n");
}

// The scenario works on the child's copy of memory: what it changes in captured variables never
// reaches the caller.
ChildReport runInPrivateNetwork(const std::function<void(ChildChecks&)>& scenario, std::chrono::seconds limit) {
  ChildReport report;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    report.output = "pipe failed";
    return report;
  }
  // Text still buffered here would be copied by fork and printed a second time by the child.
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    report.output = "fork failed";
    return report;
  }
  if (pid == 0) {
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    std::string error;
    if (!enterPrivateNetwork(&error)) {
      writeAll(2, "no private network namespace here: " + error + "\n");
      ::_exit(kNoNamespace);
    }
    ChildChecks checks;
    scenario(checks);
    (void)platform::flushHostLog();
    // _exit flushes no stdio buffers, so this must come before it.
    std::fflush(stderr);
    ::_exit(checks.failures() == 0 ? 0 : 1);
  }

  ::close(out[1]);
  // One deadline for the whole run, however often output arrives. The parent's write end is closed
  // by now; otherwise read would never see end of file.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that ran out of time goes back to the deadline check, which ends the loop.
    if (ready <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child has gone
    report.output.append(chunk, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // Kill comes before waitpid, which would otherwise block for as long as the child runs.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (timedOut) {
    report.output += "\n(the child ran past its time limit and was killed)";
    return report;
  }
  if (WIFEXITED(status)) {
    report.exitCode = WEXITSTATUS(status);
    report.skipped = report.exitCode == kNoNamespace;
  } else if (WIFSIGNALED(status)) {
    report.output += "\n(the child ended by signal " + std::to_string(WTERMSIG(status)) + ")";
  }
  return report;
}

}  // namespace orvane::osc_net::test_support
