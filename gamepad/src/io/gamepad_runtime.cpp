#include "gamepad/src/io/gamepad_runtime.h"

#include <thread>

#include "gamepad/src/io/gamepad_worker.h"
#include "platform/host_log.h"
#include "platform/thread_start.h"

namespace orvane::gamepad {
namespace {

// Trivially destructible, so nothing runs at exit while the worker may still
// use the runtime.
std::once_flag gRuntimeOnce;
GamepadRuntime* gRuntime = nullptr;

void makeRuntime() {
  auto* runtime = new GamepadRuntime();  // never freed, see the header
  std::thread worker;
  if (const platform::ThreadStart started =
          platform::startThread(worker, "orvane-gamepad", [runtime] { run_gamepad_worker(*runtime); });
      !started) {
    platform::hostLog("[gamepad] no thread for the game controllers: %s\n", started.reason().c_str());
    runtime->queue.closeReceiver();
  } else {
    worker.detach();
  }
  gRuntime = runtime;
}

}  // namespace

GamepadRuntime& gamepad_runtime() {
  std::call_once(gRuntimeOnce, makeRuntime);
  return *gRuntime;
}

}  // namespace orvane::gamepad
