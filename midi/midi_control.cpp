#include "midi/midi_control.h"

#include <osc/OscOutboundPacketStream.h>

#include <cstring>
#include <span>
#include <string_view>

#include "clock/super_clock.h"
#include "engine/runtime/subscribe_reply.h"
#include "engine/services/app_name.h"
#include "midi/midi_clock_generator.h"
#include "osc/src/osc/osc_decoder.h"
#include "osc/src/osc/wire_predicates.h"
#include "platform/host_log.h"

namespace orvane {
namespace {

constexpr uint32_t kShortestCommand = 8;
constexpr std::string_view kPrefix = "/midi/";
constexpr size_t kTimelinesBytes = 2048;

std::string_view addressOf(const uint8_t* packet, uint32_t size) {
  const char* text = reinterpret_cast<const char*>(packet);
  return std::string_view(text, ::strnlen(text, size));
}

}  // namespace

void MidiControl::init(OscEgress* egress, SuperClock* clock) {
  mEgress.store(egress);
  mClock.store(clock);
  if (clock) clock->setTimelinesChangedCallback([this] { onTimelinesChanged(); });
  if (!mHandle)
    mHandle = midi::midi_start(this, &MidiControl::onPacket, &MidiControl::onClockTick, &MidiControl::onTransport,
                               app_name());
}

void MidiControl::shutdown() {
  if (SuperClock* clock = mClock.exchange(nullptr)) clock->setTimelinesChangedCallback(nullptr);
  if (!mHandle) return;
  midi::midi_stop(mHandle);
  mHandle = nullptr;
}

bool MidiControl::handleOsc(const DrainCallCtx& call, const uint8_t* packet, uint32_t size) {
  if (!packet || size < kShortestCommand || std::memcmp(packet, kPrefix.data(), kPrefix.size()) != 0) return false;
  // Before anything is answered: the service's replies go to this client.
  mLastRequester.store(call.sourceId);
  OscEgress* egress = mEgress.load();
  const std::string_view address = addressOf(packet, size);
  if (address == "/midi/notify/subscribe") {
    const bool added = egress && egress->subscribe(Topic::Midi, call.sourceId);
    if (added && mHandle) midi::midi_on_subscribe(mHandle);
    sendSubscribeReply(egress, call.sourceId, packet, size, "/midi/notify/subscribe.reply");
  } else if (address == "/midi/notify/unsubscribe") {
    if (egress) egress->unsubscribe(Topic::Midi, call.sourceId);
  } else if (handleClockBeat(packet, size)) {
    // queued
  } else if (mHandle) {
    midi::midi_handle_osc(mHandle, packet, size);
  }
  return true;
}

bool MidiControl::handleClockBeat(const uint8_t* packet, uint32_t size) {
  SuperClock* clock = mClock.load();
  if (!clock || size < 16 || addressOf(packet, size) != "/midi/clock/beat") return false;
  const auto message = osc::osc_decode_message(std::span(packet, size));
  if (!message) return true;  // taken, nothing queued
  std::string port = "*";
  size_t next = 0;
  if (!message->args.empty() && (message->args[0].kind() == osc::OscKind::String)) {
    port = message->args[0].asText();
    next = 1;
  }
  double ms = 0.0;
  if (next < message->args.size()) {
    const osc::OscArg& a = message->args[next];
    switch (a.kind()) {
      case osc::OscKind::Float32: ms = static_cast<double>(a.asFloat32()); break;
      case osc::OscKind::Float64: ms = a.asFloat64(); break;
      case osc::OscKind::Int32: ms = a.asInt32(); break;
      default: break;
    }
  }
  (void)MidiClockGenerator::instance().queueBeat(*clock, port, ms / 1000.0);
  return true;
}

void MidiControl::onPacket(void* context, uint32_t kind, const uint8_t* bytes, uint32_t length) {
  auto* self = static_cast<MidiControl*>(context);
  if (!self || !bytes) return;
  OscEgress* egress = self->mEgress.load();
  if (!egress) return;
  if (kind == static_cast<uint32_t>(midi::MidiPacketKind::Reply)) {
    (void)egress->reply(self->mLastRequester.load(), bytes, length);
    return;
  }
  logPorts(bytes, length);
  (void)egress->sendMidi(bytes, length);
}

void MidiControl::onClockTick(void* context, const char* portId, uint32_t idLength, const char* displayName,
                              uint32_t nameLength, uint64_t timestampUs) {
  auto* self = static_cast<MidiControl*>(context);
  SuperClock* clock = self ? self->mClock.load() : nullptr;
  if (!clock) return;
  const std::string id(portId, idLength);
  const std::string name(displayName, nameLength);
  const int32_t timeline = clock->addMidiClockTimeline(id.c_str(), name.c_str());
  if (timeline > 0) clock->onMidiClockTick(timeline, timestampUs);
}

void MidiControl::onTransport(void* context, const char* portId, uint32_t idLength, const char* displayName,
                              uint32_t nameLength, int32_t kind, double beat) {
  auto* self = static_cast<MidiControl*>(context);
  SuperClock* clock = self ? self->mClock.load() : nullptr;
  if (!clock) return;
  const std::string id(portId, idLength);
  const std::string name(displayName, nameLength);
  const int32_t timeline = clock->addMidiClockTimeline(id.c_str(), name.c_str());
  if (timeline > 0) clock->setTimelineTransport(timeline, kind, beat);
}

void MidiControl::onTimelinesChanged() {
  OscEgress* egress = mEgress.load();
  SuperClock* clock = mClock.load();
  if (!egress || !clock) return;
  char buffer[kTimelinesBytes];
  try {
    ::osc::OutboundPacketStream p(buffer, sizeof buffer);
    p << ::osc::BeginMessage("/clock/timelines");
    for (const TimelineInfo& t : clock->timelines())
      p << t.id.c_str() << t.name.c_str() << static_cast<float>(t.tempo) << static_cast<::osc::int32>(t.active)
        << static_cast<::osc::int32>(t.stale) << static_cast<::osc::int32>(t.current);
    p << ::osc::EndMessage;
    (void)egress->sendClock(reinterpret_cast<const uint8_t*>(p.Data()), static_cast<uint32_t>(p.Size()));
  } catch (const ::osc::Exception&) {
    // Names too long for one message: the list is not sent this time.
  }
}

void MidiControl::logPorts(const uint8_t* packet, uint32_t size) {
  if (const std::optional<std::string> line = portsLogLine(packet, size))
    platform::hostLogUnlessQuiet("%s", line->c_str());
}

std::optional<std::string> MidiControl::portsLogLine(const uint8_t* packet, uint32_t size) {
  // Read with the codec's decoder alone: oscpack does not check that a blob
  // lies inside the message, and it reads past the packet on some argument
  // lists the decoder accepts.
  if (!packet || size == 0 || size % 4 != 0 || size > osc::kLargestPacket) return std::nullopt;
  const auto message = osc::osc_decode_message(std::span(packet, size));
  if (!message || message->address != "/midi/ports") return std::nullopt;
  const std::vector<osc::OscArg>& args = message->args;
  size_t next = 0;
  // A count, then up to count names each followed by its flag; a list stops
  // at the first entry that is not a name.
  auto readNameList = [&]() {
    std::string names;
    if (next >= args.size() || args[next].kind() != osc::OscKind::Int32) return names;
    const int32_t count = args[next++].asInt32();
    for (int32_t i = 0; i < count && next < args.size() && args[next].kind() == osc::OscKind::String; ++i) {
      if (i > 0) names += ", ";
      names += args[next++].asText();
      if (next < args.size() && args[next].kind() == osc::OscKind::Int32) ++next;
    }
    return names;
  };
  const std::string in = readNameList();
  const std::string out = readNameList();
  return "[midi] ports: in=[" + in + "] out=[" + out + "]\n";
}

}  // namespace orvane
