// The server as its clients meet it: the real program on a UDP port the test
// picked, driven by external OSC clients over loopback, stopped with signals.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/available_memory.h"
#include "fixtures/running_server_test.h"
#include "fixtures/start_probe.h"
#include "fixtures/temp_folder.h"
#include "fixtures/transport_client.h"
#include "test-tools/loopback_port.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"
#include "test-tools/synthdef_writer.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

Bytes defRecv(const SynthDefBuilder& def) {
  const std::vector<uint8_t> image = def.bytes(2);
  return message("/d_recv", {OscArg::blob(image)});
}

Bytes sNew(const std::string& def, int32_t id, int32_t addAction, int32_t target,
           const std::vector<OscArg>& controls = {}) {
  std::vector<OscArg> args{OscArg::string(def), OscArg::int32(id), OscArg::int32(addAction), OscArg::int32(target)};
  args.insert(args.end(), controls.begin(), controls.end());
  return message("/s_new", args);
}

// A server for one test; the test fails at once when none comes up.
class ServerTest : public RunningServerTest {
 protected:
  void SetUp() override { startServer({"-z", "128"}); }
};

// ---------------------------------------------------------------------------

TEST_F(ServerTest, AnExternalClientGetsItsRepliesOnItsOwnPort) {
  OscClient client(server->port());
  ASSERT_TRUE(client.ok());

  client.send(message("/status"));
  const auto status = client.waitFor("/status.reply");
  ASSERT_TRUE(status) << server->process().stderrText();
  ASSERT_EQ(status->args.size(), 9u);
  EXPECT_EQ(status->args[2].asInt32(), 0) << "no synths yet";
  EXPECT_EQ(status->args[7].asFloat64(), 48000.0) << "nominal sample rate";

  client.send(message("/notify", {OscArg::int32(1)}));
  const auto notify = client.waitFor("/done");
  ASSERT_TRUE(notify);
  ASSERT_FALSE(notify->args.empty());
  EXPECT_EQ(notify->args[0].asText(), "/notify");

  SynthDefBuilder def("tone");
  def.addControl("freq", 440.f);
  def.controlUnit();
  const int osc = def.addUnit("SinOsc", Rate::Audio, {def.control(0), def.constant(0.f)}, 1);
  def.addUnit("Out", Rate::Audio, {def.constant(0.f), SynthDefBuilder::output(osc)}, 0);
  client.send(defRecv(def));
  const auto loaded = client.waitFor("/done");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->args.at(0).asText(), "/d_recv");

  client.send(sNew("tone", 1000, 0, 0));
  const auto go = client.waitFor("/n_go");
  ASSERT_TRUE(go) << "a notify client hears of the new synth";
  EXPECT_EQ(go->args.at(0).asInt32(), 1000);
  EXPECT_EQ(go->args.at(1).asInt32(), 0) << "in the root group";

  client.send(message("/status"));
  const auto after = client.waitFor("/status.reply");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->args[2].asInt32(), 1);
  EXPECT_EQ(client.undecodable(), 0u);
}

// An empty datagram carries no command: the server takes nothing of it and
// goes on answering, and its log never counts it as a packet the full
// intake dropped.
TEST_F(ServerTest, AnEmptyDatagramIsNoCommandPacketTheIntakeDropped) {
  OscClient client(server->port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send(Bytes{}));
  ASSERT_TRUE(client.sync(1)) << server->process().stderrText();
  stopCleanly(*server);
  EXPECT_EQ(server->process().stderrText().find("inbound ring full"), std::string::npos)
      << server->process().stderrText();
}

