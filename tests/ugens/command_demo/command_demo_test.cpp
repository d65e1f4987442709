// The command demonstration family through the server's own "/cmd" and
// "/u_cmd": the staged lines in their order, the "/done" replies, the value
// the unit outputs, the refusals, and data that is released however the
// unit ends (the sanitizer build's leak check holds the line).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/command_demo/command_demo_units.h"
#include "ugens/demand_render.h"

namespace orvane {
namespace {

using test::DemandRig;
using test::OscMessage;
using test::Rate;
using test::SynthDefBuilder;

std::string PlugInCmd(float x, float y, const char* name) {
  return OscMessage("/cmd", [&](auto& p) { p << "pluginCmdDemo" << x << y << name; });
}

std::string Done(const char* name) {
  return OscMessage("/done", [&](auto& p) { p << name; });
}

std::vector<std::string> Replies(DemandRig& rig) {
  std::vector<std::string> out;
  for (const auto& r : rig.h.harness().TakeReplies()) out.push_back(r.bytes);
  return out;
}

TEST(CommandDemo, PlugInCommandRunsEveryStageInsideTheCall) {
  DemandRig rig;
  rig.h.TakeLog();
  rig.h.harness().TakeReplies();
  ASSERT_EQ(rig.h.Perform(PlugInCmd(1, 2, "abc")), 0);
  std::vector<std::string> log = rig.h.TakeLog();
  ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0].rfind("->cmdDemoFunc 0x", 0), 0u) << log[0];
  const std::vector<std::string> rest(log.begin() + 1, log.end());
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "cmdStage2 a 1.2  b 3.4  x 1  y 2  name abc\n",
                      "cmdStage3 a 1.2  b 3.4  x 1  y 2  name abc\n",
                      "cmdStage4 a 1.2  b 3.4  x 1  y 2  name abc\n",
                      "cmdCleanup a 1.2  b 3.4  x 1  y 2  name abc\n",
                      "<-cmdDemoFunc\n",
                  }));
  EXPECT_EQ(Replies(rig), std::vector<std::string>{Done("pluginCmdDemo")});

  // "fail" stops after stage 2; the cleanup still runs; no "/done".
  ASSERT_EQ(rig.h.Perform(PlugInCmd(1, 2, "fail")), 0);
  log = rig.h.TakeLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1], "cmdStage2 a 1.2  b 3.4  x 1  y 2  failed!\n");
  EXPECT_EQ(log[2], "cmdCleanup a 1.2  b 3.4  x 1  y 2  name fail\n");
  EXPECT_EQ(log[3], "<-cmdDemoFunc\n");
  EXPECT_TRUE(Replies(rig).empty());

  // Missing arguments read as 0 and the empty name.
  ASSERT_EQ(rig.h.Perform(OscMessage("/cmd", [](auto& p) { p << "pluginCmdDemo"; })), 0);
  log = rig.h.TakeLog();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[1], "cmdStage2 a 1.2  b 3.4  x 0  y 0  name \n");
}

// A completion message the pool cannot hold makes the runner raise. It has
// then passed the command's data to the cleanup, as whenever it raises: the
// demo freed the data a second time on that path. The data goes once, and
// the pool is whole again.
TEST(CommandDemo, AFailedRunFreesTheDataOnce) {
  DemandRig rig;
  // The pool held in pieces smaller than the completion.
  PluginInterface* ft = PluginInterface_Get();
  std::vector<void*> held;
  for (size_t size = size_t{1} << 22; size >= 16384; size /= 2)
    while (void* p = ft->rtAlloc(rig.h.world(), size)) held.push_back(p);
  const size_t freeBefore = World_FreeRtMemory(rig.h.world());
  const std::vector<char> big(40000, 'x');
  rig.h.TakeLog();
  rig.h.Perform(OscMessage("/cmd", [&](auto& p) {
    p << "pluginCmdDemo" << 1.f << 2.f << "big"
      << osc::Blob(big.data(), static_cast<osc::osc_bundle_element_size_t>(big.size()));
  }));
  EXPECT_EQ(test::CountLines(rig.h.TakeLog(), "cmdCleanup a 1.2  b 3.4  x 1  y 2  name big\n"), 1);
  EXPECT_EQ(World_FreeRtMemory(rig.h.world()), freeBefore);
  for (void* p : held) ft->rtFree(rig.h.world(), p);
  // Still a working command.
  ASSERT_EQ(rig.h.Perform(PlugInCmd(1, 2, "abc")), 0);
  EXPECT_EQ(test::CountLines(rig.h.TakeLog(), "cmdCleanup a 1.2  b 3.4  x 1  y 2  name abc\n"), 1);
}

