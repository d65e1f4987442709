// Clients' switch requests, debounced on the worker: requests that follow
// each other within half a second make one switch with the last request's
// values, and every request ends in exactly one "switch.done" that tells
// whether the device now runs as asked (and why not), with the rate and
// buffer size in force: a device that took another rate or size than the one
// asked is no success, a request that a later one overtook before it was
// carried out is answered 0 "superseded by a later request" at once, and one
// for which the system makes no thread is answered 0 with the reason.
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "engine/host/devices/device_session.h"
#include "engine/host/devices/swap_guards.h"
#include "engine/host/notice_writer.h"
#include "engine/runtime/osc_egress.h"
#include "platform/float_to_int.h"
#include "platform/host_log.h"
#include "platform/printable_text.h"

namespace orvane {
namespace {

constexpr int64_t kQuietNs = 500'000'000;  // a request must rest this long
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr int kBusyAttempts = 30;
constexpr size_t kSwitchDoneBytes = 2048;
constexpr char kSuperseded[] = "superseded by a later request";

// Why a switch that went through does not run as asked: the device took
// another rate or buffer size than the request named. Empty when it runs
// as asked.
std::string unhonoured(double askedRate, int32_t askedBuffer, const SwapResult& result) {
  std::string why;
  if (askedRate > 0.0 && truncToInt32(result.sampleRate) != truncToInt32(askedRate))
    why = std::to_string(truncToInt32(askedRate)) + " Hz asked, the device runs at " +
          std::to_string(truncToInt32(result.sampleRate)) + " Hz";
  if (askedBuffer >= 1 && result.bufferSize != askedBuffer)
    why += (why.empty() ? "" : "; ") + std::string("a buffer of ") + std::to_string(askedBuffer) +
           " asked, the device runs with " + std::to_string(result.bufferSize);
  return why;
}

}  // namespace

void DeviceSession::scheduleDeviceSwitch(const std::string& output, const std::string& input, double sampleRate,
                                         int32_t bufferSize) {
  // Under way from here (before the client hears 1) until its switch.done,
  // whichever answers it; counted before the request it overtakes ends, so
  // that no reader finds a moment with none under way.
  changeAccepted();
  PendingSwitch overtaken;
  {
    std::lock_guard<std::mutex> lock(mPendingMutex);
    overtaken =
        std::exchange(mPendingSwitch, PendingSwitch{output, input, sampleRate, bufferSize, steadyNowNs(), true});
  }
  if (overtaken.pending) {
    SwapResult superseded;
    superseded.error = kSuperseded;
    endSwitchRequest(overtaken, superseded);
  }
  if (mSwitchScheduled.exchange(true)) return;  // the running task takes it
  if (const platform::ThreadStart posted = mHost.postToWorker([this] { runDebouncedSwitch(); }); !posted) {
    const std::string why = "no thread for the scheduled switch: " + posted.reason();
    platform::hostLog("[device] %s\n", why.c_str());
    // No task will take the request: it is answered here. Under the pending
    // mutex, so that a request recorded meanwhile (which found the flag set
    // and left its request to the task) is answered with it, and one
    // recorded from now on finds the flag clear and posts a task of its own.
    PendingSwitch unserved;
    {
      std::lock_guard<std::mutex> lock(mPendingMutex);
      unserved = std::exchange(mPendingSwitch, PendingSwitch{});
      mSwitchScheduled.store(false);
    }
    if (unserved.pending) {
      SwapResult refused;
      refused.error = why;
      endSwitchRequest(unserved, refused);
    }
  }
}

void DeviceSession::runDebouncedSwitch() {
  // One pass per request that found the task already scheduled: a request
  // recorded while a switch ran is taken up before the task ends.
  while (const std::optional<PendingSwitch> request = takeRestedSwitch()) {
    if (mPendingSwitchCancel.load()) {
      // Taken and never carried out: the engine comes down.
      acceptedChangeEnded();
      mSwitchScheduled.store(false);
      return;
    }
    endSwitchRequest(*request, carryOutSwitch(*request));
  }
}

std::optional<DeviceSession::PendingSwitch> DeviceSession::takeRestedSwitch() {
  while (true) {
    std::this_thread::sleep_for(kPollInterval);
    if (mPendingSwitchCancel.load()) {
      mSwitchScheduled.store(false);
      return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(mPendingMutex);
    if (!mPendingSwitch.pending) {
      // Under the pending mutex, so that a request recorded from now on
      // finds the flag clear and posts a task of its own.
      mSwitchScheduled.store(false);
      return std::nullopt;
    }
    if (steadyNowNs() - mPendingSwitch.requestNs < kQuietNs) continue;
    PendingSwitch request = mPendingSwitch;
    mPendingSwitch.pending = false;
    return request;
  }
}

SwapResult DeviceSession::carryOutSwitch(const PendingSwitch& request) {
  platform::hostLog("[device-setup] debounced switch: out='%s' in='%s' sr=%.0f buf=%d\n",
                    platform::ClientText(request.output).c_str(), platform::ClientText(request.input).c_str(),
                    request.sampleRate, request.bufferSize);
  if (!request.output.empty()) setPinnedDevice(request.output);

  SwapResult result;
  // Whatever the switch raises, the request taken is answered and the task
  // goes on: a task that ended here would leave mSwitchScheduled set, and
  // every later request would be acknowledged and never carried out.
  try {
    for (int attempt = 1; attempt <= kBusyAttempts; ++attempt) {
      result = switchDevice({.output = request.output,
                             .input = request.input,
                             .sampleRate = request.sampleRate,
                             .bufferSize = request.bufferSize});
      if (result.success) break;
      if (result.refusal == SwapRefusal::Busy && attempt < kBusyAttempts) {
        std::this_thread::sleep_for(kPollInterval);
        continue;
      }
      platform::hostLog("[device-setup] debounced switch failed after %d attempts: %s\n", attempt,
                        platform::ClientText(result.error).c_str());
      break;
    }
  } catch (const std::exception& e) {
    result = SwapResult{};
    result.error = e.what();
    platform::hostLog("[device-setup] debounced switch failed: %s\n", platform::ClientText(result.error).c_str());
  }
  if (result.success) {
    if (const std::string why = unhonoured(request.sampleRate, request.bufferSize, result); !why.empty()) {
      platform::hostLog("[device-setup] debounced switch not honoured: %s\n", why.c_str());
      result.success = false;
      result.error = result.error.empty() ? why : result.error + "; " + why;
    }
  }
  return result;
}

void DeviceSession::endSwitchRequest(const PendingSwitch& request, const SwapResult& result) {
  sendSwitchDone(result, request.output, request.input);
  acceptedChangeEnded();
}

void DeviceSession::announceSwitchDone(const std::string& output, const std::string& input, const std::string& error) {
  const std::shared_ptr<const DeviceSnapshot> now = snapshot();
  SwapResult result;
  result.success = error.empty();
  result.error = error;
  result.outputDevice = now->open.name;
  result.inputDevice = now->open.inputDeviceName;
  const bool open = !now->open.name.empty();
  result.sampleRate = open ? now->open.sampleRate : static_cast<double>(now->live.sampleRate);
  result.bufferSize = open ? now->open.bufferSize : now->live.bufferSize;
  sendSwitchDone(result, output, input);
}

void DeviceSession::sendSwitchDone(const SwapResult& result, const std::string& output, const std::string& input) {
  if (!mHost.egress().hasSubscribers(Topic::Notify)) return;
  NoticeWriter n;
  n.i(result.success ? 1 : 0)
      .s(output)
      .s(input)
      .s(result.outputDevice)
      .s(result.inputDevice)
      .s(result.error)
      .i(result.inputDropped ? 1 : 0)
      .s(result.inputError)
      .f(static_cast<float>(result.sampleRate))
      .i(result.bufferSize);
  char buffer[kSwitchDoneBytes];
  if (const size_t size = n.write("/orvane/devices/switch.done", buffer, sizeof buffer))
    mHost.egress().broadcast(reinterpret_cast<const uint8_t*>(buffer), static_cast<uint32_t>(size));
  wakeGatewayWhenIdle();
}

}  // namespace orvane