// A definition whose demand units nest 100,000 deep: a pull goes down the
// chain as nested calls on the audio thread, and the server died of a stack
// overflow as soon as a synth of it started. It is refused when it loads,
// with its line, and the server plays on.
TEST_F(ServerTest, ADemandChainTooDeepForTheAudioThreadIsRefusedAndTheServerAnswersOn) {
  SynthDefBuilder deep("deep");
  int below = deep.addUnit("Dseq", Rate::Demand, {deep.constant(1.f), deep.constant(2.f)}, 1);
  for (int k = 1; k < 100000; ++k)
    below = deep.addUnit("Dseq", Rate::Demand, {deep.constant(1.f), SynthDefBuilder::output(below)}, 1);
  const int duty =
      deep.addUnit("Duty", Rate::Audio,
                   {deep.constant(0.001f), deep.constant(0.f), deep.constant(0.f), SynthDefBuilder::output(below)}, 1);
  deep.addUnit("Out", Rate::Audio, {deep.constant(0.f), SynthDefBuilder::output(duty)}, 0);
  TempFolder folder("deep");
  const std::string file = folder.file("deep.hxsyndef");
  {
    const std::vector<uint8_t> image = deep.bytes(2);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  OscClient client(server->port());
  ASSERT_TRUE(client.ok());
  client.send(message("/d_load", {OscArg::string(file)}));
  // Reading a definition of 100,000 units takes its time on a slow machine.
  auto failed = client.waitFor("/fail", kStartLimit);
  ASSERT_TRUE(failed.has_value()) << server->process().stderrText();
  EXPECT_EQ(failed->args.at(0).asText(), "/d_load");
  EXPECT_TRUE(
      server->process().waitForStderr("deep: unit 512 (Dseq) nests demand units more than 512 deep", kReplyLimit))
      << server->process().stderrText();
  client.send(sNew("deep", 1000, 0, 0));
  client.send(message("/status"));
  EXPECT_TRUE(client.waitFor("/status.reply").has_value()) << server->process().stderrText();
  EXPECT_TRUE(server->process().running());
}

TEST_F(ServerTest, TwoClientsAtOnceEachGetOnlyTheirOwnReplies) {
  OscClient a(server->port()), b(server->port());
  constexpr int kEach = 200;
  auto run = [port = server->port()](OscClient& c, int32_t base) {
    for (int i = 0; i < kEach; ++i) {
      c.send(message("/sync", {OscArg::int32(base + i)}));
      if (i % 25 == 24) (void)waitUntilUdpPortDrained(port);  // within the server's socket buffer
    }
  };
  std::thread ta(run, std::ref(a), 100000), tb(run, std::ref(b), 200000);
  ta.join();
  tb.join();
  for (auto [client, base] : {std::pair<OscClient*, int32_t>{&a, 100000}, {&b, 200000}}) {
    ASSERT_TRUE(client->waitUntil([](const auto& m) { return m.size() >= kEach; }));
    std::this_thread::sleep_for(100ms);  // a stray reply for the other client would be here by now
    const std::vector<DecodedOscMessage> got = client->received();
    ASSERT_EQ(got.size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      ASSERT_EQ(got[i].address, "/synced");
      ASSERT_EQ(got[i].args.at(0).asInt32(), base + i) << "in the order sent, and only this client's";
    }
  }
}

// A timed bundle starts its synth at the sample its time tag names, not at
// the block that holds it. Two probe synths, timed 37 samples apart, write a
// sine of one period per block (375 Hz at 48 kHz, block 128) and its cosine
// through OffsetOut, which starts them at their sample within the block. A
// reader synth at the tail copies the buses' first sample of each block to
// control buses: there the phase of each probe, and so the sample it started
// at within its block, can be read back with "c_getn" in any later block.
//
// Within one block the gap is exact. Across a block boundary the block clock
// may have stepped towards the wall clock in between, by a part of how far
// it is off, which a loaded machine makes large enough to move a start by
// several samples; a pair that falls across a boundary is therefore freed
// and sent again (each pair has that chance, about 37 in 128).
TEST_F(ServerTest, ATimedBundleStartsItsSynthAtItsSample) {
  OscClient client(server->port());

  const SynthDefBuilder probe = startProbeDef();
  const SynthDefBuilder reader = startReaderDef();

  client.send(defRecv(probe));
  client.send(defRecv(reader));
  client.send(sNew("reader", 2000, 1, 0));  // at the tail: after every probe
  ASSERT_TRUE(client.sync(1));

  auto read = [&] {
    client.send(message("/c_getn", {OscArg::int32(0), OscArg::int32(4)}));
    const auto values = client.waitFor("/c_setn");
    std::vector<float> v;
    if (values && values->args.size() == 6)
      for (int i = 2; i < 6; ++i) v.push_back(values->args[i].asFloat32());
    return v;
  };

  constexpr uint64_t kGap = 37;
  const uint64_t gapTicks = (kGap << 32) / 48000;
  bool oneBlock = false;
  for (int32_t pair = 0; pair < 12 && !oneBlock; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    const int32_t id = 2001 + 2 * pair;
    if (pair > 0) {
      client.send(message("/n_free", {OscArg::int32(id - 2), OscArg::int32(id - 1)}));
      ASSERT_TRUE(client.sync(100 + pair));
      // The reader's copy goes to zeros with the first block after the free.
      const auto until = std::chrono::steady_clock::now() + 5s;
      std::vector<float> quiet = read();
      while (quiet != std::vector<float>(4, 0.f) && std::chrono::steady_clock::now() < until) quiet = read();
      ASSERT_EQ(quiet, std::vector<float>(4, 0.f)) << "the freed pair no longer writes";
    }
    const auto sentAt = std::chrono::steady_clock::now();
    // Far enough ahead that a loaded machine still has both bundles in before
    // their time: one that comes late starts at its block's first sample.
    const uint64_t at = ntpIn(400ms);
    client.send(bundle(at, {sNew("probe", id, 0, 0, {OscArg::string("bus"), OscArg::float32(kProbeFirstBus)})}));
    client.send(bundle(at + gapTicks,
                       {sNew("probe", id + 1, 0, 0, {OscArg::string("bus"), OscArg::float32(kProbeSecondBus)})}));

    const std::vector<float> early = read();
    ASSERT_EQ(early.size(), 4u);
    if (std::chrono::steady_clock::now() - sentAt < 360ms) {
      EXPECT_EQ(early, std::vector<float>(4, 0.f)) << "nothing has started 40 ms and more before its time";
    }

    std::this_thread::sleep_until(sentAt + 700ms);
    const std::vector<float> late = read();
    ASSERT_EQ(late.size(), 4u);
    const double first = probeStartSample(late[0], late[1]);
    const double second = probeStartSample(late[2], late[3]);
    EXPECT_NEAR(std::hypot(late[0], late[1]), 1.0, 1e-3) << "the first probe runs";
    EXPECT_NEAR(std::hypot(late[2], late[3]), 1.0, 1e-3) << "the second probe runs";
    EXPECT_NEAR(first, std::round(first), 0.05) << "a whole sample";
    EXPECT_NEAR(second, std::round(second), 0.05) << "a whole sample";
    oneBlock = std::round(first) + static_cast<double>(kGap) < 128.0;
    if (oneBlock) {
      EXPECT_NEAR(second - first, static_cast<double>(kGap), 0.05) << "first at " << first << ", second at " << second;
    }
  }
  EXPECT_TRUE(oneBlock) << "no pair fell within one block";
}

// ---------------------------------------------------------------------------
// The sender table.

// The tests below hold more sockets than the usual limit of 1,024 open files.
void allowThousandsOfSockets() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096 && files.rlim_max >= 4096) {
    files.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

// The sender table has 1024 slots; the slot looked up longest ago is reused.
// A scheduled "/sync" answers its sender's id when it falls due: while the
// sender still holds its slot the answer arrives; once 1,100 newer senders
// have come through, the id names no one and the answer is dropped (never
// sent to the slot's new owner), and the sender's next datagram gets a new id.
TEST_F(ServerTest, SendersBeyondTheTableTakeTheLeastRecentlyUsedSlots) {
  allowThousandsOfSockets();
  // The senders must all pass before the answer falls due. A machine too
  // loaded for that within the lead gets a fresh server and twice the lead.
  bool tooSlow = false;
  auto scenario = [&](std::chrono::milliseconds lead) {
    OscClient a(server->port());
    std::vector<std::unique_ptr<platform::UdpSocket>> others;
    uint16_t replyPort = 0;  // the server's replies leave from this port
    auto passThrough = [&](size_t count, int32_t base) {
      const size_t first = others.size();
      for (size_t i = 0; i < count; ++i)
        others.push_back(
            std::make_unique<platform::UdpSocket>(platform::UdpSocket::bind(platform::ipv4Loopback(0), false)));
      for (size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(others[first + i]->isOpen());
        others[first + i]->sendTo(platform::ipv4Loopback(server->port()),
                                  message("/sync", {OscArg::int32(base + static_cast<int32_t>(i))}));
        if (i % 32 == 31) {
          ASSERT_TRUE(waitUntilUdpPortDrained(server->port())) << "within the server's socket buffer";
        }
      }
      Bytes buffer(256);
      for (size_t i = 0; i < count; ++i) {
        for (;;) {
          const auto r = others[first + i]->receiveFrom(buffer, std::chrono::milliseconds(kReplyLimit));
          ASSERT_EQ(r.status, platform::UdpSocket::ReceiveStatus::Datagram) << "sender " << i;
          const auto m = osc_codec::osc_decode_message(std::span<const uint8_t>(buffer.data(), r.size));
          const bool expected = m && m->address == "/synced" && m->args.size() == 1 &&
                                m->args[0].asInt32() == base + static_cast<int32_t>(i);
          if (replyPort == 0 && expected) replyPort = r.from.port;
          // A port the system hands out again may still be written to by
          // another test's server, for a client of its own that is gone.
          if (r.from.port != replyPort) continue;
          ASSERT_TRUE(expected) << "sender " << i << " of " << count << " got "
                                << (m ? m->address + " " +
                                            (m->args.empty() ? std::string() : std::to_string(m->args[0].asInt32()))
                                      : std::string("an undecodable datagram"));
          break;
        }
      }
    };
    // Sends a "/sync" due after the lead, lets `count` new senders through,
    // and returns once the due time has passed and a fresh "/sync 8" is
    // answered.
    auto round = [&](size_t count, int32_t tag) {
      const auto due = std::chrono::steady_clock::now() + lead;
      a.send(bundle(ntpIn(lead), {message("/sync", {OscArg::int32(tag)})}));
      passThrough(count, tag * 10000);
      if (std::chrono::steady_clock::now() >= due) {
        tooSlow = true;
        return;
      }
      std::this_thread::sleep_until(due + 300ms);
      ASSERT_TRUE(a.sync(8));
    };

    // 1 + 1000 senders: everyone keeps a slot.
    round(1000, 7);
    if (tooSlow || HasFatalFailure()) return;
    std::vector<std::string> got;
    for (const auto& m : a.received()) got.push_back(m.address + " " + std::to_string(m.args.at(0).asInt32()));
    EXPECT_EQ(got, (std::vector<std::string>{"/synced 7", "/synced 8"}));

    // The first round's senders stay open (their ports are not reused);
    // 1,100 more push the table past its size, and the oldest look-up is
    // now a's.
    round(1100, 9);
    if (tooSlow || HasFatalFailure()) return;
    got.clear();
    for (const auto& m : a.received()) got.push_back(m.address + " " + std::to_string(m.args.at(0).asInt32()));
    EXPECT_EQ(got, (std::vector<std::string>{"/synced 7", "/synced 8", "/synced 8"}))
        << "the answer due to the evicted id went nowhere";
  };

  for (auto lead = std::chrono::milliseconds(1500);; lead *= 2) {
    tooSlow = false;
    scenario(lead);
    if (!tooSlow || HasFatalFailure()) return;
    ASSERT_LT(lead, std::chrono::milliseconds(12000)) << "the senders never passed before the answer fell due";
    server = std::make_unique<RunningServer>(std::vector<std::string>{"-z", "128"});
    ASSERT_TRUE(server->up()) << server->process().stderrText();
  }
}

// The first "/done" or "/fail" a "/notify <on>" of the client gets, as
// "/done '/notify' 3 64"; "no answer" when none comes (within a bound that
// also a starved machine keeps).
std::string notifyAnswer(OscClient& client, int32_t on) {
  const size_t before = client.received().size();
  client.send(message("/notify", {OscArg::int32(on)}));
  std::string answer = "no answer";
  (void)client.waitUntil(
      [&](const std::vector<DecodedOscMessage>& received) {
        for (size_t i = before; i < received.size(); ++i) {
          if (received[i].address != "/done" && received[i].address != "/fail") continue;
          answer = received[i].address + argsText(received[i].args);
          return true;
        }
        return false;
      },
      kStartLimit);
  return answer;
}

// A client registered with "notify" only listens, while other addresses come
// and go (clients that reconnect from new ports count): it keeps its id as
// long as it is registered. After it registers, 1,100 others send a
// "/status" each, more than the table holds, so that every one of them takes
// a slot: it still hears "/n_go" of a group another client makes, and its
// "/notify 0" ends its registration. Then 70 rounds of a new client that
// registers, the 1,100 sending and its "/notify 0": each frees its slot, and
// every slot is free afterwards. The listener used to be evicted: it heard
// nothing more, its "/notify 0" came under a new id ("not registered"), and
// after 63 rounds "/notify 1" failed with "too many users" for everyone.
TEST_F(ServerTest, AClientRegisteredForNotificationsKeepsItsIdWhileThousandsOfOthersSend) {
  constexpr size_t kOthers = 1100;
  constexpr int kRounds = 70;
  allowThousandsOfSockets();
  std::vector<platform::UdpSocket> others;
  for (size_t i = 0; i < kOthers; ++i) {
    others.push_back(platform::UdpSocket::bind(platform::ipv4Loopback(0), false));
    ASSERT_TRUE(others.back().isOpen()) << "sender " << i;
  }
  // The same 1,100 in every round: more than the slots, so each of them
  // evicts the one looked up longest ago.
  const auto othersSend = [&] {
    for (size_t i = 0; i < kOthers; ++i) {
      others[i].sendTo(platform::ipv4Loopback(server->port()), message("/status"));
      if (i % 64 == 63) {
        ASSERT_TRUE(waitUntilUdpPortDrained(server->port())) << "within the server's socket buffer";
      }
    }
    ASSERT_TRUE(waitUntilUdpPortDrained(server->port()));
  };

  OscClient listener(server->port());
  const std::string registered = notifyAnswer(listener, 1);
  ASSERT_EQ(registered.rfind("/done '/notify' ", 0), 0u) << registered;
  ASSERT_TRUE(listener.sync(1, kStartLimit));
  othersSend();
  if (HasFatalFailure()) return;
  OscClient maker(server->port());
  maker.send(message("/g_new", {OscArg::int32(1000), OscArg::int32(0), OscArg::int32(0)}));
  ASSERT_TRUE(maker.sync(1, kStartLimit));
  const auto go = listener.waitFor("/n_go", kStartLimit);
  ASSERT_TRUE(go) << "the listener hears of the group after the others sent";
  EXPECT_EQ(go->args.at(0).asInt32(), 1000);
  EXPECT_EQ(notifyAnswer(listener, 0), "/done '/notify'");

  for (int round = 0; round < kRounds; ++round) {
    OscClient client(server->port());
    const std::string answer = notifyAnswer(client, 1);
    ASSERT_EQ(answer.rfind("/done '/notify' ", 0), 0u) << "round " << round << ": " << answer;
    ASSERT_TRUE(client.sync(1, kStartLimit));
    othersSend();
    if (HasFatalFailure()) return;
    ASSERT_EQ(notifyAnswer(client, 0), "/done '/notify'") << "round " << round;
  }
  EXPECT_EQ(udpSocketDrops(server->port()), 0u);

  // Every slot is free: as many new clients as there are slots register.
  const int32_t slots = std::stoi(registered.substr(registered.rfind(' ') + 1));
  std::vector<std::unique_ptr<OscClient>> fresh;
  for (int32_t i = 0; i < slots; ++i) {
    fresh.push_back(std::make_unique<OscClient>(server->port()));
    const std::string answer = notifyAnswer(*fresh.back(), 1);
    EXPECT_EQ(answer.rfind("/done '/notify' ", 0), 0u) << "client " << i << " of " << slots << ": " << answer;
  }
}

// ---------------------------------------------------------------------------
// Malformed input.

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : mRng(seed) {}

  Bytes next() {
    switch (below(7)) {
      case 0: return randomBytes(below(600));
      case 1: return truncated(valid());
      case 2: return flipped(valid());
      case 3: return hugeBlob();
      case 4: return hugeBundleElement();
      case 5: return deepBundle(40 + below(200));
      default: return randomTypeTags();
    }
  }

 private:
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(mRng); }
  uint8_t byte() { return static_cast<uint8_t>(below(256)); }
  Bytes randomBytes(size_t n) {
    Bytes b(n);
    for (uint8_t& x : b) x = byte();
    if (n > 0 && below(2) == 0) b[0] = '/';
    return b;
  }
  Bytes valid() {
    switch (below(6)) {
      case 0: return message("/n_set", {OscArg::int32(1000), OscArg::string("freq"), OscArg::float32(3.f)});
      case 1: return sNew("tone", static_cast<int32_t>(3000 + below(100)), 0, 0, {OscArg::string("freq")});
      case 2: return message("/d_recv", {OscArg::blob(randomBytes(below(200)))});
      case 3: return bundle(1, {message("/status"), message("/c_set", {OscArg::int32(1), OscArg::float32(1.f)})});
      case 4:
        return message("/g_new", {OscArg::array({OscArg::int32(1), OscArg::nil()}), OscArg::int64(-1),
                                  OscArg::float64(std::nan(""))});
      default: return message("/b_query", {OscArg::int32(-5), OscArg::int32(1 << 30)});
    }
  }
  Bytes truncated(Bytes b) {
    b.resize(below(b.size() + 1));
    return b;
  }
  Bytes flipped(Bytes b) {
    for (size_t i = 0, n = 1 + below(4); i < n && !b.empty(); ++i) b[below(b.size())] = byte();
    return b;
  }
  Bytes hugeBlob() {
    Bytes b = message("/d_recv", {OscArg::blob(Bytes{1, 2, 3, 4})});
    const uint32_t size = below(2) ? 0x7FFFFFFFu : 0xFFFFFFF0u;
    for (int i = 0; i < 4; ++i) b[b.size() - 8 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    return b;
  }
  Bytes hugeBundleElement() {
    Bytes b = bundle(1, {message("/status")});
    const uint32_t size = below(2) ? 0x7FFFFFFFu : 0x80000000u + static_cast<uint32_t>(below(1000));
    for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    return b;
  }
  Bytes deepBundle(size_t levels) {
    Bytes b = message("/status");
    for (size_t i = 0; i < levels; ++i) b = bundle(below(2) ? 1 : (uint64_t{below(1000)} << 20), {b});
    return b;
  }
  Bytes randomTypeTags() {
    Bytes b{'/', 'n', '_', 's', 'e', 't', 0, 0, ','};
    static const char kTags[] = "ifsbhdtcrmTFNI[]S";
    for (size_t i = 0, n = below(12); i < n; ++i) b.push_back(static_cast<uint8_t>(kTags[below(sizeof kTags - 1)]));
    b.push_back(0);
    while (b.size() % 4) b.push_back(0);
    for (size_t i = 0, n = below(24); i < n; ++i) b.push_back(byte());
    return b;
  }

  std::mt19937_64 mRng;
};

