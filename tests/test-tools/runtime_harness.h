// A real engine runtime on the process-local engine area: configured and
// brought up with a World, the real-time routes registered, fed through the
// IN ring and read back through the OUT ring, as a client and the gateway
// would. Usable without the test framework (the benchmarks use it).
//
//   RuntimeHarness h;                       // 48 kHz, block 64, 2 out, 2 in
//   h.send(7, statusMessage);               // IN ring, client 7
//   h.runBlocks(1);                         // process_audio on this thread
//   for (auto& r : h.takeOut()) ...         // OUT records, log lines apart
//
// takeOut hands the records out as the gateway does: a notification for the
// notify clients once for each client on the notify list the ring gave last
// (source: that client), the list records themselves not at all.
//
// Block k starts at NTP seconds start() + k x block / rate (a present-day
// time, whose top bit is set). The first output channel of every block is
// kept for output().
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/ntp_time.h"
#include "engine/runtime/prefix_route_table.h"
#include "test-tools/synthdef_writer.h"

namespace orvane::test {

struct RuntimeOut {
  uint32_t source;
  uint32_t kind;
  std::string bytes;
};

class RuntimeHarness {
 public:
  // 2023-11-14 in NTP seconds: the top bit of the 32.32 time is set.
  static constexpr double kStartSeconds = 3'908'900'000.0;

  // Small numbers that keep bring-up fast.
  static EngineOptions SmallOptions();

  explicit RuntimeHarness(const EngineOptions& options = SmallOptions(), double sampleRate = 48000.0);
  ~RuntimeHarness();
  RuntimeHarness(const RuntimeHarness&) = delete;
  RuntimeHarness& operator=(const RuntimeHarness&) = delete;

  // The World came up.
  bool ok() const;
  int32_t blockSize() const { return mBlockSize; }
  double sampleRate() const { return mRate; }

  PrefixRouteTable& routes() { return mRoutes; }

  // Writes one packet into the IN ring for the client; false when refused.
  bool send(uint32_t client, const std::string& packet);
  bool send(uint32_t client, const void* data, uint32_t length);

  // NTP seconds at the start of the next block, and at any sample from the
  // start.
  double nextBlockSeconds() const;
  double secondsAtSample(uint64_t sample) const;
  static NtpTime ntp(double seconds);
  uint64_t blocksRun() const { return mBlocks; }

  // Runs n blocks on the calling thread.
  void runBlocks(uint32_t n, uint32_t freshInputs = 0);
  // Runs n blocks on a thread of their own (the audio thread), joined before
  // returning.
  void runBlocksOnAudioThread(uint32_t n);

  // OUT records since the last call that are not log lines, in ring order,
  // notifications once per notify client.
  std::vector<RuntimeOut> takeOut();
  // The notify list as the ring gave it last.
  const std::vector<uint32_t>& notifyClients() const { return mNotifyClients; }
  // Engine log lines since the last call.
  std::vector<std::string> takeLog();

  // Every sample of the first output channel since construction.
  const std::vector<float>& output() const { return mOutput; }

 private:
  void drainOut();

  PrefixRouteTable mRoutes;
  double mRate;
  int32_t mBlockSize = 0;
  uint64_t mBlocks = 0;
  std::vector<float> mOutput;
  std::vector<RuntimeOut> mOut;
  std::vector<std::string> mLog;
  std::vector<uint32_t> mNotifyClients;
};

// "/<address>" with int32 arguments, encoded with oscpack.
std::string OscInts(const char* address, std::initializer_list<int32_t> args);
// A synth that adds 1 to audio bus `bus` in every sample ("Out" of an
// audio-rate control whose default is 1).
SynthDefBuilder AddOneDefinition(const char* name, int32_t bus);
// "/d_recv" with the image of one definition (version 2).
std::string OscDefRecv(const SynthDefBuilder& def);
// "/s_new" <def> <id> 0 0: a synth at the head of group 0.
std::string OscSNew(const char* def, int32_t id);
// A bundle with a 32.32 time tag holding the given elements.
std::string OscBundle(NtpTime time, const std::vector<std::string>& elements);
// The address of a packet (up to its first zero).
std::string OscAddress(const std::string& packet);
// The int32 arguments of a message; the others are skipped.
std::vector<int32_t> OscIntArgs(const std::string& packet);
// A message as text: its address and its int, float and string arguments,
// each after a space ("/fail /b_alloc failed 3").
std::string OscText(const std::string& packet);

}  // namespace orvane::test
