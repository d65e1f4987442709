// The control ring and the control dispatch: the ring's wrap and refusal at
// its edges, and through a booted engine every control prefix reaching its
// component on the gateway thread with the client id in DrainCallCtx, while
// other addresses stay with the World.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/host/control/control_dispatch.h"
#include "engine/host/control/control_ring.h"
#include "engine/host/control/engine_control.h"
#include "engine/host/midi_component.h"
#include "engine/services/ring.h"
#include "fixtures/engine_fixture.h"

namespace orvane {
namespace {

using test::Osc;

uint32_t Word(const ControlRing& ring, uint32_t at) {
  uint32_t v;
  std::memcpy(&v, ring.data + at, 4);
  return v;
}

struct Record {
  uint32_t source;
  std::string payload;
};

std::vector<Record> Drain(ControlRing& ring) {
  std::vector<Record> out;
  drain_ring(
      ring.data, kControlRingBytes, &ring.head, &ring.tail, nullptr, {}, 0,
      [&](uint32_t source, const uint8_t* p, uint32_t n, uint32_t) {
        out.push_back({source, std::string(reinterpret_cast<const char*>(p), n)});
      },
      nullptr);
  return out;
}

TEST(ControlRingEdges, WrapsAtTheEndAndRefusesWhatDoesNotFit) {
  struct Row {
    const char* name;
    uint32_t head, tail, payload;
    bool written;
    uint32_t at;  // where the record starts
  };
  const Row rows[] = {
      // 16 + 16 = 32 bytes do not fit in the 8 before the end: a wrap marker,
      // 4 zero bytes, and the record at 0.
      {"16-byte message at 65,528 of an empty ring", 65528, 65528, 16, true, 0},
      {"20-byte message with 65,500 bytes in use", 65500, 0, 20, false, 0},
      {"20-byte message with 65,496 bytes in use", 65496, 0, 20, true, 65496},
      {"wrap needed but the reader is at 0", 65528, 0, 16, false, 0},
      {"wrap needed, reader at 32: 31 free bytes at the start", 65528, 32, 16, false, 0},
      {"wrap needed, reader at 33: 32 free bytes at the start", 65528, 33, 16, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto ring = std::make_unique<ControlRing>();
    std::memset(ring->data, 0xAB, kControlRingBytes);
    ring->head = row.head;
    ring->tail = row.tail;
    std::string payload(row.payload, 'x');
    payload[0] = '/';
    const bool written = ring->write(77, reinterpret_cast<const uint8_t*>(payload.data()), row.payload);
    EXPECT_EQ(written, row.written);
    // The sequence counter advances only for a stored record.
    EXPECT_EQ(ring->sequence.load(), row.written ? 1u : 0u);
    if (!row.written) {
      EXPECT_EQ(ring->head.load(), row.head);
      continue;
    }
    const uint32_t record = (16 + row.payload + 3) & ~3u;
    EXPECT_EQ(ring->head.load(), (row.at + record) % kControlRingBytes);
    EXPECT_EQ(Word(*ring, row.at), kRingRecordMagic);
    EXPECT_EQ(Word(*ring, row.at + 4), 16 + row.payload);
    EXPECT_EQ(Word(*ring, row.at + 12), 77u);
    if (row.at == 0 && row.head != 0) {
      EXPECT_EQ(Word(*ring, row.head), kRingWrapMarker);
      for (uint32_t i = row.head + 4; i < kControlRingBytes; ++i) ASSERT_EQ(ring->data[i], 0) << i;
    }
    // The reader finds the record, wrap marker and all, when it starts where
    // the writer found it.
    ring->tail = row.head;
    const std::vector<Record> got = Drain(*ring);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].source, 77u);
    EXPECT_EQ(got[0].payload, payload);
  }
}

// Whether the audio thread hands a message on now or keeps it for a later
// block: room now, or no waiting would make any (a message larger than the
// ring). An empty ring whose cursors its reader has not yet set back to 0
// makes room within the reader's pass, so a message that does not fit
// where they stand waits. A message lost all the same is counted.
TEST(ControlRingEdges, RoomIsWhatAWriteWouldFindOrWhatWaitingCannotMake) {
  struct Row {
    const char* name;
    uint32_t head, tail, payload;
    bool room, written;
  };
  const Row rows[] = {
      {"20 bytes with 65,496 in use", 65496, 0, 20, true, true},
      {"20 bytes with 65,500 in use: waits", 65500, 0, 20, false, false},
      {"wrap needed, reader at 32: waits", 65528, 32, 16, false, false},
      {"40,000 bytes in an empty ring not yet set back to 0: waits", 40000, 40000, 40000, false, false},
      {"larger than the ring: lost", 0, 0, 70000, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto ring = std::make_unique<ControlRing>();
    ring->head = row.head;
    ring->tail = row.tail;
    EXPECT_EQ(ring->roomFor(row.payload), row.room);
    std::string payload(row.payload, 'x');
    payload[0] = '/';
    const uint64_t lostBefore = control_ring_lost();
    EXPECT_EQ(ring->write(77, reinterpret_cast<const uint8_t*>(payload.data()), row.payload), row.written);
    EXPECT_EQ(control_ring_lost() - lostBefore, row.written ? 0u : 1u);
  }
}

// Messages of more than half the ring, each written once the one before was
// read, wherever the cursors stood: the reader leaves an empty ring at 0, so
// each finds room. A record of 65,532 bytes is the most the ring holds; one
// of 4 bytes more is lost whatever the ring holds, and said.
TEST(ControlRingEdges, AnEmptyRingTakesAnyMessageItCanHoldWhereverItsCursorsStood) {
  auto ring = std::make_unique<ControlRing>();
  const uint32_t largest = kControlRingBytes - 4 - kRingHeaderBytes;
  std::vector<Record> got;
  const RingRecordHandler take = [&](uint32_t source, const uint8_t* p, uint32_t n, uint32_t) {
    got.push_back({source, std::string(reinterpret_cast<const char*>(p), n)});
  };
  uint32_t written = 0;
  for (const uint32_t start : {100u, 30000u, 40000u, 65528u}) {
    for (const uint32_t length : {36000u, 50000u, 65000u, largest}) {
      SCOPED_TRACE("cursors at " + std::to_string(start) + ", " + std::to_string(length) + " bytes");
      // A small record moves both cursors to `start` the way traffic does.
      ring->head = start - 32;
      ring->tail = start - 32;
      const std::string small(16, 's');
      ASSERT_TRUE(ring->write(1, reinterpret_cast<const uint8_t*>(small.data()), 16));
      ASSERT_EQ(ring->read(take), 1u);
      EXPECT_EQ(ring->head.load(), 0u) << "the reader leaves an empty ring at 0";
      EXPECT_EQ(ring->tail.load(), 0u);
      std::string payload(length, static_cast<char>('a' + written % 26));
      payload[0] = '/';
      EXPECT_TRUE(ring->roomFor(length));
      ASSERT_TRUE(ring->write(77, reinterpret_cast<const uint8_t*>(payload.data()), length));
      got.clear();
      ASSERT_EQ(ring->read(take), 1u);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].source, 77u);
      EXPECT_EQ(got[0].payload, payload);
      ++written;
    }
  }
  EXPECT_EQ(ring->sequence.load(), 2 * written);