TEST_F(ServerTest, MalformedDatagramsAndVanishingClientsLeaveTheServerAnswering) {
  OscClient client(server->port());
  Mutator mutator(20240611);
  constexpr int kBatches = 40, kPerBatch = 250;
  for (int batch = 0; batch < kBatches; ++batch) {
    for (int i = 0; i < kPerBatch; ++i) {
      client.send(mutator.next());
      if (i % 50 == 49) std::this_thread::sleep_for(1ms);
    }
    // Everything sent so far has been taken in and performed. UDP may drop
    // a datagram under load (the sync itself, or its answer behind the
    // server's log of the bad ones): a second sync settles it.
    bool answered = false;
    for (int attempt = 0; attempt < 3 && !answered; ++attempt) answered = client.sync(batch * 10 + attempt);
    ASSERT_TRUE(answered) << "batch " << batch << "\n" << server->process().stderrText();
  }
  // Clients that vanish before their answer: the replies go to closed ports
  // (the sender's socket then reports the refusal on a later send) and must
  // end nothing.
  for (int i = 0; i < 200; ++i) {
    OscClient gone(server->port());
    gone.send(message("/status"));
  }
  client.send(message("/status"));
  EXPECT_TRUE(client.waitFor("/status.reply"));
  EXPECT_TRUE(server->process().running());
}

