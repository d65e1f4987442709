// A World brought up on the calling thread with the real engine heap and the
// real engine log, and reply routes that capture what is sent through them.
// Needs no test framework: the tests (through WorldTest, fixtures/
// world_fixture.h), the rendering harness and the benchmarks use it, and the
// fuzz targets bring their World up with BringUpWorld.
//
//   WorldHarness h;                              // SmallConfig()
//   ReplyRoute route = WorldHarness::Route(7);   // client 7
//   PerformOSCMessage(h.world(), n, bytes, &route);
//   auto replies = h.TakeReplies();              // [{client 7, bytes}]
//   auto log = h.TakeLog();                      // engine log lines since the last call
//   h.RunBlock();                                // one whole block
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/reply_route.h"
#include "server/world.h"

namespace orvane::test {

// One message sent through a capturing route.
struct CapturedReply {
  uint64_t client;    // the route's reply data (its client id)
  std::string bytes;  // the message as sent
};

// One record of the engine's OUT ring that is not a log line.
struct OutRecord {
  uint32_t source;
  uint32_t kind;
  std::string bytes;
};

// The engine state a World needs on this thread: the process-local engine
// area attached, its ring cursors and host sequence tracking reset, and the
// engine runtime marked initialised (so the engine log posts).
void AttachEngineArea();

// World_BringUp of config, handing over every unit family when the config
// names none, as the engine does. None on failure; then *error (when given)
// holds the bring-up error text.
World* BringUpWorld(const WorldConfig& config, const char** error);

class WorldHarness {
 public:
  // Attaches the process-local engine area, marks the engine runtime
  // initialised (so the engine log posts), creates the engine heap (64 MB) and
  // brings a World up from config. world() is none when bring-up failed; then
  // error() holds the bring-up error text.
  explicit WorldHarness(const WorldConfig& config = SmallConfig());
  // Tears the World down, then the heap and the engine runtime state.
  ~WorldHarness();
  WorldHarness(const WorldHarness&) = delete;
  WorldHarness& operator=(const WorldHarness&) = delete;

  // Small numbers that keep bring-up fast: 16 buffers, 8 clients, 64 nodes and
  // definitions, 16 wire buffers, 32 audio buses (2 outputs, 2 inputs), 64
  // control buses, block size 64, 1 MB real-time pool, 48 kHz, 4 generators.
  static WorldConfig SmallConfig();

  World* world() const { return mWorld; }
  const char* error() const { return mError; }

  // A route of an engine client (kind 2, reply data = client) whose reply
  // function appends to the captured replies.
  static ReplyRoute Route(uint32_t client);
  // The replies captured since the last call (in sending order).
  std::vector<CapturedReply> TakeReplies();

  // The engine log lines posted since the last call, in order, each as
  // formatted (a line end stays in the text). Drains the OUT ring; records
  // that are not log lines are kept for TakeOutRecords.
  std::vector<std::string> TakeLog();
  std::vector<OutRecord> TakeOutRecords();

  // One whole block as the engine runs it: World_BeginBlock,
  // World_RunBlock(inputs), World_DrainFifos.
  void RunBlock(uint32_t inputs = 0);

  // Tears the World down now (World_Cleanup); world() is then none.
  void Cleanup();

 private:
  void DrainOutRing();

  World* mWorld = nullptr;
  const char* mError = nullptr;
  std::vector<std::string> mLog;
  std::vector<OutRecord> mOut;
};

}  // namespace orvane::test
