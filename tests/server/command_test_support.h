// Shared pieces of the server-command tests: messages encoded with oscpack (an
// encoder independent of the server's own writer), performed through the
// command library as the engine performs them, and replies compared byte for
// byte with a readable text beside them for failure output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <osc/OscOutboundPacketStream.h>
#include <osc/OscReceivedElements.h>

#include "fixtures/world_fixture.h"
#include "node_test_support.h"
#include "server/graph_def.h"
#include "server/perform_osc.h"
#include "server/world.h"
#include "test-tools/synthdef_writer.h"
#include "test_osc_bytes.h"

namespace orvane::test {

// A message with the arguments streamed into oscpack in order.
template <typename... A>
std::string M(const char* address, const A&... args) {
  return Osc([&](osc::OutboundPacketStream& p) {
    p << osc::BeginMessage(address);
    ((p << args), ...);
    p << osc::EndMessage;
  });
}

// The "/done" reply of a command that took n.
inline std::string Done(const char* cmd, int32_t n) { return M("/done", cmd, n); }

// The same arguments addressed by command number (address word 0 0 0 n).
template <typename... A>
std::string Numbered(int32_t number, const A&... args) {
  return BigEndian32(number) + ArgsOf(M("/x", args...));
}

inline osc::Blob BlobOf(const std::string& bytes) {
  return osc::Blob(bytes.data(), static_cast<osc::osc_bundle_element_size_t>(bytes.size()));
}
inline osc::Blob BlobOf(const std::vector<uint8_t>& bytes) {
  return osc::Blob(bytes.data(), static_cast<osc::osc_bundle_element_size_t>(bytes.size()));
}

// A message as "address i:1 f:0.5 d:48000 s:text b:12", for failure output.
inline std::string Describe(const std::string& bytes) {
  try {
    osc::ReceivedMessage m(
        osc::ReceivedPacket(bytes.data(), static_cast<osc::osc_bundle_element_size_t>(bytes.size())));
    std::string s = m.AddressPattern();
    for (auto it = m.ArgumentsBegin(); it != m.ArgumentsEnd(); ++it) {
      char buf[64];
      if (it->IsInt32()) {
        std::snprintf(buf, sizeof buf, " i:%d", static_cast<int>(it->AsInt32()));
      } else if (it->IsFloat()) {
        std::snprintf(buf, sizeof buf, " f:%g", static_cast<double>(it->AsFloat()));
      } else if (it->IsDouble()) {
        std::snprintf(buf, sizeof buf, " d:%.17g", it->AsDouble());
      } else if (it->IsString()) {
        s += " s:";
        s += it->AsString();
        continue;
      } else if (it->IsBlob()) {
        const void* data;
        osc::osc_bundle_element_size_t size;
        it->AsBlob(data, size);
        std::snprintf(buf, sizeof buf, " b:%d", static_cast<int>(size));
      } else {
        std::snprintf(buf, sizeof buf, " %c:?", it->TypeTag());
      }
      s += buf;
    }
    return s;
  } catch (const std::exception& e) {
    return std::string("<not an OSC message: ") + e.what() + ">";
  }
}

inline std::vector<std::string> Describe(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const std::string& m : messages) out.push_back(Describe(m));
  return out;
}

// The World with the node test units registered; messages from client 1
// unless said otherwise.
class CommandsTest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    ASSERT_NE(world, nullptr);
    RegisterNodeTestUnits();
    ProbeLog().clear();
    ResetMirror(world);
    TakeLog();
  }

  // Performs a message as the engine does; returns the handler's code.
  int32_t Send(const std::string& message, uint32_t client = 1) {
    const ExactBytes bytes(message);
    const ReplyRoute route = Route(client);
    return PerformOSCMessage(world, bytes.size(), bytes.data(), &route);
  }

  void SendBundle(const std::vector<std::string>& elements, uint32_t client = 1) {
    const ExactBytes bytes(Bundle(elements));
    const OscPacket packet{bytes.data(), bytes.size(), Route(client)};
    PerformOSCBundleTop(world, &packet);
  }

  // The replies sent since the last call, as bytes (and their clients).
  std::vector<std::string> Replies(std::vector<uint64_t>* clients = nullptr) {
    std::vector<std::string> out;
    for (const CapturedReply& r : TakeReplies()) {
      out.push_back(r.bytes);
      if (clients) clients->push_back(r.client);
    }
    return out;
  }

  // Exact bytes, with readable texts when they differ.
  void ExpectReplies(const std::vector<std::string>& expected, const std::string& context = "") {
    const std::vector<std::string> got = Replies();
    EXPECT_EQ(Describe(got), Describe(expected)) << context;
    EXPECT_EQ(got, expected) << context;
  }

  int32_t NodeCount() const { return static_cast<int32_t>(world->mNumGraphs + world->mNumGroups); }
};