  const std::string tooLarge(largest + 1, '/');
  const uint64_t lostBefore = control_ring_lost();
  EXPECT_TRUE(ring->roomFor(largest + 1)) << "no waiting makes room for it";
  EXPECT_FALSE(ring->write(77, reinterpret_cast<const uint8_t*>(tooLarge.data()), largest + 1));
  EXPECT_EQ(control_ring_lost() - lostBefore, 1u);
}

// A writer that asks for room before it writes (as the audio thread does)
// and a reader in another thread: every message, up to the largest the
// ring holds, arrives whole and in order, and none is lost.
TEST(ControlRingEdges, AWriterThatAsksFirstLosesNothingWhileTheReaderSetsTheRingBack) {
  auto ring = std::make_unique<ControlRing>();
  constexpr uint32_t kMessages = 3000;
  const uint32_t sizes[] = {20, 36000, 700, 50000, 65000, kControlRingBytes - 4 - kRingHeaderBytes, 4000};
  const auto lengthOf = [&](uint32_t i) { return sizes[i % std::size(sizes)]; };
  const uint64_t lostBefore = control_ring_lost();
  std::atomic<bool> refused{false}, stop{false};
  std::thread writer([&] {
    std::string payload;
    for (uint32_t i = 0; i < kMessages && !stop.load(); ++i) {
      payload.assign(lengthOf(i), static_cast<char>('a' + i % 26));
      payload[0] = '/';
      while (!ring->roomFor(lengthOf(i)) && !stop.load()) std::this_thread::yield();
      if (!stop.load() && !ring->write(i, reinterpret_cast<const uint8_t*>(payload.data()), lengthOf(i)))
        refused.store(true);
    }
  });
  uint32_t next = 0;
  bool whole = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (next < kMessages && !refused.load() && whole && std::chrono::steady_clock::now() < deadline) {
    if (ring->read([&](uint32_t source, const uint8_t* p, uint32_t n, uint32_t) {
          whole = whole && source == next && n == lengthOf(next) && p[0] == '/' &&
                  p[n - 1] == static_cast<uint8_t>('a' + next % 26);
          ++next;
        }) == 0)
      std::this_thread::yield();
  }
  stop.store(true);  // ends the writer when the reader gave up
  writer.join();
  EXPECT_FALSE(refused.load()) << "a write refused after the room was found";
  EXPECT_TRUE(whole) << "message " << next;
  EXPECT_EQ(next, kMessages);
  EXPECT_EQ(control_ring_lost() - lostBefore, 0u);
}

