#include "midi/src/midi_service.h"

#include <atomic>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "midi/src/hotplug_watcher.h"
#include "midi/src/midi_commands.h"
#include "midi/src/midi_devices.h"
#include "midi/src/midi_input.h"
#include "midi/src/port_changes.h"
#include "osc/src/osc/control_args.h"
#include "osc/src/osc/osc_decoder.h"
#include "osc/src/osc/utf8.h"
#include "platform/midi_device_watcher.h"
#include "platform/midi_port_choice.h"
#include "platform/thread_start.h"

namespace orvane::midi {

std::string midiClientName(std::string_view text) {
  if (text.empty()) return "Orvane";
  std::string result;
  for (size_t pos = 0; pos < text.size();) {
    const osc_codec::Utf8Step step = osc_codec::utf8_next(text, pos);
    if (step.valid)
      result.append(text.substr(pos, step.length));
    else
      osc_codec::utf8_append(result, U'\uFFFD');
    pos += step.length;
  }
  return result;
}

MidiService::MidiService(MidiCallbacks callbacks, std::string_view clientName)
    : mOutlet{std::move(callbacks.packet), std::move(callbacks.reply)}, mIgnored(std::make_shared<ClockIgnoreSet>()) {
  auto handler = std::make_shared<MidiInputHandler>(
      MidiInputHandler{mOutlet, std::move(callbacks.tick), std::move(callbacks.transport), mIgnored});
  const std::string name = midiClientName(clientName);
  auto pump = std::make_shared<MidiInputPump>(std::move(handler));
  mDevices = std::make_shared<MidiDevices>(name, platform::openMidiPorts(name), std::move(pump));
  mDevices->rescan_ports();
  mChanges = std::make_unique<PortChanges>();
  if (const platform::ThreadStart started = mChanges->start(); !started)
    throw std::runtime_error("no thread to open MIDI ports: " + started.reason());
  mChannel = std::make_shared<HotplugChannel>();
  mStop = std::make_shared<std::atomic<bool>>(false);
  // The watcher before the thread, which renews it; events it posts before
  // the thread runs wait in the channel.
  mWatcher = platform::MidiDeviceWatcher::start(mDevices->backend(), [channel = mChannel] { channel->post(); });
  if (const platform::ThreadStart started =
          platform::startThread(mHotplug, "ov-midi-hotswap",
                                [channel = mChannel, stop = mStop, action = RescanAction{mOutlet, mDevices},
                                 watcher = mWatcher.get()] { hotplug_watcher_loop(*channel, *stop, action, watcher); });
      !started)
    throw std::runtime_error("no thread to watch MIDI ports: " + started.reason());
}

MidiService::~MidiService() {
  mChanges.reset();  // the change under way ends first; what waits is dropped
  mStop->store(true);
  mChannel->post();  // wakes a thread that waits for events
  if (mHotplug.joinable()) mHotplug.join();
  mWatcher.reset();  // after the thread that renews it; no event follows
  mChannel->close();
  // The registry goes with the last reference (the members after this): every
  // port closes.
}

void MidiService::handleOsc(std::span<const uint8_t> bytes, uint32_t requester) {
  // A text that is not UTF-8 leaves the command its address alone: one that
  // reads no argument (a port list) still answers.
  const std::optional<ControlMessage> read = readControlMessage(bytes);
  if (!read) return;
  run_midi_command(mOutlet, mDevices, *mChanges, *mIgnored, read->message, requester);
}

void MidiService::onSubscribe() { send_ports_reply(mOutlet, *mDevices); }

bool MidiService::portChangesDone(std::chrono::milliseconds limit) { return mChanges->waitDone(limit); }

}  // namespace orvane::midi
