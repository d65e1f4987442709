/*
 * Drives the process-wide engine block by block with no device, on a clock worked out from the
 * number of blocks run. Packets go in with send, runBlocks processes audio and collects samples in
 * mOutput, and drainOut empties the out ring into mOut and mLog, which takeOut and takeLog hand
 * over. The free functions build packets to send and read those that come back. The engine, its
 * route table and its counts are global, so harnesses must live one at a time.
 */
#include "test-tools/runtime_harness.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include <osc/OscOutboundPacketStream.h>
#include <osc/OscReceivedElements.h>

#include "engine/runtime/engine_runtime_metrics.h"
#include "engine/runtime/engine_scheduler.h"
#include "engine/runtime/router.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"
#include "engine/services/ring_log.h"

namespace orvane::test {

EngineOptions RuntimeHarness::SmallOptions() {
  EngineOptions o;
  o.numBuffers = 16;
  o.maxNodes = 1024;
  o.maxGraphDefs = 64;
  o.maxWireBuffers = 16;
  o.numAudioBuses = 32;
  o.numInputs = 2;
  o.numOutputs = 2;
  o.numControlBuses = 64;
  o.blockSize = 64;
  o.realTimeMemoryKB = 4096;
  o.numRGens = 4;
  o.udpPort = 0;
  return o;
}

RuntimeHarness::RuntimeHarness(const EngineOptions& options, double sampleRate) : mRate(sampleRate) {
  engine_set_host_area(nullptr, nullptr);
  engine_configure(options, sampleRate);
  // Warning and late counts, and the scheduler, live as long as the process;
  // each harness starts from zero, with nothing timed left by a test before.
  reset_engine_metrics();
  scheduler_reset();
  register_rt_routes(mRoutes, ControlRoute{});
  engine_set_rt_route_table(&mRoutes);
  // Block times are counted with the size the engine reports, not the one asked for in options.
  if (EngineMetrics* m = engine_metrics()) mBlockSize = static_cast<int32_t>(m->blockSize.load());
}

RuntimeHarness::~RuntimeHarness() {
  // The table is a member, so the engine must let go of it before the harness is gone.
  engine_set_rt_route_table(nullptr);
  engine_shutdown();
}

bool RuntimeHarness::ok() const { return engine_output_buffer() != nullptr; }

bool RuntimeHarness::send(uint32_t client, const std::string& packet) {
  return send(client, packet.data(), static_cast<uint32_t>(packet.size()));
}

bool RuntimeHarness::send(uint32_t client, const void* data, uint32_t length) {
  return write_in_ring(data, length, client);
}

double RuntimeHarness::secondsAtSample(uint64_t sample) const {
  return kStartSeconds + static_cast<double>(sample) / mRate;
}

// The time comes from the block count rather than from adding up, so rounding errors do not pile
// up. At 48000 Hz and 64 samples, block 75 begins at sample 4800, 0.1 s after kStartSeconds.
double RuntimeHarness::nextBlockSeconds() const { return secondsAtSample(mBlocks * static_cast<uint64_t>(mBlockSize)); }

NtpTime RuntimeHarness::ntp(double seconds) {
  NtpTime t;
  if (!NtpTime::fromSeconds(seconds, &t)) t = NtpTime{};
  return t;
}

void RuntimeHarness::runBlocks(uint32_t n, uint32_t freshInputs) {
  for (uint32_t i = 0; i < n; ++i) {
    process_audio(nextBlockSeconds(), 2, freshInputs);
    ++mBlocks;
    if (const float* out = engine_output_buffer()) mOutput.insert(mOutput.end(), out, out + mBlockSize);
  }
}

void RuntimeHarness::runBlocksOnAudioThread(uint32_t n) {
  // The join comes before the return, so the caller and the audio thread do not touch the members
  // at the same time.
  std::thread audio([this, n] { runBlocks(n); });
  audio.join();
}

void RuntimeHarness::drainOut() {
  drain_out_ring(
      [](void* ctx, uint32_t source, uint32_t kind, const uint8_t* payload, uint32_t len, uint32_t) {
        auto* self = static_cast<RuntimeHarness*>(ctx);
        const char* text;
        uint32_t textLength;
        RingLine line;
        const std::string bytes(reinterpret_cast<const char*>(payload), len);
        // The payload is a 4-byte count and then that many 4-byte clients: two clients take 12
        // bytes. The new list replaces the old one.
        if (kind == kOutKindNotifyList) {
          uint32_t count = 0;
          if (len >= 4) std::memcpy(&count, payload, 4);
          self->mNotifyClients.assign(count, 0);
          if (count > 0 && len >= 4 + 4 * uint64_t{count})
            std::memcpy(self->mNotifyClients.data(), payload + 4, 4 * size_t{count});
        } else if (ring_line_of(payload, len, &line, &text, &textLength)) {
          self->mLog.emplace_back(text, textLength);
        } else if (kind == kOutKindNotifyClients) {
          // The message is stored once for each client of the latest list: clients 1 and 3 give
          // two entries with equal bytes. The list has to come through the ring first; with an
          // empty one nothing is stored.
          for (const uint32_t client : self->mNotifyClients) self->mOut.push_back(RuntimeOut{client, kind, bytes});
        } else {
          self->mOut.push_back(RuntimeOut{source, kind, bytes});
        }
      },
      this, 0);
}

std::vector<RuntimeOut> RuntimeHarness::takeOut() {
  drainOut();
  std::vector<RuntimeOut> out;
  // Draining also sorts log lines into mLog, where they wait for takeLog; the swap leaves mOut
  // empty, so the next call gives only newer messages.
  out.swap(mOut);
  return out;
}

std::vector<std::string> RuntimeHarness::takeLog() {
  drainOut();
  std::vector<std::string> out;
  out.swap(mLog);
  return out;
}

std::string OscInts(const char* address, std::initializer_list<int32_t> args) {
  char buffer[1024];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  p << osc::BeginMessage(address);
  for (int32_t a : args) p << static_cast<osc::int32>(a);
  p << osc::EndMessage;
  return std::string(p.Data(), p.Size());
}

SynthDefBuilder AddOneDefinition(const char* name, int32_t bus) {
  SynthDefBuilder def(name);
  def.addControl("level", 1.f);
  def.controlUnit("AudioControl", Rate::Audio);
  def.addUnit("Out", Rate::Audio, {def.constant(static_cast<float>(bus)), def.control(0)}, 0);
  return def;
}

std::string OscDefRecv(const SynthDefBuilder& def) {
  const std::vector<uint8_t> image = def.bytes(2);
  // Address, type tags, blob size and padding need at most 8 + 4 + 4 + 3 = 19 bytes beyond the
  // image, so 64 extra are enough.
  std::vector<char> buffer(image.size() + 64);
  osc::OutboundPacketStream p(buffer.data(), buffer.size());
  p << osc::BeginMessage("/d_recv")
    << osc::Blob(image.data(), static_cast<osc::osc_bundle_element_size_t>(image.size())) << osc::EndMessage;
  return std::string(p.Data(), p.Size());
}

std::string OscSNew(const char* def, int32_t id) {
  char buffer[256];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  p << osc::BeginMessage("/s_new") << def << static_cast<osc::int32>(id) << static_cast<osc::int32>(0)
    << static_cast<osc::int32>(0) << osc::EndMessage;
  return std::string(p.Data(), p.Size());
}

std::string OscBundle(NtpTime time, const std::vector<std::string>& elements) {
  // The explicit 8 keeps the closing NUL, which is part of the bundle's head.
  std::string s("#bundle\0", 8);
  for (int shift = 56; shift >= 0; shift -= 8) s.push_back(static_cast<char>(time.bits >> shift));
  for (const std::string& e : elements) {
    const uint32_t n = static_cast<uint32_t>(e.size());
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(n >> shift));
    s += e;
  }
  return s;
}

