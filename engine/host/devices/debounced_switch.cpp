// Clients' switch requests, debounced on the worker: requests that follow
// each other within half a second make one switch with the last request's
// values, and every request ends in a switch or in a "switch.done" that
// tells why not.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "engine/host/devices/device_session.h"
#include "engine/host/devices/swap_guards.h"
#include "engine/host/notice_writer.h"
#include "engine/host/orvane_engine.h"
#include "platform/host_log.h"
#include "platform/printable_text.h"

namespace orvane {
namespace {

constexpr int64_t kQuietNs = 500'000'000;  // a request must rest this long
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr int kBusyAttempts = 30;
constexpr size_t kSwitchDoneBytes = 2048;

}  // namespace

void DeviceSession::scheduleDeviceSwitch(const std::string& output, const std::string& input, double sampleRate,
                                         int32_t bufferSize) {
  {
    std::lock_guard<std::mutex> lock(mPendingMutex);
    mPendingSwitch = PendingSwitch{output, input, sampleRate, bufferSize, steadyNowNs(), true};
  }
  if (mSwitchScheduled.exchange(true)) return;  // the running task takes it
  try {
    mEngine.mWorker.post([this] { runDebouncedSwitch(); });
  } catch (...) {
    mSwitchScheduled.store(false);
    throw;
  }
}

void DeviceSession::runDebouncedSwitch() {
  // One pass per request that found the task already scheduled: a request
  // recorded while a switch ran is taken up before the task ends.
  while (true) {
    PendingSwitch request;
    while (true) {
      std::this_thread::sleep_for(kPollInterval);
      if (mPendingSwitchCancel.load()) {
        mSwitchScheduled.store(false);
        return;
      }
      std::lock_guard<std::mutex> lock(mPendingMutex);
      if (!mPendingSwitch.pending) {
        // Under the pending mutex, so that a request recorded from now on
        // finds the flag clear and posts a task of its own.
        mSwitchScheduled.store(false);
        return;
      }
      if (steadyNowNs() - mPendingSwitch.requestNs < kQuietNs) continue;
      request = mPendingSwitch;
      mPendingSwitch.pending = false;
      break;
    }
    if (mPendingSwitchCancel.load()) {
      mSwitchScheduled.store(false);
      return;
    }

    platform::hostLog("[device-setup] debounced switch: out='%s' in='%s' sr=%.0f buf=%d\n",
                      platform::ClientText(request.output).c_str(), platform::ClientText(request.input).c_str(),
                      request.sampleRate, request.bufferSize);
    if (!request.output.empty()) setPinnedDevice(request.output);

    SwapResult result;
    for (int attempt = 1; attempt <= kBusyAttempts; ++attempt) {
      result =
          switchDevice(request.output, request.sampleRate, request.bufferSize, false, request.input, SwapOrigin::User);
      if (result.success) break;
      if (result.error == "swap already in progress" && attempt < kBusyAttempts) {
        std::this_thread::sleep_for(kPollInterval);
        continue;
      }
      platform::hostLog("[device-setup] debounced switch failed after %d attempts: %s\n", attempt,
                        platform::ClientText(result.error).c_str());
      break;
    }
    sendSwitchDone(result, request.output, request.input);
  }
}

void DeviceSession::sendSwitchDone(const SwapResult& result, const std::string& output, const std::string& input) {
  if (!mEngine.mEgress.hasSubscribers(Topic::Notify)) return;
  NoticeWriter n;
  n.i(result.success ? 1 : 0)
      .s(output)
      .s(input)
      .s(result.outputDevice)
      .s(result.inputDevice)
      .s(result.error)
      .i(result.inputDropped ? 1 : 0)
      .s(result.inputError);
  char buffer[kSwitchDoneBytes];
  if (const size_t size = n.write("/orvane/devices/switch.done", buffer, sizeof buffer))
    mEngine.mEgress.broadcast(reinterpret_cast<const uint8_t*>(buffer), static_cast<uint32_t>(size));
  wakeGatewayWhenIdle();
}

}  // namespace orvane