// ---------------------------------------------------------------------------
// Boot.

// A boot held open by the boot gate: the command port is open before the
// engine boots, so what clients send meanwhile waits in the boot queue.
class HeldBoot {
 public:
  explicit HeldBoot(const std::string& name)
      : mDir(std::filesystem::temp_directory_path() / ("orvane-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(mDir);
    std::filesystem::create_directories(mDir);
    mPort = pickUdpPort();
    mProcess = std::make_unique<ServerProcess>(std::vector<std::string>{"-u", std::to_string(mPort), "--headless"},
                                               std::vector<std::string>{"ORVANE_BOOT_GATE=" + gate()});
  }
  ~HeldBoot() { std::filesystem::remove_all(mDir); }

  // Whether the boot has reached the gate (the port is open by then).
  bool waitUntilHeld() {
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(gate() + ".waiting")) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The gate appears whole (written aside, then renamed): the server must
  // never read it half written.
  void open(const std::string& content = "") {
    { std::ofstream(gate() + ".new") << content << "\n"; }
    std::filesystem::rename(gate() + ".new", gate());
  }

  uint16_t port() const { return mPort; }
  ServerProcess& process() { return *mProcess; }

 private:
  std::string gate() const { return (mDir / "gate").string(); }

  std::filesystem::path mDir;
  uint16_t mPort = 0;
  std::unique_ptr<ServerProcess> mProcess;
};

// 32 clients registered with "notify" while synths start and end at 2,000 a
// second: each hears of every start and every end (what the kernel dropped
// at its own socket, and counts, apart), and no reply is lost to a full
// ring. Each notification used to be written into the OUT ring once per
// client, and a quarter of them did not fit.
TEST_F(ServerTest, ThirtyTwoSubscribersHearOfEverySynthAtTwoThousandASecond) {
  constexpr int kSubscribers = 32;
  constexpr int32_t kFirst = 1000;
  constexpr int32_t kSynths = 4000;  // two seconds
  constexpr int32_t kPerTick = 20;   // every 10 ms
  OscClient driver(server->port());
  SynthDefBuilder def("blip");
  def.controlUnit();
  const int osc = def.addUnit("SinOsc", Rate::Audio, {def.constant(440.f), def.constant(0.f)}, 1);
  def.addUnit("Out", Rate::Audio, {def.constant(0.f), SynthDefBuilder::output(osc)}, 0);
  driver.send(defRecv(def));
  ASSERT_TRUE(driver.waitFor("/done")) << server->process().stderrText();

  std::vector<std::unique_ptr<OscClient>> subscribers;
  for (int i = 0; i < kSubscribers; ++i) {
    subscribers.push_back(std::make_unique<OscClient>(server->port()));
    subscribers.back()->send(message("/notify", {OscArg::int32(1)}));
    const auto done = subscribers.back()->waitFor("/done");
    ASSERT_TRUE(done) << "subscriber " << i;
  }

  const auto start = std::chrono::steady_clock::now();
  for (int32_t tick = 0; tick < kSynths / kPerTick; ++tick) {
    for (int32_t k = 0; k < kPerTick; ++k) {
      const int32_t id = kFirst + tick * kPerTick + k;
      driver.send(sNew("blip", id, 0, 0));
      driver.send(message("/n_free", {OscArg::int32(id)}));
    }
    // The server's socket never overflows, however slowly a loaded machine
    // lets it read: every command is performed.
    ASSERT_TRUE(waitUntilUdpPortDrained(server->port()));
    std::this_thread::sleep_until(start + (tick + 1) * 10ms);
  }
  ASSERT_TRUE(driver.sync(1)) << server->process().stderrText();
  EXPECT_EQ(udpSocketDrops(server->port()), 0u);

  const auto heardOf = [](const std::vector<DecodedOscMessage>& received) {
    size_t n = 0;
    for (const DecodedOscMessage& m : received)
      if ((m.address == "/n_go" || m.address == "/n_end") && m.args.at(0).asInt32() >= kFirst) ++n;
    return n;
  };
  const size_t expected = 2 * static_cast<size_t>(kSynths);
  // One wait for all of them: what has not come by then will not.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (int i = 0; i < kSubscribers; ++i) {
    OscClient& subscriber = *subscribers[i];
    const auto dropped = [&] { return static_cast<size_t>(udpSocketDrops(subscriber.port())); };
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    (void)subscriber.waitUntil([&](const auto& received) { return heardOf(received) + dropped() >= expected; },
                               std::max(left, std::chrono::milliseconds(1)));
    EXPECT_EQ(heardOf(subscriber.received()) + dropped(), expected) << "subscriber " << i;
  }
  server->process().sendSignal(SIGTERM);
  ASSERT_EQ(server->process().waitForExit(kStartLimit), 0);
  EXPECT_EQ(server->process().stderrText().find("reply ring full"), std::string::npos)
      << server->process().stderrText();
}

