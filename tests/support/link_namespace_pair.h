// Two test programs, a probe of this system and a plain Link peer, started
// under one shell in a private network namespace that the test creates, so
// that Link reaches nothing but that namespace's loopback interface; each is
// driven line by line over its stdin and stdout (tests/clock/peers).
//
//   NamespacePair pair;
//   std::string error;
//   if (!pair.start(ORVANE_CLOCK_PROBE, ORVANE_LINK_PEER, &error)) ...
//   pair.probe("visibility 1");                       // -> "ok"
//   Status s = pair.peerStatus();                     // s["tempo"]
#pragma once

#include <fcntl.h>
#include <poll.h>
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

namespace orvane::test {

using Clock = std::chrono::steady_clock;

// One line-oriented conversation with a child's stdin and stdout.
class LineChannel {
 public:
  LineChannel() = default;
  LineChannel(int writeFd, int readFd) : mWriteFd(writeFd), mReadFd(readFd) {}

  bool send(const std::string& line) {
    const std::string text = line + "\n";
    return mWriteFd >= 0 && ::write(mWriteFd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The next line, or false on end of file or when the deadline passes.
  bool readLine(std::string* line, Clock::time_point deadline) {
    for (;;) {
      const size_t end = mBuffer.find('\n');
      if (end != std::string::npos) {
        *line = mBuffer.substr(0, end);
        mBuffer.erase(0, end + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (mReadFd < 0 || left <= 0) return false;
      pollfd p{mReadFd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(mReadFd, chunk, sizeof chunk);
      if (n <= 0) return false;
      mBuffer.append(chunk, static_cast<size_t>(n));
    }
  }

  void closeWrite() {
    if (mWriteFd >= 0) ::close(mWriteFd);
    mWriteFd = -1;
  }
  void closeRead() {
    if (mReadFd >= 0) ::close(mReadFd);
    mReadFd = -1;
  }

 private:
  int mWriteFd = -1;
  int mReadFd = -1;
  std::string mBuffer;
};

using Status = std::map<std::string, std::string>;

// The probe and the peer, started under one shell in a new network
// namespace and stopped (by their ids) when the object goes.
class NamespacePair {
 public:
  static constexpr auto kReply = std::chrono::seconds(10);

  ~NamespacePair() { stop(); }

  // probe: the program whose stdin and stdout are probe(); peer: peer().
  bool start(const std::string& probePath, const std::string& peerPath, std::string* error) {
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
    args.insert(args.end(), {"/bin/sh", "-c", script, "sh", peerPath, probePath});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    mShellPid = ::fork();
    if (mShellPid < 0) {
      *error = "fork failed";
      return false;
    }
    if (mShellPid == 0) {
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
    mProbe = LineChannel(probeIn[1], probeOut[0]);
    mPeer = LineChannel(peerIn[1], peerOut[0]);
    return readReady(mProbe, &mProbePid, "probe", error) && readReady(mPeer, &mPeerPid, "peer", error);
  }

  std::string ask(LineChannel& channel, const std::string& line) {
    std::string reply;
    if (!channel.send(line) || !channel.readLine(&reply, Clock::now() + kReply)) return "<no reply>";
    return reply;
  }
  std::string probe(const std::string& line) { return ask(mProbe, line); }
  std::string peer(const std::string& line) { return ask(mPeer, line); }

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
    if (mShellPid <= 0) return false;
    mProbe.send("quit");
    mPeer.send("quit");
    mProbe.closeWrite();
    mPeer.closeWrite();
    // Each program ends by itself once told; wait for both outputs to
    // close, then for the shell, and end by id whatever is still there.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::string ignored;
    while (mProbe.readLine(&ignored, deadline)) {}
    while (mPeer.readLine(&ignored, deadline)) {}
    int status = 0;
    bool clean = true;
    while (::waitpid(mShellPid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        if (mProbePid > 0) ::kill(mProbePid, SIGKILL);
        if (mPeerPid > 0) ::kill(mPeerPid, SIGKILL);
        ::kill(mShellPid, SIGKILL);
        ::waitpid(mShellPid, &status, 0);
        clean = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    mProbe.closeRead();
    mPeer.closeRead();
    mShellPid = -1;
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

  pid_t mShellPid = -1;
  pid_t mProbePid = -1;
  pid_t mPeerPid = -1;
  LineChannel mProbe;
  LineChannel mPeer;
};

// Polls until the condition holds or the bound passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(20)) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace orvane::test
