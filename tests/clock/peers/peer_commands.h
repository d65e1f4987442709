// The stdin protocol of the Link test peers: "ready <pid>" once, then one
// answer line per command line until "quit" or the end of input.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

namespace peers {

// Calls handle(command, arguments) for each line; the handler prints the
// answer and returns false for a command it does not know, which is answered
// "unknown <command>".
template <typename Handle>
void serveCommands(Handle handle) {
  std::printf("ready %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "quit") break;
    if (!handle(command, in)) std::printf("unknown %s\n", command.c_str());
    std::fflush(stdout);
  }
}

// The next argument as a number, 0 when it is missing.
template <typename T = int>
T nextArg(std::istringstream& in) {
  T value = 0;
  in >> value;
  return value;
}

}  // namespace peers