// A packet that may answer more than the whole OUT ring and cannot be cut
// between bundle elements (one allocation whose completion message is a
// bundle of 64 reads of 1,000 values, twice the ring) is refused whole, with
// one "/fail" that says why: nothing of it runs and no reply is lost. It
// used to run once the ring was empty and lose what passed it, and the
// "/synced" after it still came.
TEST_F(ServerTest, APacketThatMayAnswerMoreThanTheWholeReplyRingIsRefusedWhole) {
  constexpr int kReads = 64;
  OscClient client(server->port());
  std::vector<Bytes> reads;
  for (int i = 0; i < kReads; ++i)
    reads.push_back(message("/b_getn", {OscArg::int32(1), OscArg::int32(0), OscArg::int32(1000)}));
  client.send(
      message("/b_alloc", {OscArg::int32(1), OscArg::int32(1000), OscArg::int32(1), OscArg::blob(bundle(1, reads))}));
  client.send(message("/b_query", {OscArg::int32(1)}));
  ASSERT_TRUE(client.sync(1)) << server->process().stderrText();
  std::vector<std::string> heard;
  for (const DecodedOscMessage& m : client.received()) heard.push_back(m.address + argsText(m.args));
  ASSERT_EQ(heard.size(), 3u) << server->process().stderrText();
  EXPECT_EQ(heard[0].rfind("/fail '/b_alloc' 'Its answers may take ", 0), 0u) << heard[0];
  EXPECT_NE(heard[0].find("more than the reply ring holds (131072): nothing of it was performed."), std::string::npos)
      << heard[0];
  EXPECT_EQ(heard[1].rfind("/b_info 1 0 0 ", 0), 0u) << "buffer 1 was never allocated: " << heard[1];
  EXPECT_EQ(heard[2], "/synced 1");
  server->process().sendSignal(SIGTERM);
  ASSERT_EQ(server->process().waitForExit(kStartLimit), 0);
  EXPECT_EQ(server->process().stderrText().find("reply ring full"), std::string::npos)
      << server->process().stderrText();
}

// A "/fail" is one sentence that fits its reply: no reason ends in a line
// end (a client comparing or printing it got the "\n" the log line had),
// and a reason that echoes a path of any length is cut to what the reply
// holds, so the command is answered once (a "/d_load" or "/d_loadDir" of a
// path of 8,190 bytes or more was answered nothing, "/fail not sent: buffer
// overflow" only in the log), and "/d_loadDir" of a path too long says so
// in plain words (it answered the C++ library's exception text).
TEST_F(ServerTest, EveryFailureIsOneSentenceThatFitsItsReply) {
  OscClient client(server->port());
  ASSERT_TRUE(client.ok());
  const std::string longPath = "/" + std::string(9000, 'p');
  struct Row {
    Bytes request;
    std::string heard;  // the whole answer, or how it begins (a "*" last)
  };
  const std::vector<Row> rows = {
      {message("/notify", {OscArg::int32(0)}), "/fail '/notify' 'not registered'"},
      {message("/b_alloc", {OscArg::int32(1), OscArg::int32(16), OscArg::int32(2)}), "/done '/b_alloc' 1"},
      {message("/b_gen", {OscArg::int32(1), OscArg::string("sine1"), OscArg::int32(1), OscArg::float32(1.f)}),
       "/fail '/b_gen' 'Generator 'sine1' fills at most 1 channel(s): the buffer has 2.' 1"},
      {message("/b_alloc", {OscArg::int32(2), OscArg::int32(1 << 30), OscArg::int32(64)}),
       "/fail '/b_alloc' 'Buffer too large: 1073741824 frames, 64 channels.' 2"},
      {message("/d_load", {OscArg::string(longPath)}), "/fail '/d_load' '*"},
      // A plain reason, not the C++ library's exception text.
      {message("/d_loadDir", {OscArg::string(longPath)}),
       "/fail '/d_loadDir' 'Could not load synthdefs. File name too long: '/ppp*"},
  };
  for (const Row& row : rows) client.send(row.request);
  ASSERT_TRUE(client.sync(5)) << server->process().stderrText();
  std::vector<DecodedOscMessage> heard = client.received();
  ASSERT_FALSE(heard.empty());
  heard.pop_back();  // "/synced 5"
  ASSERT_EQ(heard.size(), rows.size()) << server->process().stderrText();
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string text = heard[i].address + argsText(heard[i].args);
    if (rows[i].heard.ends_with('*')) {
      EXPECT_EQ(text.rfind(rows[i].heard.substr(0, rows[i].heard.size() - 1), 0), 0u) << text.substr(0, 200);
    } else {
      EXPECT_EQ(text, rows[i].heard);
    }
    for (const OscArg& arg : heard[i].args) {
      if (arg.kind() == osc_codec::OscKind::String) {
        EXPECT_FALSE(arg.asText().ends_with('\n')) << text.substr(0, 200);
      }
    }
  }
}

// A core command sent alone by its bare name ("sync 1") or its number (the
// address 0 0 0 n) is performed as the same message in a bundle is, over
// UDP and TCP, in its place among the client's commands; an address no
// command has, bare or with its "/", is answered "/fail" with the reason.
// (They were once dropped with only a log line, and a client waiting for
// "/synced" waited for ever.)
TEST(CommandAddresses, ABareNameOrANumberIsPerformedAndAnUnknownOneAnsweredFail) {
  // The message with its address replaced by the four bytes 0 0 0 n.
  const auto numbered = [](uint8_t n, const std::vector<OscArg>& args) {
    Bytes m = message("/x", args);  // "/x" and its padding take 4 bytes
    m[0] = m[1] = m[2] = 0;
    m[3] = n;
    return m;
  };
  const std::vector<std::pair<Bytes, std::string>> rows{
      {message("sync", {OscArg::int32(1)}), "/synced 1"},
      {numbered(52, {OscArg::int32(2)}), "/synced 2"},
      {message("n_free", {OscArg::int32(4322)}), "/fail 'n_free' 'Node 4322 not found'"},
      {numbered(11, {OscArg::int32(4323)}), "/fail '/n_free' 'Node 4323 not found'"},
      {message("status"), "/status.reply"},
      {numbered(2, {}), "/status.reply"},
      {message("no_such_command", {OscArg::int32(1)}), "/fail 'no_such_command' 'no such command'"},
      {numbered(99, {}), "/fail '99' 'no such command: no command has this number'"},
      // A mistyped command with its "/" is answered as its bare name is,
      // not only logged.
      {message("/s_nwe", {OscArg::string("default"), OscArg::int32(1000)}), "/fail '/s_nwe' 'no such command'"},
      {message("/n_fre", {OscArg::int32(1000)}), "/fail '/n_fre' 'no such command'"},
      {message("/syncc", {OscArg::int32(3)}), "/fail '/syncc' 'no such command'"},
      {message("/nosuch"), "/fail '/nosuch' 'no such command'"},
      {message("/"), "/fail '/' 'no such command'"},
      // A flush's address with more letters is no flush.
      {message("/sched/flushall"), "/fail '/sched/flushall' 'no such command'"},
  };
  const auto tried = [&](ServerProcess& server, TransportClient& client) {
    for (const auto& row : rows) ASSERT_TRUE(client.send(row.first));
    ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(9)})));
    const TransportClient::Replies replies = client.takeThrough(
        [](const DecodedOscMessage& m) { return m.address == "/synced" && m.args.at(0).asInt32() == 9; });
    std::vector<std::string> heard;
    for (const DecodedOscMessage& m : replies)
      heard.push_back(m.address == "/status.reply" ? m.address : m.address + argsText(m.args));
    std::vector<std::string> expected;
    for (const auto& row : rows) expected.push_back(row.second);
    expected.push_back("/synced 9");
    EXPECT_EQ(heard, expected) << server.stderrText();
  };
  const uint16_t udpPort = pickUdpPort();
  {
    SCOPED_TRACE("UDP");
    ServerProcess server({"-u", std::to_string(udpPort), "--headless", "-z", "128"});
    ASSERT_TRUE(server.waitForStderr("  UDP port " + std::to_string(udpPort), kStartLimit)) << server.stderrText();
    UdpTransportClient client(udpPort);
    tried(server, client);
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(kStartLimit), 0) << server.stderrText();
  }
  {
    SCOPED_TRACE("TCP");
    const uint16_t tcpPort = pickLoopbackPort();
    ServerProcess server({"-u", std::to_string(udpPort), "--headless", "-z", "128", "--tcp", std::to_string(tcpPort)});
    ASSERT_TRUE(server.waitForStderr("  TCP port " + std::to_string(tcpPort), kStartLimit)) << server.stderrText();
    TcpTransportClient client(tcpPort);
    tried(server, client);
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(kStartLimit), 0) << server.stderrText();
  }
}

