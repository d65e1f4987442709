// The Link session for real: this system's clock (clock_probe) and a plain
// Link peer (link_peer) as two processes in a private network namespace that
// the test creates, so that Link reaches nothing but that namespace's
// loopback interface.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clock/link_platform.h"

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;

TEST(LinkInterfaceFilter, KeepsOnlyLoopbackAddressesInOrder) {
  const auto parse = [](const std::vector<std::string>& texts) {
    std::vector<::asio::ip::address> out;
    for (const std::string& t : texts) out.push_back(::asio::ip::make_address(t));
    return out;
  };
  struct Case {
    std::vector<std::string> scanned;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {{"192.168.1.20", "127.0.0.1", "10.0.0.2", "::1", "fe80::1", "127.0.1.1"}, {"127.0.0.1", "::1", "127.0.1.1"}},
      {{"172.17.0.2", "2001:db8::5"}, {}},
      {{"127.255.255.254", "::ffff:127.0.0.1", "::"}, {"127.255.255.254"}},
  };
  for (const Case& c : cases) {
    std::vector<::asio::ip::address> addresses = parse(c.scanned);
    keepLoopbackOnly(addresses);
    EXPECT_EQ(addresses, parse(c.kept));
  }
}

// One line-oriented conversation with a child's stdin and stdout.
class LineChannel {
 public:
  LineChannel() = default;
  LineChannel(int writeFd, int readFd) : writeFd_(writeFd), readFd_(readFd) {}

