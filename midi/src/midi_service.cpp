#include "midi/src/midi_service.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "midi/src/hotplug_watcher.h"
#include "midi/src/midi_commands.h"
#include "midi/src/midi_devices.h"
#include "midi/src/midi_input.h"
#include "osc/src/osc/osc_decoder.h"
#include "osc/src/osc/utf8.h"
#include "platform/midi_device_watcher.h"
#include "platform/process_signals.h"

namespace orvane::midi {

struct MidiBridge {
  // The hot-plug thread and the channel its watcher posts into.
  std::shared_ptr<HotplugChannel> channel;
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread hotplug;
  std::unique_ptr<platform::MidiDeviceWatcher> watcher;
  MidiOutlet outlet;
  std::shared_ptr<MidiDevices> devices;
  std::shared_ptr<ClockIgnoreSet> ignored;
};

std::string midi_client_name(const char* name) {
  if (!name || !*name) return "Orvane";
  const std::string_view text(name);
  std::string result;
  for (size_t pos = 0; pos < text.size();) {
    const osc::Utf8Step step = osc::utf8_next(text, pos);
    if (step.valid)
      result.append(text.substr(pos, step.length));
    else
      osc::utf8_append(result, U'\uFFFD');
    pos += step.length;
  }
  return result;
}

MidiBridge* midi_start(void* context, MidiPacketCallback packet, MidiClockTickCallback tick,
                       MidiTransportCallback transport, const char* clientName) {
  auto bridge = std::make_unique<MidiBridge>();
  bridge->outlet = MidiOutlet{packet, context};
  bridge->ignored = std::make_shared<ClockIgnoreSet>();
  auto handler = std::make_shared<MidiInputHandler>(MidiInputHandler{bridge->outlet, tick, transport, bridge->ignored});
  const std::string name = midi_client_name(clientName);
  std::shared_ptr<MidiInputPump> pump;
  try {
    pump = std::make_shared<MidiInputPump>(std::move(handler));
  } catch (const std::system_error&) {
    throw std::runtime_error("spawn ov-midi-in thread");
  }
  bridge->devices = std::make_shared<MidiDevices>(name, platform::MidiPorts::open(name), std::move(pump));
  {
    std::lock_guard<std::mutex> lock(bridge->devices->mutex());
    bridge->devices->rescan_ports();
  }
  bridge->channel = std::make_shared<HotplugChannel>();
  bridge->stop = std::make_shared<std::atomic<bool>>(false);
  try {
    bridge->hotplug = std::thread(
        [channel = bridge->channel, stop = bridge->stop, action = RescanAction{bridge->outlet, bridge->devices}] {
          platform::installThreadCrashStack();
          pthread_setname_np(pthread_self(), "ov-midi-hotswap");
          hotplug_watcher_loop(*channel, *stop, action);
        });
  } catch (const std::system_error&) {
    throw std::runtime_error("spawn ov-midi-hotswap thread");
  }
  bridge->watcher =
      platform::MidiDeviceWatcher::start(bridge->devices->backend(), [channel = bridge->channel] { channel->post(); });
  return bridge.release();
}

void midi_stop(MidiBridge* bridge) {
  if (!bridge) return;
  bridge->watcher.reset();  // no event follows
  bridge->stop->store(true);
  bridge->channel->post();  // wakes a thread that waits for events
  if (bridge->hotplug.joinable()) bridge->hotplug.join();
  bridge->channel->close();
  delete bridge;  // the registry goes with the last reference: every port closes
}

void midi_handle_osc(MidiBridge* bridge, const uint8_t* bytes, uint32_t length) {
  if (!bridge || !bytes) return;
  const auto message = osc::osc_decode_message(std::span<const uint8_t>(bytes, length));
  if (!message) return;
  run_midi_command(bridge->outlet, *bridge->devices, *bridge->ignored, *message);
}

void midi_on_subscribe(MidiBridge* bridge) {
  if (!bridge) return;
  send_ports_reply(bridge->outlet, *bridge->devices);
}

}  // namespace orvane::midi