// A reply too large for one UDP datagram (65,507 bytes over IPv4) cannot
// reach its client, but the client hears why: "/fail" with the reply's
// address and size, in its place, and a line counts it. A reply just below
// the bound still arrives whole, and the server answers on.
TEST_F(ServerTest, AReplyLargerThanAUdpDatagramIsAnsweredFailAndCounted) {
  OscClient client(server->port());
  ASSERT_TRUE(client.ok());
  client.send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(13098), OscArg::int32(1)}));
  ASSERT_TRUE(client.waitFor("/done", kReplyLimit)) << server->process().stderrText();
  struct Row {
    Bytes request;
    std::string heard;
  };
  const Row rows[] = {
      {message("/c_getn", {OscArg::int32(0), OscArg::int32(13099)}),
       "/fail '/c_setn' 'reply of 65516 bytes is larger than a UDP datagram'"},
      {message("/b_getn", {OscArg::int32(0), OscArg::int32(0), OscArg::int32(13098)}),
       "/fail '/b_setn' 'reply of 65516 bytes is larger than a UDP datagram'"},
      {message("/c_getn", {OscArg::int32(0), OscArg::int32(13000)}), "/c_setn 0 13000"},
  };
  int32_t id = 0;
  for (const Row& row : rows) {
    const size_t from = client.received().size();
    client.send(row.request);
    ASSERT_TRUE(client.sync(++id)) << server->process().stderrText();
    const std::vector<DecodedOscMessage> all = client.received();
    ASSERT_EQ(all.size(), from + 2) << server->process().stderrText();
    std::string heard = all[from].address + argsText(all[from].args);
    if (all[from].address == "/c_setn") heard = "/c_setn" + argsText({all[from].args.at(0), all[from].args.at(1)});
    EXPECT_EQ(heard, row.heard);
  }
  EXPECT_TRUE(server->process().waitForStderr("larger than a datagram not sent", kReplyLimit))
      << server->process().stderrText();
}

TEST(Boot, CommandsSentDuringASlowBootArePerformedInOrderAfterIt) {
  HeldBoot boot("slow");
  ASSERT_TRUE(boot.waitUntilHeld()) << boot.process().stderrText();
  OscClient client(boot.port());
  constexpr int32_t kSent = 1500;  // more than the boot queue holds (1024)
  for (int32_t i = 0; i < kSent; ++i) {
    client.send(message("/sync", {OscArg::int32(i)}));
    // Within the listener's socket buffer, however slowly it reads.
    if (i % 50 == 49) {
      ASSERT_TRUE(waitUntilUdpPortDrained(boot.port())) << "the server stopped reading its port";
    }
  }
  ASSERT_TRUE(boot.process().waitForStderr("boot command queue full", kReplyLimit));
  ASSERT_TRUE(waitUntilUdpPortDrained(boot.port())) << "the server stopped reading its port";
  EXPECT_TRUE(client.received().empty()) << "nothing is performed before the boot ends";
  boot.open();
  // Until the flush, the queue is still full and a new command is dropped.
  ASSERT_TRUE(boot.process().waitForStderr("  UDP port ", kStartLimit));

  ASSERT_TRUE(client.sync(99999, kStartLimit)) << boot.process().stderrText();
  const std::vector<DecodedOscMessage> got = client.received();
  ASSERT_GE(got.size(), 1025u) << "the first 1024 and the sync after the boot";
  for (int32_t i = 0; i < 1024; ++i) ASSERT_EQ(got[i].args.at(0).asInt32(), i) << "in arrival order";
  EXPECT_EQ(got.back().args.at(0).asInt32(), 99999);
  // A drained port says every datagram was read, not that the receive
  // thread has queued or dropped the last ones it read: on a loaded machine
  // it may still hold them when the boot ends, and then they go straight to
  // the engine after the flush. Those can only be the last ones sent, in
  // order; the warning above shows that the ones before them were dropped.
  for (size_t i = 1024; i + 1 < got.size(); ++i) {
    const int32_t id = got[i].args.at(0).asInt32();
    const int32_t expected = kSent - static_cast<int32_t>(got.size() - 1 - i);
    ASSERT_EQ(id, expected) << "a late command is one of the last sent, in order";
  }
  EXPECT_LT(got.size() - 1, static_cast<size_t>(kSent)) << "some commands were dropped while the queue was full";

  const std::string err = boot.process().stderrText();
  const std::string full = "[orvane] boot command queue full \u2014 dropping further packets until init completes\n";
  const std::string flushed = "[orvane] flushed 1024 command packet(s) queued during boot\n";
  EXPECT_EQ(err.find(full), err.rfind(full)) << "one warning";
  ASSERT_NE(err.find(flushed), std::string::npos) << err;
  EXPECT_LT(err.find(full), err.find(flushed));
  EXPECT_LT(err.find(flushed), err.find("  UDP port ")) << "flushed before the banner";
}

TEST(Boot, AFailedBootEndsWithStatusOneWhileDatagramsKeepComing) {
  HeldBoot boot("failed");
  ASSERT_TRUE(boot.waitUntilHeld()) << boot.process().stderrText();
  // A client floods the port through the failure and the teardown after it:
  // the listener must have stopped before the queue and the engine it feeds
  // are gone. The boot fails within a few milliseconds, before the queue is
  // full, so that a packet taken in too late would be stored into a queue
  // that no longer exists (a sanitizer build reports it).
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    OscClient client(boot.port());
    for (int32_t i = 0; !stop.load(); ++i) {
      client.send(message("/sync", {OscArg::int32(i)}));
      if (i % 25 == 24) std::this_thread::sleep_for(250us);
    }
  });
  std::this_thread::sleep_for(1ms);
  boot.open("fail:the gate refused this boot");
  const std::optional<int> status = boot.process().waitForExit(kStartLimit);
  stop.store(true);
  flood.join();
  EXPECT_EQ(status, 1);
  const std::string err = boot.process().stderrText();
  EXPECT_NE(err.find("[orvane] ERROR: the gate refused this boot\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("FATAL"), std::string::npos) << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_FALSE(sharedSegmentExists(boot.port())) << err;
}

// A quit signal while the engine boots is a stop like one after it: the
// boot ends, no banner is printed, and the program exits with status 0
// leaving no segment. That holds in a held boot (which once kept the program
// until it ended, deaf to the signal) and half a second into the filling of
// a count of several GB (which once went on to its end: 16 s for 4 GB). The
// count is taken from what the machine has available (a third of it, at
// most 6 GiB of control buses), so that the boot passes its check; the wait
// is far below what its filling takes, and long for a stop.
TEST(Boot, AQuitSignalDuringABootEndsItAndTheProgramWithStatusZero) {
  constexpr auto kQuitLimit = 5s;
  const uint64_t available = availableMemoryNow();
  ASSERT_GT(available, 0u) << "/proc/meminfo says nothing of the memory available";
  // A control bus channel takes its value and its stamp.
  const std::string controlBuses = std::to_string(std::min<uint64_t>(available / 3, uint64_t{6} << 30) / 8);
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto expectStopped = [](ServerProcess& process, uint16_t port, std::chrono::seconds limit) {
      EXPECT_EQ(process.waitForExit(limit), 0) << process.stderrText();
      const std::string err = process.stderrText();
      EXPECT_EQ(err.find("  UDP port "), std::string::npos) << "no banner\n" << err;
      EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
      EXPECT_FALSE(sharedSegmentExists(port)) << err;
    };
    {
      SCOPED_TRACE("a held boot");
      HeldBoot boot("stopped");
      ASSERT_TRUE(boot.waitUntilHeld()) << boot.process().stderrText();
      boot.process().sendSignal(signal);
      // Far below the gate's own hold (60 s): only a boot that heard the
      // signal ends within it.
      expectStopped(boot.process(), boot.port(), kStartLimit);
    }
    {
      SCOPED_TRACE("the filling of -c " + controlBuses);
      const uint16_t port = pickUdpPort();
      ServerProcess boot({"-u", std::to_string(port), "--headless", "-c", controlBuses});
      ASSERT_TRUE(boot.started());
      std::this_thread::sleep_for(500ms);
      boot.sendSignal(signal);
      expectStopped(boot, port, kQuitLimit);
    }
  }
}

