// The Link units with real Link: this system (link_units_probe, a World with
// "LinkTempo" and a published SuperClock) and a plain Link peer in a private
// network namespace. "linkclock" 1 switches Link on, the unit reads a tempo
// the peer sets and sets one the peer then sees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fixtures/link_namespace_pair.h"

namespace orvane {
namespace {

using test::eventually;
using test::NamespacePair;
using test::Status;

TEST(LinkUnitsWithLink, LinkclockAndLinkTempoReachAPeer) {
  NamespacePair pair;
  std::string error;
  if (!pair.start(ORVANE_LINK_UNITS_PROBE, ORVANE_LINK_PEER, &error)) {
    if (::geteuid() != 0) GTEST_SKIP() << error << " (needs root or user namespaces)";
    FAIL() << error;
  }
  ASSERT_EQ(pair.probe("linkclock 1"), "ok");
  Status probe, peer;
  ASSERT_TRUE(eventually([&] { return pair.probeStatus()["enabled"] == "1"; })) << "linkclock 1 left Link off";
  ASSERT_EQ(pair.peer("enable 1"), "ok");
  ASSERT_TRUE(eventually([&] {
    probe = pair.probeStatus();
    peer = pair.peerStatus();
    return probe["peers"] == "1" && peer["peers"] == "1";
  })) << "probe peers="
      << probe["peers"] << " peer peers=" << peer["peers"];

  // The peer's tempo reaches the unit; the unit's tempo reaches the peer.
  ASSERT_EQ(pair.peer("tempo 90"), "ok");
  EXPECT_TRUE(eventually([&] { return pair.probe("read") == "tempo 90.000"; }));
  EXPECT_EQ(pair.probe("tempo 120"), "ok 2.000000");
  EXPECT_TRUE(eventually([&] { return pair.peerStatus()["tempo"] == "120.000"; }))
      << "peer tempo=" << pair.peerStatus()["tempo"];

  ASSERT_EQ(pair.probe("linkclock 0"), "ok");
  EXPECT_TRUE(eventually([&] { return pair.probeStatus()["enabled"] == "0"; }));
  EXPECT_EQ(pair.probe("read"), "tempo -60.000") << "the unit's -1 without Link";
  EXPECT_TRUE(pair.stop()) << "the probe or the peer did not end cleanly";
}

}  // namespace
}  // namespace orvane