  bool send(const std::string& line) {
    const std::string text = line + "\n";
    return writeFd_ >= 0 && ::write(writeFd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The next line, or false on end of file or when the deadline passes.
  bool readLine(std::string* line, Clock::time_point deadline) {
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        *line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (readFd_ < 0 || left <= 0) return false;
      pollfd p{readFd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(readFd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  void closeWrite() {
    if (writeFd_ >= 0) ::close(writeFd_);
    writeFd_ = -1;
  }
  void closeRead() {
    if (readFd_ >= 0) ::close(readFd_);
    readFd_ = -1;
  }

 private:
  int writeFd_ = -1;
  int readFd_ = -1;
  std::string buffer_;
};

using Status = std::map<std::string, std::string>;

// The probe and the peer, started under one shell in a new network
// namespace and stopped (by their ids) when the object goes.
class NamespacePair {
 public:
  static constexpr auto kReply = std::chrono::seconds(10);

  ~NamespacePair() { stop(); }

  bool start(std::string* error) {
    int probeIn[2], probeOut[2], peerIn[2], peerOut[2];
    if (::pipe2(probeIn, O_CLOEXEC) != 0 || ::pipe2(probeOut, O_CLOEXEC) != 0 || ::pipe2(peerIn, O_CLOEXEC) != 0 ||
        ::pipe2(peerOut, O_CLOEXEC) != 0) {
      *error = "pipe failed";
      return false;
    }
    const bool root = ::geteuid() == 0;
    const std::string script =
        "PATH=/usr/sbin:/sbin:/usr/bin:/bin:$PATH; "
        "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo "
        "&& ip addr add 10.99.0.1/32 dev lo || exit 97; "
        "\"$1\" <&5 >&6 3<&- 4<&- 5<&- 6<&- & peer=$!; "
        "\"$2\" <&3 >&4 3<&- 4<&- 5<&- 6<&- & probe=$!; "
        "exec 3<&- 4<&- 5<&- 6<&-; "
        "wait $peer; a=$?; wait $probe; b=$?; [ $a -eq 0 ] && [ $b -eq 0 ]";
    std::vector<std::string> args = {"/usr/bin/unshare", "-n"};
    if (!root) args.push_back("-r");  // without root, a user namespace gives the rights inside
    args.insert(args.end(), {"/bin/sh", "-c", script, "sh", ORVANE_LINK_PEER, ORVANE_CLOCK_PROBE});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    shellPid_ = ::fork();
    if (shellPid_ < 0) {
      *error = "fork failed";
      return false;
    }
    if (shellPid_ == 0) {
      // Move the four ends out of the way, then onto 3 to 6.
      const int ends[4] = {probeIn[0], probeOut[1], peerIn[0], peerOut[1]};
      int high[4];
      for (int i = 0; i < 4; ++i) high[i] = ::fcntl(ends[i], F_DUPFD_CLOEXEC, 100);
      for (int i = 0; i < 4; ++i) ::dup2(high[i], 3 + i);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(probeIn[0]);
    ::close(probeOut[1]);
    ::close(peerIn[0]);
    ::close(peerOut[1]);
    probe_ = LineChannel(probeIn[1], probeOut[0]);
    peer_ = LineChannel(peerIn[1], peerOut[0]);
    return readReady(probe_, &probePid_, "probe", error) && readReady(peer_, &peerPid_, "peer", error);
  }

  std::string ask(LineChannel& channel, const std::string& line) {
    std::string reply;
    if (!channel.send(line) || !channel.readLine(&reply, Clock::now() + kReply)) return "<no reply>";
    return reply;
  }
  std::string probe(const std::string& line) { return ask(probe_, line); }
  std::string peer(const std::string& line) { return ask(peer_, line); }

  static Status parseStatus(const std::string& line) {
    Status status;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos) status[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return status;
  }
  Status probeStatus() { return parseStatus(probe("status")); }
  Status peerStatus() { return parseStatus(peer("status")); }

  // True when both programs ended by themselves with status 0.
  bool stop() {
    if (shellPid_ <= 0) return false;
    probe_.send("quit");
    peer_.send("quit");
    probe_.closeWrite();
    peer_.closeWrite();
    // Each program ends by itself once told; wait for both outputs to
    // close, then for the shell, and end by id whatever is still there.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::string ignored;
    while (probe_.readLine(&ignored, deadline)) {}
    while (peer_.readLine(&ignored, deadline)) {}
    int status = 0;
    bool clean = true;
    while (::waitpid(shellPid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        if (probePid_ > 0) ::kill(probePid_, SIGKILL);
        if (peerPid_ > 0) ::kill(peerPid_, SIGKILL);
        ::kill(shellPid_, SIGKILL);
        ::waitpid(shellPid_, &status, 0);
        clean = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    probe_.closeRead();
    peer_.closeRead();
    shellPid_ = -1;
    return clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  static bool readReady(LineChannel& channel, pid_t* pid, const char* who, std::string* error) {
    std::string line;
    if (!channel.readLine(&line, Clock::now() + kReply) || line.rfind("ready ", 0) != 0) {
      *error = std::string(who) + " did not start in a private network namespace";
      return false;
    }
    *pid = static_cast<pid_t>(std::stoi(line.substr(6)));
    return true;
  }

  pid_t shellPid_ = -1;
  pid_t probePid_ = -1;
  pid_t peerPid_ = -1;
  LineChannel probe_;
  LineChannel peer_;
};

// Polls until the condition holds or the bound passes.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(20)) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// Whether this process may put a thread into SCHED_FIFO at all.
bool realtimeSchedulingAllowed() {
  bool allowed = false;
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = 1;
    allowed = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
  });
  probe.join();
  return allowed;
}

class LinkSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    if (!pair_.start(&error)) {
      if (::geteuid() != 0) GTEST_SKIP() << error << " (needs root or user namespaces)";
      FAIL() << error;
    }
    started_ = true;
  }

  void TearDown() override {
    if (started_) {
      EXPECT_TRUE(pair_.stop()) << "the clock or the peer did not end cleanly";
    }
  }

  bool started_ = false;

  NamespacePair pair_;
};

TEST_F(LinkSessionTest, VisibilityAndRequestsSwitchLinkAndItsThreadClass) {
  const bool canRaise = realtimeSchedulingAllowed();
  Status s = pair_.probeStatus();
  EXPECT_EQ(s["enabled"], "0");
  EXPECT_EQ(s["visibility"], "0");
  EXPECT_EQ(s["flags"], "0");

  struct Step {
    const char* command;
    const char* enabled;
    const char* visibility;
    const char* linkFlag;  // kClockLinkEnabled in ClockState.flags
    const char* udp;       // local addresses Link's sockets are bound to
  };
  // The namespace's loopback interface also carries 10.99.0.1, an address
  // that is not a loopback address: Link may use it only with visibility 2.
  const Step steps[] = {
      {"visibility 1", "1", "1", "1", "127.0.0.1"},
      {"visibility 2", "1", "2", "1", "10.99.0.1,127.0.0.1"},
      {"visibility 2", "1", "2", "1", "10.99.0.1,127.0.0.1"},  // the same value again changes nothing
      {"visibility 1", "1", "1", "1", "127.0.0.1"},
      {"visibility 0", "0", "0", "0", "-"},
      {"request 1", "1", "1", "1", "127.0.0.1"},  // carried out by the session worker
      {"request 1", "1", "1", "1", "127.0.0.1"},
      {"request 0", "0", "0", "0", "-"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_EQ(pair_.probe(step.command), "ok");
    EXPECT_TRUE(eventually([&] {
      s = pair_.probeStatus();
      return s["enabled"] == step.enabled && s["visibility"] == step.visibility &&
             std::to_string(std::stoul(s["flags"]) & 1u) == step.linkFlag && s["udp"] == step.udp;
    })) << "enabled="
        << s["enabled"] << " visibility=" << s["visibility"] << " flags=" << s["flags"] << " udp=" << s["udp"];
    // Link's network thread is in the raised class exactly while Link is
    // on, where the system allows it at all.
    const bool on = std::string(step.enabled) == "1";
    const std::string raised = canRaise && on ? "1" : "0";
    const std::string policy = std::to_string(canRaise && on ? SCHED_FIFO : SCHED_OTHER);
    EXPECT_TRUE(eventually([&] {
      s = pair_.probeStatus();
      return s["raised"] == raised && s["linkpolicy"] == policy;
    })) << "raised="
        << s["raised"] << " linkpolicy=" << s["linkpolicy"];
  }
}

TEST_F(LinkSessionTest, TwoProcessesShareTempoAndStartStopFollowsOnlyWithSync) {
  ASSERT_EQ(pair_.probe("visibility 1"), "ok");
  ASSERT_EQ(pair_.peer("enable 1"), "ok");
  Status probe, peer;
  ASSERT_TRUE(eventually([&] {
    probe = pair_.probeStatus();
    peer = pair_.peerStatus();
    return probe["peers"] == "1" && peer["peers"] == "1";
  })) << "probe peers="
      << probe["peers"] << " peer peers=" << peer["peers"];
  EXPECT_EQ(probe["lastpeers"], "1");

  // A tempo set on either side reaches the other; on the clock's side it
  // lands in ClockState and the tempo callback.
  ASSERT_EQ(pair_.peer("tempo 140"), "ok");
  EXPECT_TRUE(eventually([&] {
    probe = pair_.probeStatus();
    return probe["tempo"] == "140.000" && probe["lasttempo"] == "140.000";
  })) << "tempo="
      << probe["tempo"];
  ASSERT_EQ(pair_.probe("tempo 95"), "ok");
  EXPECT_TRUE(eventually([&] { return pair_.peerStatus()["tempo"] == "95.000"; }));

  // Start/stop sync off on the clock's side: the peer's start reaches the
  // session but not the clock. Two later tempo changes from the peer prove
  // its start has been delivered and handled.
  ASSERT_EQ(pair_.peer("sync 1"), "ok");
  ASSERT_EQ(pair_.peer("play 1"), "ok");
  for (const char* tempo : {"111", "112"}) {
    ASSERT_EQ(pair_.peer(std::string("tempo ") + tempo), "ok");
    ASSERT_TRUE(eventually([&] { return pair_.probeStatus()["tempo"] == std::string(tempo) + ".000"; }));
  }
  probe = pair_.probeStatus();
  EXPECT_EQ(probe["playing"], "0");
  EXPECT_EQ(probe["sscb"], "0");

  // With sync on, the clock follows the peer's transport both ways.
  ASSERT_EQ(pair_.probe("sync 1"), "ok");
  EXPECT_EQ(std::stoul(pair_.probeStatus()["flags"]) & 2u, 2u);
  ASSERT_EQ(pair_.peer("play 0"), "ok");
  ASSERT_EQ(pair_.peer("play 1"), "ok");
  EXPECT_TRUE(eventually([&] {
    probe = pair_.probeStatus();
    return probe["playing"] == "1" && probe["lastplaying"] == "1";
  })) << "playing="
      << probe["playing"];
  ASSERT_EQ(pair_.peer("play 0"), "ok");
  EXPECT_TRUE(eventually([&] {
    probe = pair_.probeStatus();
    return probe["playing"] == "0" && probe["lastplaying"] == "0";
  })) << "playing="
      << probe["playing"];
  ASSERT_EQ(pair_.probe("play 1"), "ok");
  EXPECT_TRUE(eventually([&] { return pair_.peerStatus()["playing"] == "1"; }));
}

}  // namespace
}  // namespace orvane
