/*
 * Connects the MIDI service with the engine in both directions. Commands enter through onCommand,
 * where a clock beat is decoded and queued as ticks and the rest is passed to the service. The
 * service answers through callbacks that deliver packets to clients or feed ticks and transport
 * into the clock's timelines. Those callbacks reach this object only through a shared outlet,
 * which shutdown closes before it destroys the service. Until init has run, commands have no
 * service to go to and are dropped.
 */
#include "midi/midi_control.h"

#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "clock/super_clock.h"
#include "engine/services/app_name.h"
#include "midi/midi_clock_generator.h"
#include "osc/src/osc/osc_decoder.h"
#include "osc/src/osc/osc_encoder.h"
#include "platform/device_server_call.h"
#include "platform/host_log.h"
#include "platform/printable_text.h"

namespace orvane {
namespace {

constexpr size_t kTimelinesBytes = 2048;

}  // namespace

MidiControl::MidiControl() : ControlBridge({"/midi/", 8, Topic::Midi, &OscEgress::sendMidi}) {}

void MidiControl::init(OscEgress* egress, SuperClock* clock) {
  // Both pointers are stored before the service is made, because its callbacks read them and may
  // come from other threads once it starts.
  setEgress(egress);
  mClock.store(clock);
  if (clock) clock->setTimelinesChangedCallback([this] { onTimelinesChanged(); });
  if (mService) return;
  // Each callback holds its own reference, so the outlet and its mutex outlive this object if a
  // close is still running. A fresh outlet per service also means that a late callback of an
  // earlier service finds its own closed one, not the new owner.
  mOutlet = std::make_shared<ServiceOutlet>();
  mOutlet->owner = this;
  mService = std::make_unique<midi::MidiService>(
      midi::MidiCallbacks{
          .packet =
              [outlet = mOutlet](midi::MidiPacketKind kind, std::span<const uint8_t> bytes) {
                throughOutlet(*outlet, [&](MidiControl& owner) {
                  owner.deliver(kind == midi::MidiPacketKind::Reply ? Destination::Requester : Destination::Subscribers,
                                bytes);
                });
              },
          .reply =
              [outlet = mOutlet](uint32_t requester, std::span<const uint8_t> bytes) {
                // The service names the client here, so this answer does not depend on who sent
                // the latest message, as a Reply packet above does.
                throughOutlet(*outlet, [&](MidiControl& owner) { owner.deliverTo(requester, bytes); });
              },
          .tick =
              [outlet = mOutlet](std::string_view id, std::string_view name, uint64_t us) {
                throughOutlet(*outlet, [&](MidiControl& owner) { owner.onClockTick(id, name, us); });
              },
          .transport =
              [outlet = mOutlet](std::string_view id, std::string_view name, midi::MidiTransportKind kind,
                                 double beat) {
                throughOutlet(*outlet, [&](MidiControl& owner) { owner.onTransport(id, name, kind, beat); });
              },
      },
      app_name());
}

void MidiControl::shutdown() {
  // The exchange leaves no clock for callbacks that follow, and makes a second shutdown, such as
  // the destructor's, skip this step.
  if (SuperClock* clock = mClock.exchange(nullptr)) clock->setTimelinesChangedCallback(nullptr);
  if (!mService) return;
  // The service closes its ports, JACK clients among them, whose server may
  // not answer: the shutdown goes on without it then, and what the close
  // still says reaches no one (a callback under way ends first).
  // A shutdown's call is never refused.
  {
    // Held for this block only. If it were kept during the close, a callback would block on it,
    // and a close waiting for that callback would not end.
    const std::unique_lock<std::shared_mutex> closing(mOutlet->mutex);
    mOutlet->owner = nullptr;
  }
  // Ownership leaves mService here, so the deletion needs nothing from this object if it outlasts
  // the time limit.
  midi::MidiService* service = mService.release();
  (void)platform::callDeviceServer(
      "MIDI ports close", [service] { delete service; }, platform::kShutdownCallLimit);
}

void MidiControl::onSubscribed() {
  if (mService) mService->onSubscribe();
}

void MidiControl::onCommand(std::string_view address, const uint8_t* packet, uint32_t size) {
  if (handleClockBeat(address, packet, size)) return;  // queued
  if (mService) mService->handleOsc(std::span(packet, size), lastRequester());
}

void MidiControl::onBroadcast(std::span<const uint8_t> bytes) {
  logPorts(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

bool MidiControl::handleClockBeat(std::string_view address, const uint8_t* packet, uint32_t size) {
  SuperClock* clock = mClock.load();
  // The address alone is 16 characters, so a shorter packet cannot match. Without a clock the beat
  // is not taken, and onCommand passes it to the service.
  if (!clock || size < 16 || address != "/midi/clock/beat") return false;
  const auto message = osc_codec::osc_decode_message(std::span(packet, size));
  if (!message) return true;  // taken, nothing queued
  // The port is optional: ("synth", 500) gives port synth and 500 ms, while (500) leaves next at 0
  // and gives "*" and 500 ms. Either is queued as 0.5 s, with ticks about 20.8 ms apart.
  std::string port = "*";
  size_t next = 0;
  if (!message->args.empty() && (message->args[0].kind() == osc_codec::OscKind::String)) {
    port = message->args[0].asText();
    next = 1;
  }
  // A missing duration, or one of another type, stays 0, which puts all 24 ticks at the same time.
  double ms = 0.0;
  if (next < message->args.size()) {
    const osc_codec::OscArg& a = message->args[next];
    switch (a.kind()) {
      case osc_codec::OscKind::Float32: ms = static_cast<double>(a.asFloat32()); break;
      case osc_codec::OscKind::Float64: ms = a.asFloat64(); break;
      case osc_codec::OscKind::Int32: ms = a.asInt32(); break;
      default: break;
    }
  }
  (void)MidiClockGenerator::instance().queueBeat(*clock, port, ms / 1000.0);
  return true;
}

void MidiControl::onClockTick(std::string_view portId, std::string_view displayName, uint64_t timestampUs) {
  SuperClock* clock = mClock.load();
  if (!clock) return;
  // A string view need not end in a zero byte, so both texts are copied before they are passed on
  // as C strings.
  const std::string id(portId);
  const std::string name(displayName);
  const int32_t timeline = clock->addMidiClockTimeline(id.c_str(), name.c_str());
  // Only a positive result is used as a timeline; otherwise the tick is dropped.
  if (timeline > 0) clock->onMidiClockTick(timeline, timestampUs);
}

void MidiControl::onTransport(std::string_view portId, std::string_view displayName, midi::MidiTransportKind kind,
                              double beat) {
  SuperClock* clock = mClock.load();
  if (!clock) return;
  const std::string id(portId);
  const std::string name(displayName);
  const int32_t timeline = clock->addMidiClockTimeline(id.c_str(), name.c_str());
  // The kind crosses as its plain number, so renumbering MidiTransportKind would change what the
  // clock is told.
  if (timeline > 0) clock->setTimelineTransport(timeline, static_cast<int32_t>(kind), beat);
}

void MidiControl::onTimelinesChanged() {
  // Each pointer is read once into a local, so the one checked is the one used even if another
  // thread swaps it meanwhile.
  OscEgress* egress = this->egress();
  SuperClock* clock = mClock.load();
  if (!egress || !clock) return;
  std::vector<osc_codec::OscArg> args;
  // Six arguments per timeline with no count in front: two timelines make 12 arguments, and an
  // empty list still sends a message, without arguments.
  for (const TimelineInfo& t : clock->timelines()) {
    // Each text up to its first zero byte, as a C string would go.
    args.push_back(osc_codec::OscArg::string(t.id.c_str()));
    args.push_back(osc_codec::OscArg::string(t.name.c_str()));
    args.push_back(osc_codec::OscArg::float32(static_cast<float>(t.tempo)));
    args.push_back(osc_codec::OscArg::int32(static_cast<int32_t>(t.active)));
    args.push_back(osc_codec::OscArg::int32(static_cast<int32_t>(t.stale)));
    args.push_back(osc_codec::OscArg::int32(static_cast<int32_t>(t.current)));
  }
  const std::vector<uint8_t> message = osc_codec::osc_encode_message("/clock/timelines", args);
  // Names too long for one message: the list is not sent this time.
  if (message.size() > kTimelinesBytes) return;
  (void)egress->sendClock(message.data(), static_cast<uint32_t>(message.size()));
}

void MidiControl::logPorts(const uint8_t* packet, uint32_t size) {
  if (const std::optional<std::string> line = portsLogLine(packet, size))
    platform::hostLogUnlessQuiet("%s", line->c_str());
}

std::optional<std::string> MidiControl::portsLogLine(const uint8_t* packet, uint32_t size) {
  if (!loggable(packet, size)) return std::nullopt;
  const auto message = osc_codec::osc_decode_message(std::span(packet, size));
  if (!message || message->address != "/midi/ports") return std::nullopt;
  const std::vector<osc_codec::OscArg>& args = message->args;
  // Both list reads share this position, so the second starts where the first stopped: the
  // arguments 1, "A", 1, 0 give in=[A] out=[].
  size_t next = 0;
  // A count, then up to count names each followed by its flag; a list stops
  // at the first entry that is not a name.
  auto readNameList = [&]() {
    std::string names;
    if (next >= args.size() || args[next].kind() != osc_codec::OscKind::Int32) return names;
    const int32_t count = args[next++].asInt32();
    // The count is only an upper limit: a negative one reads no names, and one that is too large
    // ends with the arguments.
    for (int32_t i = 0; i < count && next < args.size() && args[next].kind() == osc_codec::OscKind::String; ++i) {
      if (i > 0) names += ", ";
      names += platform::ClientText(args[next++].asText()).c_str();
      if (next < args.size() && args[next].kind() == osc_codec::OscKind::Int32) ++next;
    }
    return names;
  };
  // Two separate statements, because both calls advance next and the order of evaluation inside
  // one chain of + is not fixed.
  const std::string in = readNameList();
  const std::string out = readNameList();
  return "[midi] ports: in=[" + in + "] out=[" + out + "]\n";
}

}  // namespace orvane
