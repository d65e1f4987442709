// The Link units inside this system as a process, driven line by line over
// stdin for the Link unit tests (which run it in a private network
// namespace beside tests/clock/peers/link_peer): a published SuperClock and
// a World with one synth holding a control-rate "LinkTempo" (gate, beats per
// second as its controls). Every command that renders runs one block.
//
// Commands (one per line; each answered by one line):
//   linkclock N   "/cmd" "linkclock" N                 -> "ok"
//   tempo X       LinkTempo gate 1, X / 60 per second   -> "ok <output>"
//   read          LinkTempo gate 0                      -> "tempo <output x 60>"
//   status        -> "status enabled=N peers=N"
//   quit
#include <cstdio>
#include <sstream>
#include <string>

#include <osc/OscOutboundPacketStream.h>

#include "clock/super_clock.h"
#include "engine/services/published_super_clock.h"
#include "fixtures/peer_commands.h"
#include "server/graph.h"
#include "test-tools/render_harness.h"
#include "test-tools/synthdef_writer.h"

int main() {
  using namespace orvane;
  // The clock outlives the World, whose units hold its session.
  SuperClock clock;
  if (!SuperClock_Publish(&clock)) return 2;
  int status = 0;
  {
    test::RenderHarness h(64);
    test::SynthDefBuilder d("tempo");
    d.addControl("gate", 0.f);
    d.addControl("bps", 2.f);
    d.controlUnit();
    d.addUnit("LinkTempo", test::Rate::Control, {d.control(0), d.control(1)}, 1);
    if (!h.AddDef(d) || h.NewSynth("tempo", 1000) != 0) return 3;
    const auto output = [&] {
      h.RenderBlock();
      Graph* g = h.Synth(1000);
      return g ? g->mUnits[g->mNumUnits - 1]->mOutBuf[0][0] : -2.f;
    };
    peers::serveCommands([&](const std::string& command, std::istringstream& in) {
      if (command == "linkclock") {
        char buffer[128];
        osc::OutboundPacketStream p(buffer, sizeof buffer);
        p << osc::BeginMessage("/cmd") << "linkclock" << static_cast<osc::int32>(peers::nextArg(in)) << osc::EndMessage;
        std::printf(h.Perform(std::string(p.Data(), p.Size())) == 0 ? "ok\n" : "failed\n");
      } else if (command == "tempo") {
        h.Set(1000, "bps", peers::nextArg<float>(in) / 60.f);
        h.Set(1000, "gate", 1.f);
        std::printf("ok %f\n", output());
      } else if (command == "read") {
        h.Set(1000, "gate", 0.f);
        std::printf("tempo %.3f\n", output() * 60.0);
      } else if (command == "status") {
        std::printf("status enabled=%d peers=%llu\n", clock.isLinkEnabled() ? 1 : 0,
                    static_cast<unsigned long long>(clock.numPeers()));
      } else {
        return false;
      }
      return true;
    });
  }
  SuperClock_Unpublish(&clock);
  return status;
}
