// The "/orvane/" commands. Each reply is built in a fixed buffer on the
// stack and goes to the client that asked; a reply that outgrows its buffer
// ends the command (what was sent before stays sent). The three commands
// that change the device in the background ("/orvane/devices/mode",
// "/orvane/devices/report" and a switch to the system default) hand their
// work to the engine worker, which answers when it has run. The device
// changes a client asks for ("/orvane/inputs/enable", "/orvane/drivers/
// switch", inputs off) are handed to the device thread, which answers; the
// gateway itself never waits for a device. The device queries answer from
// the snapshot the last device change published (device_snapshot.h), never
// from the device layer: the device mutex may be held by a change that is
// waiting for this very thread to park.
//
// Numbers from clients that no device or word can take (a rate that is not
// a number, a negative count, a port past 65535, an offset whose
// milliseconds do not fit) are refused with the command's failure reply, or
// silently where it has none, and change nothing.
//
// Every text a command echoes (a device or driver name, a recording path,
// in a reply or in the error text of one) is bounded by its row, and the
// row's reply buffer holds a reply with texts at that bound: the control
// side's door (control_dispatch.h) refuses a longer text, or one that is not
// UTF-8, before the handler runs, and the refusal is the command's failure
// reply naming the argument and the bound ("/fail" for a command without
// one). A command that reads no argument runs whatever follows its address;
// an address no row takes is answered "/fail" <address> "no such command".
#include "engine/host/control/engine_control.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/host/control/control_args.h"
#include "engine/host/devices/device_session.h"
#include "engine/host/devices/device_switch_request.h"
#include "engine/host/devices/device_vocabulary.h"
#include "engine/host/devices/swap_result.h"
#include "engine/host/orvane_engine.h"
#include "engine/host/orvane_version.h"
#include "engine/host/recording_control.h"
#include "osc/src/osc/control_command_row.h"
#include "osc/src/osc/osc_decoder.h"
#include "platform/host_log.h"
#include "platform/thread_start.h"