// A quit signal sent as the program starts, before it can have run an
// instruction of its own, is a stop too: status 0, never the end by the
// signal's default action, and no banner. The child starts with the quit
// signals blocked, as a launcher may start it, so the signal sent at once
// waits pending from the exec on and lands on the program's very first
// instruction that takes signals. Port 0: no segment to leave.
TEST(Boot, AQuitSignalSentAtTheProgramsStartEndsItWithStatusZero) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    sigset_t quit, before;
    sigemptyset(&quit);
    sigaddset(&quit, signal);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &quit, &before), 0);
    ServerProcess server({"-u", "0", "--headless"});
    if (server.started()) server.sendSignal(signal);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    ASSERT_TRUE(server.started());
    // The streams close when the program ends: the banner is never waited
    // for past its end.
    ASSERT_FALSE(server.waitForStderr("  UDP port 0\n", kStartLimit)) << server.stderrText();
    EXPECT_EQ(server.waitForExit(kStartLimit), 0) << server.stderrText();
    EXPECT_EQ(server.stderrText().find("ERROR"), std::string::npos) << server.stderrText();
  }
}

// ---------------------------------------------------------------------------
// Ending.

TEST(Signals, QuitSignalsShutDownCleanlyAndLeaveNoSegment) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    RunningServer server;
    ASSERT_TRUE(server.up()) << server.process().stderrText();
    EXPECT_TRUE(sharedSegmentExists(server.port()));
    server.process().sendSignal(signal);
    EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << server.process().stderrText();
    EXPECT_NE(server.process().stderrText().find("\n  shutting down...\n"), std::string::npos);
    EXPECT_FALSE(sharedSegmentExists(server.port()));
  }
}

TEST(Signals, CrashSignalsEndWith128PlusTheSignalAfterTwoLines) {
  const std::vector<std::pair<int, std::string>> rows = {
      {SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}};
  for (const auto& [signal, name] : rows) {
    SCOPED_TRACE(name);
    // Port 0: no command port and no shared segment for the crash to leave.
    ServerProcess server({"-u", "0", "--headless"});
    ASSERT_TRUE(server.waitForStderr("  UDP port 0\n", kStartLimit)) << server.stderrText();
    server.sendSignal(signal);
    EXPECT_EQ(server.waitForExit(kStartLimit), 128 + signal);
    const std::string lines =
        "\n[orvane] FATAL: " + name + " (signal " + std::to_string(signal) + ")\n[orvane] Exiting due to crash.\n";
    // Another thread may still finish a line of its own around them.
    EXPECT_NE(server.stderrText().find(lines), std::string::npos) << server.stderrText();
  }
}

// A file-size limit ("ulimit -f", or "prlimit --fsize" on the running
// program) with its signal at its default, as a shell leaves it: a write
// past it would end the process by SIGXFSZ. A boot whose shared segment
// does not fit ends with its line and status 1 and leaves no segment; a
// "/b_write" past the limit answers "/fail" with the reason and the program
// answers on and stops cleanly.
TEST(Signals, AFileSizeLimitFailsTheWritesPastItWithoutEndingTheProgram) {
  struct sigaction byDefault {
  }, before{};
  byDefault.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGXFSZ, &byDefault, &before), 0);
  rlimit unlimited{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  constexpr rlim_t kLimitBytes = 64 * 1024;
  const rlimit limited{kLimitBytes, unlimited.rlim_max};
  {
    // Inherited by the program for its whole life: the limit is set on this
    // process only while the program starts, which writes no file meanwhile.
    const uint16_t port = pickUdpPort();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    ServerProcess boot({"-u", std::to_string(port), "--headless", "-z", "128"});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    EXPECT_EQ(boot.waitForExit(kStartLimit), 1) << boot.stderrText();
    const std::string err = boot.stderrText();
    EXPECT_NE(err.find("[orvane] shared memory creation failed: CreateFileMapping failed for Orvane_" +
                       std::to_string(port) + ": " + std::strerror(EFBIG) + "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("  UDP port "), std::string::npos) << "no banner\n" << err;
    const bool segmentLeft = sharedSegmentExists(port);
    EXPECT_FALSE(segmentLeft);
    if (segmentLeft) removeSharedSegment(port);
  }

  RunningServer server({"-z", "128"});
  ASSERT_EQ(::sigaction(SIGXFSZ, &before, nullptr), 0);
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  TempFolder folder("fsize");
  ASSERT_FALSE(folder.path().empty());
  OscClient client(server.port());
  // 100,000 frames of 16 bits: three times what the limit lets a file hold.
  client.send(message("/b_alloc", {OscArg::int32(1), OscArg::int32(100000), OscArg::int32(1)}));
  ASSERT_TRUE(client.sync(1, kReplyLimit)) << server.process().stderrText();
  const pid_t pid = server.process().pid();
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &limited, nullptr), 0);
  struct Write {
    const char* what;
    std::string path;
    int32_t frames;
    std::string answer;
  };
  const std::string large = folder.file("large.wav");
  const std::string small = folder.file("small.wav");
  const Write writes[] = {
      {"past the limit", large, -1,
       "/fail /b_write File '" + large + "' could not be written: System error : " + std::strerror(EFBIG) + "."},
      {"within it", small, 1000, "/done /b_write"},
  };
  int32_t syncId = 10;
  for (const Write& write : writes) {
    SCOPED_TRACE(write.what);
    const size_t before = client.received().size();
    client.send(message("/b_write", {OscArg::int32(1), OscArg::string(write.path), OscArg::string("wav"),
                                     OscArg::string("int16"), OscArg::int32(write.frames)}));
    ASSERT_TRUE(client.sync(++syncId, kReplyLimit)) << server.process().stderrText();
    std::vector<std::string> answers;
    const std::vector<DecodedOscMessage> heard = client.received();
    for (size_t i = before; i < heard.size(); ++i) {
      const DecodedOscMessage& m = heard[i];
      if (m.address == "/synced") continue;
      std::string answer = m.address;
      for (size_t a = 0; a + 1 < m.args.size(); ++a) answer += " " + m.args[a].asText();
      answers.push_back(answer);
    }
    EXPECT_EQ(answers, std::vector<std::string>{write.answer}) << server.process().stderrText();
  }
  client.send(message("/status"));
  EXPECT_TRUE(client.waitFor("/status.reply", kReplyLimit)) << "the program answers on\n"
                                                            << server.process().stderrText();
  stopCleanly(server);
  EXPECT_FALSE(sharedSegmentExists(server.port()));
}

