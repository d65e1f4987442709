// A plain Link peer built on the Link library with its default platform,
// driven line by line over stdin for the Link tests.
//
// Commands: enable N, tempo X, play N, sync N (each -> "ok"),
// status (-> "status peers=N tempo=X playing=N"), quit.
#include <ableton/Link.hpp>
#include <cstdio>
#include <sstream>
#include <string>

#include "fixtures/peer_commands.h"

int main() {
  ableton::Link link(120.0);
  peers::serveCommands([&](const std::string& command, std::istringstream& in) {
    if (command == "status") {
      const auto state = link.captureAppSessionState();
      std::printf("status peers=%zu tempo=%.3f playing=%d\n", link.numPeers(), state.tempo(),
                  state.isPlaying() ? 1 : 0);
    } else if (command == "enable") {
      link.enable(peers::nextArg(in) != 0);
      std::printf("ok\n");
    } else if (command == "sync") {
      link.enableStartStopSync(peers::nextArg(in) != 0);
      std::printf("ok\n");
    } else if (command == "tempo") {
      const double bpm = peers::nextArg<double>(in);
      auto state = link.captureAppSessionState();
      state.setTempo(bpm, link.clock().micros());
      link.commitAppSessionState(state);
      std::printf("ok\n");
    } else if (command == "play") {
      const int value = peers::nextArg(in);
      auto state = link.captureAppSessionState();
      state.setIsPlaying(value != 0, link.clock().micros());
      link.commitAppSessionState(state);
      std::printf("ok\n");
    } else {
      return false;
    }
    return true;
  });
  link.enable(false);
  return 0;
}
