// This system's clock as a process, driven line by line over stdin for the
// Link tests (which run it inside a private network namespace).
//
// Commands (one per line; each answered by one line):
//   visibility N   SuperClock::setLinkVisibility(N)            -> "ok"
//   request N      SuperClock::requestLinkEnable(N != 0)        -> "ok"
//   tempo X        "/clock/tempo/set" ,f X through the handler   -> "ok"
//   play N         "/clock/transport/set" ,i N                   -> "ok"
//   sync N         "/clock/start_stop_sync/set" ,i N             -> "ok"
//   status         -> "status key=value ..."
//   quit           -> exits (status 0 unless something failed on the way)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <osc/OscOutboundPacketStream.h>

#include "clock/super_clock.h"
#include "fixtures/peer_commands.h"

namespace {

// Scheduling policy of this process's thread with the given name, or -1.
int policyOfThread(const char* name) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int policy = -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string threadName;
    std::getline(comm, threadName);
    if (threadName == name) {
      policy = sched_getscheduler(static_cast<pid_t>(std::atoi(entry->d_name)));
      break;
    }
  }
  closedir(tasks);
  return policy;
}

// The distinct local IPv4 addresses of the namespace's bound UDP sockets,
// sorted and joined with ",", or "-" for none.
std::string boundUdpAddresses() {
  std::ifstream table("/proc/self/net/udp");
  std::string line;
  std::getline(table, line);  // header
  std::set<std::string> addresses;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    const unsigned long raw = std::strtoul(local.substr(0, local.find(':')).c_str(), nullptr, 16);
    if (raw == 0) continue;
    in_addr address{};
    address.s_addr = static_cast<in_addr_t>(raw);  // the kernel prints it in host order
    char text[INET_ADDRSTRLEN];
    addresses.insert(inet_ntop(AF_INET, &address, text, sizeof text));
  }
  std::string joined;
  for (const std::string& a : addresses) joined += (joined.empty() ? "" : ",") + a;
  return joined.empty() ? "-" : joined;
}

template <typename Value>
bool sendCommand(orvane::SuperClock& clock, const char* address, Value value) {
  char buffer[256];
  osc::OutboundPacketStream stream(buffer, sizeof buffer);
  stream << osc::BeginMessage(address) << value << osc::EndMessage;
  return clock.handleClockCommand(stream.Data(), static_cast<uint32_t>(stream.Size()), [](const char*, uint32_t) {});
}

}  // namespace

int main() {
  // Declared before the clock: Link's thread may call the callbacks until
  // the clock is gone.
  std::atomic<int> tempoCallbacks{0};
  std::atomic<double> lastTempo{0.0};
  std::atomic<int> startStopCallbacks{0};
  std::atomic<int> lastPlaying{-1};
  std::atomic<int> peerCallbacks{0};
  std::atomic<uint64_t> lastPeers{0};
  orvane::SuperClock clock;
  clock.setTempoChangedCallback([&](double bpm) {
    lastTempo.store(bpm);
    tempoCallbacks.fetch_add(1);
  });
  clock.setStartStopChangedCallback([&](bool playing, int64_t) {
    lastPlaying.store(playing ? 1 : 0);
    startStopCallbacks.fetch_add(1);
  });
  clock.setNumPeersChangedCallback([&](uint64_t peers) {
    lastPeers.store(peers);
    peerCallbacks.fetch_add(1);
  });

  peers::serveCommands([&](const std::string& command, std::istringstream& in) {
    if (command == "status") {
      const orvane::ClockState state = orvane::readClockState(*clock.sharedState());
      std::printf("status enabled=%d visibility=%u peers=%" PRIu64
                  " tempo=%.3f playing=%u flags=%u sync=%d "
                  "tempocb=%d lasttempo=%.3f sscb=%d lastplaying=%d peerscb=%d lastpeers=%" PRIu64
                  " raised=%d linkpolicy=%d udp=%s\n",
                  clock.isLinkEnabled() ? 1 : 0, static_cast<unsigned>(clock.linkVisibility()), clock.numPeers(),
                  state.tempo, state.playing, state.flags, clock.isStartStopSyncEnabled() ? 1 : 0,
                  tempoCallbacks.load(), lastTempo.load(), startStopCallbacks.load(), lastPlaying.load(),
                  peerCallbacks.load(), lastPeers.load(), clock.linkNetworkThreadRaised() ? 1 : 0,
                  policyOfThread("Link Main"), boundUdpAddresses().c_str());
    } else if (command == "visibility") {
      clock.setLinkVisibility(static_cast<orvane::LinkVisibility>(peers::nextArg<unsigned>(in)));
      std::printf("ok\n");
    } else if (command == "request") {
      clock.requestLinkEnable(peers::nextArg(in) != 0);
      std::printf("ok\n");
    } else if (command == "tempo") {
      const float bpm = peers::nextArg<float>(in);
      std::printf(sendCommand(clock, "/clock/tempo/set", bpm) ? "ok\n" : "unhandled\n");
    } else if (command == "play") {
      const auto value = static_cast<osc::int32>(peers::nextArg(in));
      std::printf(sendCommand(clock, "/clock/transport/set", value) ? "ok\n" : "unhandled\n");
    } else if (command == "sync") {
      const auto value = static_cast<osc::int32>(peers::nextArg(in));
      std::printf(sendCommand(clock, "/clock/start_stop_sync/set", value) ? "ok\n" : "unhandled\n");
    } else {
      return false;
    }
    return true;
  });
  // The clock goes as it is, Link on and callbacks installed if so: its
  // destruction must stop Link's threads before anything they use.
  return 0;
}