// An OSC address ends in NUL, so c_str() stops there; for a bundle the result is "#bundle".
std::string OscAddress(const std::string& packet) { return std::string(packet.c_str()); }

std::vector<int32_t> OscIntArgs(const std::string& packet) {
  std::vector<int32_t> out;
  osc::ReceivedMessage m(osc::ReceivedPacket(packet.data(), packet.size()));
  // Arguments of other types are skipped, so places can shift: 5, "a", 7 gives {5, 7}.
  for (auto a = m.ArgumentsBegin(); a != m.ArgumentsEnd(); ++a)
    if (a->IsInt32()) out.push_back(a->AsInt32());
  return out;
}

std::string OscText(const std::string& packet) {
  osc::ReceivedMessage m(
      osc::ReceivedPacket(packet.data(), static_cast<osc::osc_bundle_element_size_t>(packet.size())));
  std::string text = m.AddressPattern();
  // Floats go through %g, which drops trailing zeros: 0.5 reads "0.5", and 1.0 reads "1", the same
  // as an integer 1. Types not tested here leave no mark in the text.
  for (auto a = m.ArgumentsBegin(); a != m.ArgumentsEnd(); ++a) {
    if (a->IsInt32()) {
      text += " " + std::to_string(a->AsInt32());
    } else if (a->IsFloat()) {
      char number[32];
      std::snprintf(number, sizeof number, " %g", static_cast<double>(a->AsFloat()));
      text += number;
    } else if (a->IsString()) {
      text += std::string(" ") + a->AsString();
    }
  }
  return text;
}

}  // namespace orvane::test
