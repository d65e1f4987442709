// A plain Link peer built on the Link library with its default platform,
// driven line by line over stdin for the Link tests.
//
// Commands: enable N, tempo X, play N, sync N (each -> "ok"),
// status (-> "status peers=N tempo=X playing=N"), quit.
#include <unistd.h>

#include <ableton/Link.hpp>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

int main() {
    ableton::Link link(120.0);
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "quit") break;
        if (command == "status") {
            const auto state = link.captureAppSessionState();
            std::printf("status peers=%zu tempo=%.3f playing=%d\n", link.numPeers(), state.tempo(),
                        state.isPlaying() ? 1 : 0);
        } else if (command == "enable") {
            int value = 0;
            in >> value;
            link.enable(value != 0);
            std::printf("ok\n");
        } else if (command == "sync") {
            int value = 0;
            in >> value;
            link.enableStartStopSync(value != 0);
            std::printf("ok\n");
        } else if (command == "tempo") {
            double bpm = 0;
            in >> bpm;
            auto state = link.captureAppSessionState();
            state.setTempo(bpm, link.clock().micros());
            link.commitAppSessionState(state);
            std::printf("ok\n");
        } else if (command == "play") {
            int value = 0;
            in >> value;
            auto state = link.captureAppSessionState();
            state.setIsPlaying(value != 0, link.clock().micros());
            link.commitAppSessionState(state);
            std::printf("ok\n");
        } else {
            std::printf("unknown %s\n", command.c_str());
        }
        std::fflush(stdout);
    }
    link.enable(false);
    return 0;
}
