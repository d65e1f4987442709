#include "gamepad/src/io/gamepad_runtime.h"

#include <system_error>
#include <thread>

#include "gamepad/src/io/gamepad_worker.h"
#include "platform/process_signals.h"

namespace orvane::gamepad {
namespace {

// Trivially destructible, so nothing runs at exit while the worker may still
// use the runtime.
std::once_flag gRuntimeOnce;
GamepadRuntime* gRuntime = nullptr;

void makeRuntime() {
  auto* runtime = new GamepadRuntime();  // never freed, see the header
  try {
    std::thread([runtime] {
      platform::installThreadCrashStack();
      run_gamepad_worker(*runtime);
    }).detach();
  } catch (const std::system_error&) {
    runtime->queue.closeReceiver();
  }
  gRuntime = runtime;
}

}  // namespace

GamepadRuntime& gamepad_runtime() {
  std::call_once(gRuntimeOnce, makeRuntime);
  return *gRuntime;
}

}  // namespace orvane::gamepad