TEST(ControlRingEdges, DispatchNotesTheAddressWhileHandling) {
  struct Seen : ControlComponent {
    ControlDispatch* dispatch = nullptr;
    std::vector<std::string> during;
    bool handleOsc(const DrainCallCtx&, const uint8_t*, uint32_t) override {
      during.emplace_back(dispatch->currentAddress());
      return false;  // the answer does not matter
    }
  } seen;
  ControlDispatch dispatch;
  seen.dispatch = &dispatch;
  dispatch.registerRoutes(ControlComponents{&seen, &seen, &seen, &seen, &seen}, nullptr);
  EXPECT_EQ(dispatch.table().count(), 4u);

  const std::string longAddress = "/midi/" + std::string(70, 'a');
  const std::string rows[] = {Osc("/clock/tempo"), Osc(longAddress.c_str()), std::string("/ab", 3),
                              std::string("x/orvane/", 9)};
  for (const std::string& m : rows)
    dispatch.dispatchNrtMessage(1, reinterpret_cast<const uint8_t*>(m.data()), static_cast<uint32_t>(m.size()));
  // Under 4 bytes and a wrong first byte reach nobody.
  EXPECT_EQ(seen.during, (std::vector<std::string>{"/clock/tempo", longAddress.substr(0, 63)}));
  EXPECT_STREQ(dispatch.currentAddress(), "");
}