namespace orvane {
namespace {

constexpr std::string_view kOrvanePrefix = "/orvane/";
constexpr uint32_t kShortestOrvaneCommand = 20;
constexpr int32_t kLargestPort = 65535;
// The longest recording path: the longest the system opens.
constexpr uint32_t kLongestPath = PATH_MAX - 1;
// A recording's replies: the path at its bound, with the longest reason the
// recording gives about it (its own text, the format named, the system's
// reason).
constexpr uint32_t kRecordingAnswerBytes = 5120;

using osc::int32;

struct OrvaneCall {
  OrvaneEngine& engine;
  OscEgress& egress;
  uint32_t client;
  ControlArgs args;
  // The reply buffer, as large as the command's row allows.
  std::span<char> answer;
};

// ",i 1" when error is empty, else ",is 0 error".
void replyOutcome(OscEgress& egress, uint32_t client, const char* address, const std::string& error) {
  char buffer[1024];
  ControlReply reply(buffer, sizeof buffer, address);
  if (error.empty()) {
    reply.args() << int32(1);
  } else {
    reply.args() << int32(0) << error.c_str();
  }
  reply.send(egress, client);
}

// What a request that needs the worker answers when the system makes no
// thread for it.
std::string noWorkerThread(const platform::ThreadStart& posted) { return "no worker thread: " + posted.reason(); }

// "/orvane/devices/mode.reply": the pinned device, then ",i 1" or ",is 0 error".
void replyMode(OscEgress& egress, uint32_t client, const std::string& pinned, const std::string& error) {
  try {
    char buffer[1024];
    ControlReply reply(buffer, sizeof buffer, "/orvane/devices/mode.reply");
    reply.args() << pinned.c_str();
    if (error.empty()) {
      reply.args() << int32(1);
    } else {
      reply.args() << int32(0) << error.c_str();
    }
    reply.send(egress, client);
  } catch (const osc::Exception&) {
    // Names too long for the reply: the mode change still stands.
  }
}

// The open output device becomes the pinned one, so that the engine stops
// following the system default; with no device open the pin stays.
void pinOpenOutputDevice(OrvaneEngine& engine) {
  const DeviceInfo open = engine.devices().getDeviceInfo();
  if (!open.name.empty()) engine.devices().setPinnedDevice(open.name);
}

void notify(OrvaneCall& c) {
  (void)c.egress.subscribe(Topic::Notify, c.client);
  ControlReply reply(c.answer, "/orvane/notify.reply");
  reply.args() << int32(1) << kOrvaneVersion;
  reply.send(c.egress, c.client);
  c.engine.sendStateSnapshot(c.client);
}

void notifyUnregister(OrvaneCall& c) { c.egress.unsubscribe(Topic::Notify, c.client); }

void notifyClear(OrvaneCall& c) { c.egress.unsubscribeAll(Topic::Notify); }

// "v", the major and minor version and the ready word. It reaches the log
// only, as one line: no control byte may reach the console.
void summary(OrvaneCall& c) {
  std::string text = "v";
  text.append(kOrvaneMajorMinor);
  text.append(" Ready...");
  (void)c.egress.broadcastDebugText(text.data(), static_cast<uint32_t>(text.size()));
}

void devicesList(OrvaneCall& c) {
  const std::shared_ptr<const DeviceSnapshot> now = c.engine.devices().snapshot();
  // The next listing includes what came or went since this one.
  c.engine.devices().refreshListing();
  for (const DeviceEntry& device : now->devices) {
    ControlReply reply(c.answer, "/orvane/devices/list.reply");
    reply.args() << device.name.c_str() << device.driver.c_str() << int32(device.numOutputs) << int32(device.numInputs);
    for (const double rate : device.sampleRates) reply.args() << static_cast<float>(rate);
    reply.send(c.egress, c.client);
  }
  ControlReply done(c.answer, "/orvane/devices/list.done");
  done.send(c.egress, c.client);
}

void devicesCurrent(OrvaneCall& c) {
  const std::shared_ptr<const DeviceSnapshot> now = c.engine.devices().snapshot();
  const DeviceInfo& open = now->open;
  ControlReply reply(c.answer, "/orvane/devices/current.reply");
  reply.args() << open.name.c_str() << open.typeName.c_str() << static_cast<float>(open.sampleRate)
               << int32(open.bufferSize) << int32(open.activeOutputs) << int32(open.activeInputs);
  reply.send(c.egress, c.client);
}

constexpr char kSwitchReply[] = "/orvane/devices/switch.reply";

// A client's switch carried out at once rather than debounced (the system
// default output, the inputs off) came to error (empty: done): its reply,
// and once it went through, the one "switch.done" that a reply of 1
// promises (see DeviceSession::announceSwitchDone), then the device report.
void answerSwitch(OrvaneEngine& engine, OscEgress& egress, uint32_t client, const std::string& output,
                  const std::string& input, const std::string& error) {
  try {
    replyOutcome(egress, client, kSwitchReply, error);
  } catch (const osc::Exception&) {
    // An error text too long for the reply: the outcome still stands.
  }
  if (!error.empty()) return;
  engine.devices().announceSwitchDone(output, input, error);
  engine.devices().reportDevices();
}

void devicesSwitch(OrvaneCall& c) {
  const DeviceSwitchRequest request = readDeviceSwitchRequest(c.args);

  if (request.output == kSystemDevice || c.engine.devices().isVirtualSystemDefault(request.output)) {
    // Follow the system default device; the worker answers once it ran.
    OrvaneEngine* engine = &c.engine;
    OscEgress* egress = &c.egress;
    const uint32_t client = c.client;
    const platform::ThreadStart posted = c.engine.postToWorker([engine, egress, client, output = request.output] {
      answerSwitch(*engine, *egress, client, output, "", engine->devices().switchToSystemMode(""));
    });
    if (!posted) replyOutcome(c.egress, c.client, kSwitchReply, noWorkerThread(posted));
    return;
  }

  if (request.input == kNoInputDevice) {
    // Only the inputs go off; the output device stays as it is.
    OrvaneEngine* engine = &c.engine;
    OscEgress* egress = &c.egress;
    const uint32_t client = c.client;
    const bool posted = c.engine.devices().postDeviceChange([engine, egress, client, output = request.output] {
      pinOpenOutputDevice(*engine);
      answerSwitch(*engine, *egress, client, output, kNoInputDevice, engine->devices().enableInputs(0));
    });
    if (!posted) replyOutcome(c.egress, c.client, kSwitchReply, kSwapBusyError);
    return;
  }

  // A rate or size that no device can take would reach the device layer
  // only later, on the worker: refused here, nothing scheduled.
  if (const std::string refused = deviceSwitchNumbersError(request); !refused.empty()) {
    replyOutcome(c.egress, c.client, kSwitchReply, refused);
    return;
  }
  c.engine.devices().scheduleDeviceSwitch(request.output, request.input, request.sampleRate, request.bufferSize);
  ControlReply reply(c.answer, kSwitchReply);
  reply.args() << int32(1);
  reply.send(c.egress, c.client);
}

void devicesReopen(OrvaneCall& c) {
  std::string status;
  const bool started = c.engine.devices().requestAudioRecovery(&status);
  ControlReply reply(c.answer, "/orvane/devices/reopen.reply");
  reply.args() << int32(started ? 1 : 0) << status.c_str();
  reply.send(c.egress, c.client);
}

void devicesReport(OrvaneCall& c) {
  const int32_t port = c.args.int32().value_or(0);
  // Not a port at all: nothing subscribed and nothing reported.
  if (port > kLargestPort) return;
  if (port > 0) {
    c.egress.subscribePort(Topic::Notify, port);
  } else {
    (void)c.egress.subscribe(Topic::Notify, c.client);
  }
  OrvaneEngine* engine = &c.engine;
  if (const platform::ThreadStart posted = c.engine.postToWorker([engine] { engine->devices().reportDevices(); });
      !posted)
    platform::hostLog("[orvane] devices report: %s\n", noWorkerThread(posted).c_str());
}

void devicesMode(OrvaneCall& c) {
  const std::string mode = c.args.text().value_or("");
  OrvaneEngine* engine = &c.engine;
  OscEgress* egress = &c.egress;
  const uint32_t client = c.client;
  const platform::ThreadStart posted = c.engine.postToWorker([engine, egress, client, mode] {
    const std::string error = engine->devices().switchToSystemMode(mode);
    replyMode(*egress, client, engine->devices().snapshot()->live.pinnedDevice, error);
  });
  if (!posted) replyMode(c.egress, c.client, c.engine.devices().snapshot()->live.pinnedDevice, noWorkerThread(posted));
}

void driversList(OrvaneCall& c) {
  const std::shared_ptr<const DeviceSnapshot> now = c.engine.devices().snapshot();
  c.engine.devices().refreshListing();
  ControlReply reply(c.answer, "/orvane/drivers/list.reply");
  reply.args() << now->driver.c_str();
  for (const std::string& driver : now->drivers) reply.args() << driver.c_str();
  reply.send(c.egress, c.client);
}

constexpr char kDriversSwitchReply[] = "/orvane/drivers/switch.reply";

void driversSwitch(OrvaneCall& c) {
  const std::string driver = c.args.text().value_or("");
  static constexpr const char* kReply = kDriversSwitchReply;
  OrvaneEngine* engine = &c.engine;
  OscEgress* egress = &c.egress;
  const uint32_t client = c.client;
  const bool posted = c.engine.devices().postDeviceChange([engine, egress, client, driver] {
    const SwapResult result = engine->devices().switchDriver(driver);
    try {
      char buffer[1024];
      ControlReply reply(buffer, sizeof buffer, kReply);
      if (!result.success) {
        reply.args() << int32(0) << result.error.c_str();
        reply.send(*egress, client);
        return;
      }
      reply.args() << int32(1) << engine->devices().currentDriverName().c_str() << static_cast<float>(result.sampleRate)
                   << int32(result.bufferSize);
      reply.send(*egress, client);
    } catch (const osc::Exception&) {
      // Names too long for the reply: the switch still stands.
    }
    engine->devices().reportDevices();
  });
  if (!posted) replyOutcome(c.egress, c.client, kReply, kSwapBusyError);
}

constexpr char kInputsEnableReply[] = "/orvane/inputs/enable.reply";

void inputsEnable(OrvaneCall& c) {
  const int32_t count = c.args.int32().value_or(0);
  static constexpr const char* kReply = kInputsEnableReply;
  // A negative count asks for the boot count (enableInputs resolves it).
  OrvaneEngine* engine = &c.engine;
  OscEgress* egress = &c.egress;
  const uint32_t client = c.client;
  const bool posted = c.engine.devices().postDeviceChange([engine, egress, client, count] {
    pinOpenOutputDevice(*engine);
    int32_t inForce = 0;
    const std::string error = engine->devices().enableInputs(count, &inForce);
    if (!error.empty()) {
      try {
        replyOutcome(*egress, client, kReply, error);
      } catch (const osc::Exception&) {
        // An error text too long for the reply: the outcome still stands.
      }
      return;
    }
    char buffer[1024];
    ControlReply reply(buffer, sizeof buffer, kReply);
    reply.args() << int32(1) << int32(inForce);
    reply.send(*egress, client);
    engine->devices().reportDevices();
  });
  if (!posted) replyOutcome(c.egress, c.client, kReply, kSwapBusyError);
}

// Told on the recording's thread once the file work is done: the gateway
// never waits on the disk.
RecordingAnswer replyRecording(OrvaneCall& c, const char* address) {
  OscEgress* egress = &c.egress;
  const uint32_t client = c.client;
  return [egress, client, address](const RecordingResult& result) {
    try {
      char buffer[kRecordingAnswerBytes];
      ControlReply reply(buffer, sizeof buffer, address);
      if (result.ok) {
        reply.args() << int32(1) << result.path.c_str();
      } else {
        reply.args() << int32(0) << result.error.c_str();
      }
      reply.send(*egress, client);
    } catch (const osc::Exception&) {
      // Not reached: the row bounds the path the reply echoes.
    }
  };
}

constexpr char kRecordStartReply[] = "/orvane/record/start.reply";

void recordStart(OrvaneCall& c) {
  std::string path = c.args.text().value_or("");
  const std::string format = c.args.text().value_or("wav");
  const int32_t bits = c.args.int32().value_or(24);
  if (path.empty()) path = defaultRecordingPath(format);
  c.engine.requestRecordingStart(path, format, bits, replyRecording(c, kRecordStartReply));
}

void recordStop(OrvaneCall& c) { c.engine.requestRecordingStop(replyRecording(c, "/orvane/record/stop.reply")); }

void clockOffset(OrvaneCall& c) {
  const std::optional<double> seconds = c.args.number();
  if (!seconds) return;
  // Only an offset whose milliseconds fit the word changes it: a value that
  // is not a number or out of range would land as the converter's INT32_MIN.
  const double millis = *seconds * 1000.0;
  if (!std::isfinite(millis) || std::fabs(millis) >= static_cast<double>(std::numeric_limits<int32_t>::max())) return;
  c.engine.setClockOffset(*seconds);
}

// A command's refusal of arguments it cannot take, before it runs: its
// failure reply with the reason.
template <const char* kReply>
void refuseOutcome(OrvaneCall& c, const std::string& reason) {
  replyOutcome(c.egress, c.client, kReply, reason);
}

void refuseMode(OrvaneCall& c, const std::string& reason) {
  replyMode(c.egress, c.client, c.engine.devices().snapshot()->live.pinnedDevice, reason);
}

// What runs a command, and how it refuses arguments it cannot take (nullptr
// for one that answers nothing).
struct OrvaneCommand {
  void (*run)(OrvaneCall&);
  void (*refuse)(OrvaneCall&, const std::string&) = nullptr;
};

// One row per command: its address, the arguments it reads (every one
// optional where bracketed, each taken only as its own type, texts up to
// the bound given), the replies it may send with their layouts, the buffer
// one reply is built in and the example COMMANDS.md gives; then its handler
// and how it refuses arguments it cannot take.
constexpr ArgRule kOrvaneOwn = ArgRule::OwnTypeOnly;
constexpr ControlCommandRow<OrvaneCommand> kOrvaneCommands[] = {
    {{"/orvane/notify", {"", kOrvaneOwn}, R"("/orvane/notify.reply" ,is; "/orvane/statechange" ,ss)", 128, ""},
     {notify}},
    {{"/orvane/notify/unregister", {"", kOrvaneOwn}, "", 0, ""}, {notifyUnregister}},
    {{"/orvane/notify/clear", {"", kOrvaneOwn}, "", 0, ""}, {notifyClear}},
    {{"/orvane/summary", {"", kOrvaneOwn}, "", 0, ""}, {summary}},
    {{"/orvane/devices/list",
      {"", kOrvaneOwn},
      R"("/orvane/devices/list.reply" ,ssii[f...]; "/orvane/devices/list.done" ,)",
      4096,
      ""},
     {devicesList}},
    {{"/orvane/devices/current",
      {"", kOrvaneOwn},
      R"("/orvane/devices/current.reply" ,ssfiii)",
      1024,
      "/orvane/devices/current"},
     {devicesCurrent}},
    {{"/orvane/devices/switch",
      {"[s][n][i][s]", kOrvaneOwn, kLongestEchoedName},
      R"("/orvane/devices/switch.reply" ,i ,is; "/orvane/devices/switch.done" ,isssssisfi)",
      1024,
      ""},
     {devicesSwitch, refuseOutcome<kSwitchReply>}},
    {{"/orvane/devices/reopen",
      {"", kOrvaneOwn},
      R"("/orvane/devices/reopen.reply" ,is; "/orvane/devices/reopen.done" ,isfis; "/orvane/setup")",
      512,
      ""},
     {devicesReopen}},
    {{"/orvane/devices/report",
      {"[i]", kOrvaneOwn},
      R"("/orvane/device-table" "/orvane/devices" "/orvane/input-devices" "/orvane/info")",
      0,
      ""},
     {devicesReport}},
    {{"/orvane/devices/mode",
      {"[s]", kOrvaneOwn, kLongestEchoedName},
      R"("/orvane/devices/mode.reply" ,si ,sis)",
      1024,
      ""},
     {devicesMode, refuseMode}},
    {{"/orvane/drivers/list",
      {"", kOrvaneOwn},
      R"("/orvane/drivers/list.reply" ,s[s...])",
      4096,
      "/orvane/drivers/list"},
     {driversList}},
    {{"/orvane/drivers/switch",
      {"s", kOrvaneOwn, kLongestEchoedName},
      R"("/orvane/drivers/switch.reply" ,isfi ,is)",
      1024,
      ""},
     {driversSwitch, refuseOutcome<kDriversSwitchReply>}},
    {{"/orvane/inputs/enable", {"[i]", kOrvaneOwn}, R"("/orvane/inputs/enable.reply" ,ii ,is)", 1024, ""},
     {inputsEnable, refuseOutcome<kInputsEnableReply>}},
    {{"/orvane/record/start",
      {"[s][s][i]", kOrvaneOwn, kLongestPath},
      R"("/orvane/record/start.reply" ,is)",
      kRecordingAnswerBytes,
      ""},
     {recordStart, refuseOutcome<kRecordStartReply>}},
    {{"/orvane/record/stop",
      {"", kOrvaneOwn},
      R"("/orvane/record/stop.reply" ,is)",
      kRecordingAnswerBytes,
      "/orvane/record/stop"},
     {recordStop}},
    {{"/orvane/clock/offset", {"n", kOrvaneOwn}, "", 0, ""}, {clockOffset}},
};

// The most bytes any row's reply takes.
constexpr uint32_t largestOrvaneAnswer() {
  uint32_t largest = 0;
  for (const auto& row : kOrvaneCommands) largest = row.facts.answerBytes > largest ? row.facts.answerBytes : largest;
  return largest;
}

}  // namespace

std::vector<ControlCommandFacts> EngineControl::orvaneCommands() { return controlCommandFacts(kOrvaneCommands); }

bool EngineControl::handleOrvaneCommand(const DrainCallCtx& call, const uint8_t* message, uint32_t length) {
  if (mEngine == nullptr || mEgress == nullptr || message == nullptr || length < kShortestOrvaneCommand ||
      std::memcmp(message, kOrvanePrefix.data(), kOrvanePrefix.size()) != 0) {
    return false;
  }
  // The door let the message through by its row's rules: a text that is not
  // UTF-8 here comes to a command that reads no argument, which runs
  // without them.
  const std::optional<ControlMessage> read = readControlMessage(std::span(message, length));
  if (!read) return false;
  const auto* command = findControlCommand(kOrvaneCommands, read->message.address);
  if (command == nullptr) return false;
  // A reply that outgrows its buffer ends the command (what was sent before
  // stays sent).
  char answer[largestOrvaneAnswer()];
  OrvaneCall c{*mEngine, *mEgress, call.sourceId, ControlArgs(read->message.args, command->facts.arguments.rule),
               std::span(answer, command->facts.answerBytes)};
  try {
    command->run.run(c);
    return true;
  } catch (const osc::Exception&) {
    return false;
  }
}

bool EngineControl::refuseOrvaneCommand(const DrainCallCtx& call, const ControlRefusal& refusal) {
  if (mEngine == nullptr || mEgress == nullptr || refusal.row == nullptr) return false;
  const auto* command = findControlCommand(kOrvaneCommands, refusal.row->address);
  // A command without a failure reply of its own is refused "/fail".
  if (command == nullptr || command->run.refuse == nullptr) return false;
  char answer[largestOrvaneAnswer()];
  OrvaneCall c{*mEngine, *mEgress, call.sourceId, ControlArgs({}, command->facts.arguments.rule),
               std::span(answer, command->facts.answerBytes)};
  try {
    command->run.refuse(c, refusal.reason);
  } catch (const osc::Exception&) {
    // Not reached: the reasons of the door are short.
  }
  return true;
}

}  // namespace orvane