// "/quit" ends the World, not the program: the World answers nothing more,
// the gateway's own commands still do, and only a quit signal ends the
// program (with status 0).
// A "b_alloc" of no frames or channels, or of a negative count, is answered
// once, before the "/sync" sent after it, with a reason that names the size;
// the line says the same.
TEST_F(ServerTest, ABufferOfNoFramesOrChannelsIsRefusedWithItsSize) {
  struct Size {
    int32_t frames, channels;
  };
  const Size sizes[] = {{-1, 1}, {100, -1}, {0, 1}, {1, 0}, {-5, -5}};
  OscClient client(server->port());
  ASSERT_TRUE(client.ok());
  int32_t syncId = 0;
  for (const Size& size : sizes) {
    const std::string reason = "Buffer size not valid: " + std::to_string(size.frames) + " frames, " +
                               std::to_string(size.channels) + " channels (at least 1 of each).";
    SCOPED_TRACE(reason);
    const size_t before = client.received().size();
    client.send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(size.frames), OscArg::int32(size.channels)}));
    ASSERT_TRUE(client.sync(++syncId, kReplyLimit)) << server->process().stderrText();
    const std::vector<DecodedOscMessage> heard = client.received();
    ASSERT_EQ(heard.size(), before + 2) << "one answer, then /synced";
    const DecodedOscMessage& answer = heard[before];
    EXPECT_EQ(answer.address, "/fail");
    ASSERT_EQ(answer.args.size(), 3u);
    EXPECT_EQ(answer.args[0].asText(), "/b_alloc");
    EXPECT_EQ(answer.args[1].asText(), reason);
    EXPECT_EQ(answer.args[2].asInt32(), 0);
    EXPECT_EQ(heard[before + 1].address, "/synced");
    EXPECT_TRUE(server->process().waitForStderr("[synth] " + reason + "\n", kReplyLimit))
        << server->process().stderrText();
  }
  EXPECT_EQ(server->process().stderrText().find("memory allocation failed"), std::string::npos) << "nothing ran out";
}

// A real-time pool held in pieces smaller than a completion message: the
// staged "/cmd" that would copy it is answered "/fail" with the reason, its
// data goes to its cleanup, and the server answers on.
TEST(ServerMemory, ACompletionThePoolCannotHoldIsAnsweredWithFail) {
  RunningServer server({"-z", "128", "-m", "2048"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());
  SynthDefBuilder hold("hold");
  const int max = hold.addControl("max", 0.f);
  hold.controlUnit();
  hold.addUnit("DelayN", Rate::Audio, {hold.constant(0.f), hold.control(max), hold.constant(0.f)}, 1);
  client.send(defRecv(hold));
  ASSERT_TRUE(client.waitFor("/done")) << server.process().stderrText();
  // Delay lines of 2^k floats, from more than the pool down to 32 KB, each
  // size taken until it no longer fits.
  int32_t id = 1000;
  for (int k = 19; k >= 13; --k) {
    const float seconds = 0.75f * static_cast<float>(1 << k) / 48000.f;
    for (int n = 0; n < 8; ++n)
      client.send(sNew("hold", id++, 1, 0, {OscArg::string("max"), OscArg::float32(seconds)}));
    ASSERT_TRUE(client.sync(k)) << server.process().stderrText();
  }
  ASSERT_TRUE(server.process().waitForStderr("DelayN_Ctor: alloc failed", kReplyLimit)) << "the pool is full";

  const std::vector<uint8_t> completion(40000, 0);
  client.send(message("/cmd", {OscArg::string("pluginCmdDemo"), OscArg::float32(1.f), OscArg::float32(2.f),
                               OscArg::string("big"), OscArg::blob(completion)}));
  const auto failed = client.waitFor("/fail");
  ASSERT_TRUE(failed) << server.process().stderrText();
  ASSERT_GE(failed->args.size(), 2u);
  EXPECT_EQ(failed->args[0].asText(), "/cmd");
  EXPECT_EQ(failed->args[1].asText(), "alloc failed, increase server's memory allocation (e.g. via the -m option)");
  EXPECT_TRUE(server.process().waitForStderr("cmdCleanup a 1.2  b 3.4  x 1  y 2  name big", kReplyLimit))
      << server.process().stderrText();
  client.send(message("/status"));
  EXPECT_TRUE(client.waitFor("/status.reply")) << server.process().stderrText();
  EXPECT_TRUE(server.process().running());
  stopCleanly(server);
}

TEST_F(ServerTest, QuitEndsTheWorldButNotTheProgram) {
  OscClient client(server->port());
  client.send(message("/quit"));
  const auto done = client.waitFor("/done");
  ASSERT_TRUE(done && !done->args.empty()) << server->process().stderrText();
  EXPECT_EQ(done->args[0].asText(), "/quit");
  // The marker goes through the same queue after "/status": once it is
  // answered, a "/status.reply" would have come first.
  client.send(message("/status"));
  client.send(message("/clock/visibility/get", {OscArg::int32(5)}));
  ASSERT_TRUE(client.waitFor("/clock/visibility.reply")) << server->process().stderrText();
  for (const DecodedOscMessage& m : client.received()) EXPECT_NE(m.address, "/status.reply");
  EXPECT_TRUE(server->process().running());
  stopCleanly(*server);
}

TEST_F(ServerTest, ASecondServerOnTheSamePortIsRefusedAndTheFirstAnswersOn) {
  // The second cannot serve: it says why and ends with status 1, never
  // printing the banner of a server nobody can reach.
  ServerProcess second({"-u", std::to_string(server->port()), "--headless"});
  const std::optional<int> status = second.waitForExit(kStartLimit);
  const std::string err = second.stderrText();
  EXPECT_EQ(status, 1) << err;
  EXPECT_NE(err.find("[orvane] ERROR: "), std::string::npos) << err;
  EXPECT_EQ((second.stdoutText() + err).find("  UDP port "), std::string::npos) << second.stdoutText() << err;

  OscClient client(server->port());
  client.send(message("/status"));
  EXPECT_TRUE(client.waitFor("/status.reply"));
  EXPECT_TRUE(sharedSegmentExists(server->port())) << "the first server's segment is untouched";
}

// ---------------------------------------------------------------------------
// The README's example, with liblo's command-line client.

TEST_F(ServerTest, TheReadmeSineExampleWithOscsend) {
  if (std::system("command -v oscsend >/dev/null 2>&1") != 0) GTEST_SKIP() << "oscsend (liblo-tools) is not installed";
  const std::string to = "oscsend 127.0.0.1 " + std::to_string(server->port());
  const std::string def = std::string(ORVANE_SOURCE_DIR) + "/synthdefs/sine.hxsyndef";
  ASSERT_EQ(std::system((to + " /d_load s " + def).c_str()), 0);
  ASSERT_EQ(std::system((to + " /s_new siiisf sine 1000 0 0 freq 440").c_str()), 0);

  OscClient client(server->port());
  auto synths = [&] {
    client.send(message("/status"));
    const auto reply = client.waitFor("/status.reply");
    return reply ? reply->args.at(2).asInt32() : -1;
  };
  EXPECT_EQ(synths(), 1);
  ASSERT_EQ(std::system((to + " /n_free i 1000").c_str()), 0);
  EXPECT_EQ(synths(), 0);
}

}  // namespace
}  // namespace orvane::test
