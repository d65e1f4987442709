// The gamepad worker's command queue: unbounded, any number of senders, one
// receiver that takes what is there without waiting. Once the receiver is
// gone (the worker could not start) every send is refused.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "gamepad/src/schema/gamepad_command.h"

namespace orvane::gamepad {

class GamepadCommandQueue {
 public:
  // False when there is no receiver; the command is then dropped.
  bool send(GamepadCommand command) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mReceiving) return false;
    mCommands.push_back(std::move(command));
    return true;
  }

  // Everything queued, oldest first.
  std::vector<GamepadCommand> takeAll() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<GamepadCommand> taken(std::make_move_iterator(mCommands.begin()),
                                      std::make_move_iterator(mCommands.end()));
    mCommands.clear();
    return taken;
  }

  // The receiver is gone for good: what is queued is dropped, and so is
  // everything sent later.
  void closeReceiver() {
    std::lock_guard<std::mutex> lock(mMutex);
    mReceiving = false;
    mCommands.clear();
  }

 private:
  std::mutex mMutex;
  std::deque<GamepadCommand> mCommands;
  bool mReceiving = true;
};

}  // namespace orvane::gamepad
