// Work a device switch puts off until it has let go of its locks (reopening
// the gateway, telling the host, sending reports): collected while the
// switch holds the device mutex, run once it has released it.
//
//   DeferredActions later;
//   later.add([&] { gateway.resume(); });
//   ...                       // switch under the device mutex
//   later.run();              // or leave the scope: whatever is left runs then
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace orvane {

class DeferredActions {
 public:
  DeferredActions() = default;
  // Runs whatever was not run yet, so an early return or an exception out of
  // the switch still carries out what it had promised.
  ~DeferredActions() { run(); }
  DeferredActions(const DeferredActions&) = delete;
  DeferredActions& operator=(const DeferredActions&) = delete;

  void add(std::function<void()> action) {
    if (action) mActions.push_back(std::move(action));
  }

  // Calls every action in insertion order, then empties the list. An action
  // added while running runs in the same pass.
  void run() {
    for (size_t i = 0; i < mActions.size(); ++i) {
      std::function<void()> action = std::move(mActions[i]);
      action();
    }
    mActions.clear();
  }

  [[nodiscard]] size_t size() const { return mActions.size(); }

 private:
  std::vector<std::function<void()>> mActions;
};

}  // namespace orvane