// What the audio thread weighs for a control message before it lets it in:
// the bound of the row that will answer it, in the component the dispatch
// hands it to, or of the refusal the door may answer in its place; the most
// one notify record holds where no row bounds it; nothing where no
// component takes it.
TEST(ControlRingEdges, TheDispatchWeighsAControlMessageByTheRowThatAnswersIt) {
  EngineControl engine;
  MidiComponent midi;
  ControlDispatch dispatch;
  dispatch.registerRoutes(
      ControlComponents{.clock = &engine.clockComponent(), .orvane = &engine.orvaneComponent(), .midi = &midi},
      nullptr);
  auto bound = [&dispatch](const std::string& m) {
    return ControlDispatch::answerBytes(&dispatch, reinterpret_cast<const uint8_t*>(m.data()),
                                        static_cast<uint32_t>(m.size()));
  };
  EXPECT_EQ(bound(Osc("/midi/notify/unsubscribe")), 0u) << "answers nothing and reads nothing to refuse";
  EXPECT_EQ(bound(Osc("/midi/out/note_on", {"port", 1, 60, 100})), kControlRefusalBytes)
      << "answers nothing, but the door may refuse it";
  uint32_t recordStop = 0;
  for (const ControlCommandFacts& row : EngineControl::orvaneCommands())
    if (row.address == "/orvane/record/stop") recordStop = row.answerBytes;
  EXPECT_GT(recordStop, kControlRefusalBytes);
  EXPECT_EQ(bound(Osc("/orvane/record/stop")), recordStop) << "its reply buffer";
  EXPECT_EQ(bound(Osc("/clock/audio/sink/add", {"s", 0, 1})), kControlRefusalBytes)
      << "the engine's own clock row (64), or its refusal";
  EXPECT_EQ(bound(Osc("/clock/tempo/get")), kControlRefusalBytes) << "the clock's row, or its \"/clock/unsupported\"";
  EXPECT_EQ(bound(Osc("/clock/link/tempo/get")), bound(Osc("/clock/tempo/get"))) << "a source before the verb";
  EXPECT_EQ(bound(Osc("/midi/ports/list")), kNotifyPayloadMax) << "a reply that grows with what it lists";
  EXPECT_EQ(bound(Osc("/orvane/no/such")), kControlRefusalBytes) << "no row: \"no such command\"";
  EXPECT_EQ(bound(Osc("/gamepad/state/get")), 0u) << "no gamepad component: nobody answers";
}

// Records every message a component receives.
class RecordingComponent : public ControlComponent {
 public:
  struct Call {
    uint32_t source;
    uint64_t time, blockStart;
    std::string address;
    std::thread::id thread;
  };
  explicit RecordingComponent(std::string name) : mName(std::move(name)) {}
  bool handleOsc(const DrainCallCtx& call, const uint8_t* message, uint32_t length) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(
        {call.sourceId, call.time.bits, call.blockStart.bits,
         std::string(reinterpret_cast<const char*>(message), strnlen(reinterpret_cast<const char*>(message), length)),
         std::this_thread::get_id()});
    return true;
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
  }
  const std::string& name() const { return mName; }

 private:
  std::string mName;
  std::mutex mMutex;
  std::vector<Call> mCalls;
};

class ControlDispatchTest : public test::EngineTest {};