// "ctl": controls freq 440 (0), amp 0.5 (1), pair (1, 2) (2, 3) and last 7
// (4), one probe unit.
inline SynthDefBuilder ControlDef(const std::string& name = "ctl") {
  SynthDefBuilder def(name);
  def.addControl("freq", 440.f);
  def.addControl("amp", 0.5f);
  def.addControls("pair", {1.f, 2.f});
  def.addControl("last", 7.f);
  def.addUnit("NodesProbe", Rate::Control, {}, 0);
  return def;
}

inline std::string Fail(const char* cmd, const char* text) { return M("/fail", cmd, text); }

// A synth's controls as text: values with %g, mappings as "c<bus>" or
// "a<bus>"; "<no synth>" when there is no synth of that ID.
inline std::string ControlsText(World* world, int32_t id) {
  Graph* g = World_FindGraph(world, id);
  if (!g) return "<no synth>";
  std::string s;
  for (uint32_t i = 0; i < g->mNumControls; ++i) {
    if (i) s += " ";
    char buf[32];
    if (g->mControlRates[i] == kControlMappedToControlBus) {
      std::snprintf(buf, sizeof buf, "c%td", g->mMapControls[i] - world->mControlBuses);
    } else if (g->mControlRates[i] == kControlMappedToAudioBus) {
      std::snprintf(buf, sizeof buf, "a%d", g->mAudioBusOfControl[i]);
      EXPECT_EQ(g->mMapControls[i], world->mAudioBuses + g->mAudioBusOfControl[i] * world->mBlockSize);
    } else {
      EXPECT_EQ(g->mMapControls[i], &g->mControls[i]);
      std::snprintf(buf, sizeof buf, "%g", static_cast<double>(g->mControls[i]));
    }
    s += buf;
  }
  return s;
}

// A command case against a built tree: the messages performed in order (the
// last one checked), its code, the replies to the sender (exact bytes), the
// notifications of the block after, and the tree left.
struct TreeCase {
  const char* what;
  std::vector<std::string> messages;
  int32_t code;
  std::vector<std::string> replies;
  std::vector<std::string> notes;
  const char* tree;
};

// Commands against a tree of synths made from "ctl": client 1 sends the
// commands, client 2 watches the notifications.
class TreeCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    ASSERT_NE(InstallDef(world, ControlDef().bytes(2), "ctl"), nullptr);
    ASSERT_GE(World_RegisterClient(world, Route(2), 2), 0);
    ResetMirror(world);
  }

  void TearDown() override {
    if (world) GraphDef_FreeAll(world);
    CommandsTest::TearDown();
  }

  // Frees every node, performs the messages, checks the tree they built and
  // drops what building it sent and logged.
  void BuildTree(const std::vector<std::string>& messages, const char* tree) {
    Send(M("/g_freeAll", 0));
    for (const std::string& m : messages) {
      ASSERT_EQ(Send(m), 0) << Describe(m);
    }
    ASSERT_EQ(TreeText(world->mTopGroup), tree);
    Notes();
    Replies();
    TakeLog();
  }

  // The notifications the next block sends to client 2, as texts.
  std::vector<std::string> Notes() {
    RunBlock();
    std::vector<std::string> out;
    for (const CapturedReply& r : TakeReplies()) {
      EXPECT_EQ(r.client, 2u) << MessageText(r.bytes);
      out.push_back(MessageText(r.bytes));
    }
    return out;
  }

  // Performs a case on the tree built before it and checks all it names.
  void ExpectTreeCase(const TreeCase& c) {
    int32_t code = 0;
    for (const std::string& m : c.messages) code = Send(m);
    EXPECT_EQ(code, c.code);
    ExpectReplies(c.replies);
    EXPECT_EQ(Notes(), c.notes);
    EXPECT_EQ(TreeText(world->mTopGroup), c.tree);
    ExpectMirrorMatchesTree(world);
  }
};

}  // namespace orvane::test
