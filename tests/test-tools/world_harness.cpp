#include "test-tools/world_harness.h"

#include <cstring>

#include "engine/services/engine_heap.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"
#include "ugens/unit_families.h"

namespace orvane::test {

namespace {

std::vector<CapturedReply> gReplies;

void CaptureReply(const ReplyRoute* route, const char* msg, int32_t length) {
  gReplies.push_back(CapturedReply{route ? route->mReplyData : 0,
                                   std::string(msg, msg && length > 0 ? static_cast<size_t>(length) : 0)});
}

constexpr char kDebugAddress[] = "/orvane/debug";
// "/orvane/debug" padded to 16 bytes, then ",s" padded to 4.
constexpr uint32_t kDebugTextOffset = 20;

}  // namespace

WorldConfig WorldHarness::SmallConfig() {
  WorldConfig c;
  c.numBuffers = 16;
  c.maxClients = 8;
  c.maxNodes = 64;
  c.maxGraphDefs = 64;
  c.maxWireBuffers = 16;
  c.numAudioBuses = 32;
  c.numInputs = 2;
  c.numOutputs = 2;
  c.numControlBuses = 64;
  c.blockSize = 64;
  c.realTimeMemoryKB = 1024;
  c.preferredSampleRate = 48000;
  c.numRGens = 4;
  return c;
}

void AttachEngineArea() {
  engine_attach_area(nullptr);
  reset_ring_cursors();
  reset_host_sequence_tracking();
  engine_set_initialised(true);
}

World* BringUpWorld(const WorldConfig& config, const char** error) {
  // The caller builds the World, so it hands over the unit families, as the
  // engine does.
  WorldConfig withFamilies = config;
  if (withFamilies.unitFamilies.empty()) withFamilies.unitFamilies = UnitFamilies();
  return World_BringUp(withFamilies, error);
}

namespace {

constexpr size_t kHarnessHeapBytes = size_t{4} << 20;

}  // namespace

WorldHarness::WorldHarness(const WorldConfig& config) {
  gReplies.clear();
  AttachEngineArea();
  // Far less than the engine's boot size: the heap grows when a test needs
  // more, and every harness touches all of its first area and frees it again,
  // which over thousands of harnesses is most of the tests' time under the
  // address sanitizer.
  orvane_heap_init(kHarnessHeapBytes);
  mWorld = BringUpWorld(config, &mError);
}

WorldHarness::~WorldHarness() {
  Cleanup();
  orvane_heap_destroy();
  engine_detach_area();
  gReplies.clear();
}

void WorldHarness::Cleanup() {
  if (mWorld) World_Cleanup(mWorld, false);
  mWorld = nullptr;
}

ReplyRoute WorldHarness::Route(uint32_t client) { return ReplyRoute_ForClient(CaptureReply, client); }

std::vector<CapturedReply> WorldHarness::TakeReplies() {
  std::vector<CapturedReply> out;
  out.swap(gReplies);
  return out;
}

void WorldHarness::DrainOutRing() {
  drain_out_ring(
      [](void* context, uint32_t source, uint32_t kind, const uint8_t* payload, uint32_t len, uint32_t /*seq*/) {
        auto* self = static_cast<WorldHarness*>(context);
        const char* p = reinterpret_cast<const char*>(payload);
        if (len >= kDebugTextOffset && std::strncmp(p, kDebugAddress, sizeof kDebugAddress) == 0) {
          const size_t n = strnlen(p + kDebugTextOffset, len - kDebugTextOffset);
          self->mLog.emplace_back(p + kDebugTextOffset, n);
        } else {
          self->mOut.push_back(OutRecord{source, kind, std::string(p, len)});
        }
      },
      this, 0);
}

std::vector<std::string> WorldHarness::TakeLog() {
  DrainOutRing();
  std::vector<std::string> out;
  out.swap(mLog);
  return out;
}

std::vector<OutRecord> WorldHarness::TakeOutRecords() {
  DrainOutRing();
  std::vector<OutRecord> out;
  out.swap(mOut);
  return out;
}

void WorldHarness::RunBlock(uint32_t inputs) {
  World_BeginBlock(mWorld);
  World_RunBlock(mWorld, inputs);
  World_DrainFifos(mWorld);
}

}  // namespace orvane::test