TEST_F(ControlDispatchTest, EveryControlPrefixReachesItsComponentWithTheClientId) {
  RecordingComponent clock("clock"), orvane("orvane"), midi("midi"), gamepad("gamepad"), osc("osc");
  engine.setControlComponents({&clock, &orvane, &midi, &gamepad, &osc});
  boot();

  struct Row {
    const char* address;
    uint32_t client;
    RecordingComponent* component;  // none: stays with the World
  };
  const Row rows[] = {
      {"/orvane/status", 11, &orvane}, {"/clock/tempo/get", 12, &clock}, {"/clock/", 13, &clock},
      {"/midi/ports", 14, &midi},      {"/gamepad/list", 15, &gamepad},  {"/osc/cue/enable", 16, &osc},
      {"/orvane/x/y/z", 17, &orvane},  {"/orvane", 18, nullptr},         {"/orvanex", 19, nullptr},
      {"/clockwork", 20, nullptr},     {"/midi", 21, nullptr},
  };
  for (const Row& r : rows) send(r.client, Osc(r.address));
  renderBlock();
  size_t routed = 0;
  for (const Row& r : rows) routed += r.component ? 1 : 0;
  auto dispatched = [&] {
    size_t n = 0;
    for (RecordingComponent* c : {&clock, &orvane, &midi, &gamepad, &osc}) n += c->calls().size();
    return n;
  };
  // A bound against hanging, not a speed goal.
  for (int i = 0; i < 5000 && dispatched() < routed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The World answers in order after the messages it kept: each address no
  // route takes is answered "/fail", as a mistyped core command is.
  send(23, Osc("/sync", {int32_t{5}}));
  renderBlock();
  ASSERT_TRUE(out.waitForCount(5));

  std::map<std::string, std::vector<std::pair<std::string, uint32_t>>> expected, got;
  for (const Row& r : rows)
    if (r.component) expected[r.component->name()].push_back({r.address, r.client});
  for (RecordingComponent* c : {&clock, &orvane, &midi, &gamepad, &osc}) {
    for (const RecordingComponent::Call& call : c->calls()) {
      got[c->name()].push_back({call.address, call.source});
      EXPECT_EQ(call.time, 0u) << call.address;
      EXPECT_EQ(call.blockStart, 0u) << call.address;
      EXPECT_NE(call.thread, std::this_thread::get_id()) << "handled on the gateway thread";
    }
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(out.texts(),
            (std::vector<std::string>{"/fail /orvane no such command", "/fail /orvanex no such command",
                                      "/fail /clockwork no such command", "/fail /midi no such command", "/synced 5"}));
  engine.shutdown();  // before the components go
}

// "/sync"s in bundles and "/schedule"d "/orvane/devices/current"s between
// them, all timed alike, so that one block performs them: the World answers
// each "/sync" through the OUT ring and the control side the query through
// the notify ring, and the client hears the answers in the order it sent
// the commands. (With the OUT records written before a control record not
// handed on first, the query's answer overtook a "/synced"; with the place
// of the record after it read for a control record, it fell behind one.)
TEST_F(ControlDispatchTest, AControlAnswerKeepsItsPlaceAmongTheWorldsAnswersFallingDueTogether) {
  boot();
  const auto timeTag = [](double seconds) {
    return (static_cast<uint64_t>(seconds) << 32) |
           static_cast<uint64_t>((seconds - static_cast<double>(static_cast<uint64_t>(seconds))) * 4294967296.0);
  };
  const auto syncIn = [](uint64_t at, int32_t id) {
    char buffer[256];
    osc::OutboundPacketStream p(buffer, sizeof buffer);
    p << osc::BeginBundle(osc::TimeTag(at)) << osc::BeginMessage("/sync") << static_cast<osc::int32>(id)
      << osc::EndMessage << osc::EndBundle;
    return std::string(p.Data(), p.Size());
  };
  const auto scheduled = [](uint64_t at, const std::string& packet) {
    char buffer[512];
    osc::OutboundPacketStream p(buffer, sizeof buffer);
    p << osc::BeginMessage("/schedule") << static_cast<osc::int64>(at)
      << osc::Blob(packet.data(), static_cast<osc::osc_bundle_element_size_t>(packet.size())) << osc::EndMessage;
    return std::string(p.Data(), p.Size());
  };
  struct Row {
    const char* what;
    int queries;  // each between two "/sync"s
  };
  int32_t id = 0;
  for (const Row row : {Row{"one query", 1}, Row{"queries in a row", 3}}) {
    SCOPED_TRACE(row.what);
    out.take();
    // Within the block after next.
    const uint64_t at = timeTag(kStartSeconds + (static_cast<double>(mBlocks) + 2.5) * 64.0 / 48000.0);
    std::vector<std::string> expected;
    send(7, syncIn(at, ++id));
    expected.push_back("/synced " + std::to_string(id));
    for (int q = 0; q < row.queries; ++q) {
      send(7, scheduled(at, Osc("/orvane/devices/current")));
      expected.emplace_back("/orvane/devices/current.reply");
      send(7, syncIn(at, ++id));
      expected.push_back("/synced " + std::to_string(id));
    }
    for (int b = 0; b < 4; ++b) renderBlock();
    ASSERT_TRUE(out.waitForCount(expected.size()));
    std::vector<std::string> heard;
    for (const test::Delivered& d : out.items()) heard.push_back(d.address == "/synced" ? d.text() : d.address);
    EXPECT_EQ(heard, expected);
  }
  engine.shutdown();
}

}  // namespace
}  // namespace orvane