TEST(CommandDemo, UnitCommands) {
  DemandRig rig;
  SynthDefBuilder d("demo");
  const int u = d.addUnit("UnitCmdDemo", Rate::Control, {}, 1);
  ASSERT_TRUE(rig.Start(d));
  auto uCmd = [&](auto&& args) {
    return rig.h.Perform(OscMessage("/u_cmd", [&](auto& p) {
      p << 1000 << u;
      args(p);
    }));
  };
  rig.h.TakeLog();
  rig.h.harness().TakeReplies();

  ASSERT_EQ(uCmd([](auto& p) { p << "setValue" << 0.25f; }), 0);
  EXPECT_EQ(rig.h.TakeLog(), std::vector<std::string>{"UnitCmdTest: set value to 0.250000\n"});
  rig.h.RenderBlock();
  EXPECT_EQ(rig.unit(u)->mOutBuf[0][0], 0.25f);

  // Sizes below 1 and above the cap start nothing.
  for (const int32_t size : {0, -4, kTestCommandMaxFloats + 1, 0x7FFFFFFF}) {
    ASSERT_EQ(uCmd([&](auto& p) { p << "testCommand" << size << 1.f; }), 0);
    char line[96];
    std::snprintf(line, sizeof line, "UnitCmdDemo: bad size %d for 'testCommand'\n", size);
    EXPECT_EQ(rig.h.TakeLog(), std::vector<std::string>{line});
  }
  // A negative fill value fails in stage 2: no reply.
  ASSERT_EQ(uCmd([](auto& p) { p << "testCommand" << 4 << -1.f; }), 0);
  EXPECT_EQ(rig.h.TakeLog(), std::vector<std::string>{"UnitCmdDemo: 'testCommand' failed with -1.000000\n"});
  EXPECT_TRUE(Replies(rig).empty());

  // Two good runs: the second frees the first's data in its stage 4; the
  // completion message runs after stage 3.
  const std::string completion = OscMessage("/c_set", [](auto& p) { p << 3 << 7.f; });
  ASSERT_EQ(uCmd([&](auto& p) {
              p << "testCommand" << 4 << 0.5f
                << osc::Blob(completion.data(), static_cast<osc::osc_bundle_element_size_t>(completion.size()));
            }),
            0);
  const std::vector<std::string> run = {
      "UnitCmdDemo_stage2 (NRT): allocate 4 floats\n",
      "UnitCmdDemo_stage3 (RT): swap data\n",
      "UnitCmdDemo_stage4 (NRT): free data\n",
  };
  EXPECT_EQ(rig.h.TakeLog(), run);
  EXPECT_EQ(Replies(rig), std::vector<std::string>{Done("testCommand")});
  EXPECT_EQ(rig.h.ControlBus(3), 7.f);
  ASSERT_EQ(uCmd([](auto& p) { p << "testCommand" << 8 << 2.f; }), 0);
  EXPECT_EQ(rig.h.TakeLog(),
            (std::vector<std::string>{"UnitCmdDemo_stage2 (NRT): allocate 8 floats\n", run[1], run[2]}));

  // The synth ends holding data: no thread takes the job, so the destructor
  // releases it at once and says so.
  ASSERT_EQ(rig.h.Free(1000), 0);
  rig.h.RenderBlock();
  EXPECT_EQ(test::CountLines(rig.h.TakeLog(), "UnitCmdDemo: no thread takes the job, free data in the destructor.\n"),
            1);
}

TEST(CommandDemo, AudioRateHoldsTheValueOverTheBlock) {
  DemandRig rig;
  SynthDefBuilder d("demoa");
  const int u = d.addUnit("UnitCmdDemo", Rate::Audio, {}, 1);
  ASSERT_TRUE(rig.Start(d));
  ASSERT_EQ(rig.h.Perform(OscMessage("/u_cmd", [&](auto& p) { p << 1000 << u << "setValue" << -2.f; })), 0);
  rig.h.RenderBlock();
  for (int j = 0; j < 64; ++j) ASSERT_EQ(rig.unit(u)->mOutBuf[0][j], -2.f);
}

}  // namespace
}  // namespace orvane
