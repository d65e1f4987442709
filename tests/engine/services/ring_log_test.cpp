// The ring logger: what reaches the rings as "/orvane/debug" (read back and
// parsed with oscpack), the cuts at 1,024 and 960 bytes, the ring chosen by
// thread and gateway state, the metrics, silence before set-up, and the
// host's line printer under ORVANE_QUIET.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <osc/OscReceivedElements.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/services/ring_log.h"
#include "fixtures/engine_area_fixture.h"
#include "platform/host_log.h"

namespace orvane {
namespace {

struct Posted {
  uint32_t source, kind;
  std::string text;
};

void parseDebug(void* ctx, uint32_t source, uint32_t kind, const uint8_t* p, uint32_t n, uint32_t) {
  osc::ReceivedMessage m(osc::ReceivedPacket(reinterpret_cast<const char*>(p), std::size_t{n}));
  EXPECT_STREQ(m.AddressPattern(), "/orvane/debug");
  EXPECT_STREQ(m.TypeTags(), "s");
  EXPECT_EQ(n % 4, 0u);
  static_cast<std::vector<Posted>*>(ctx)->push_back({source, kind, m.ArgumentsBegin()->AsString()});
}

std::vector<Posted> drainOut() {
  std::vector<Posted> got;
  drain_out_ring(parseDebug, &got, 0);
  return got;
}
std::vector<Posted> drainNotify() {
  std::vector<Posted> got;
  drain_notify_ring(parseDebug, &got, 0);
  return got;
}

using RingLog = test::EngineAreaTest;

TEST_F(RingLog, TextIsCutAt1024ThenAt960) {
  const struct {
    bool formatted;  // ring_log, else ring_log_text
    size_t length;
    int32_t result;
    size_t posted;
  } cases[] = {
      {true, 10, 10, 10},      {true, 959, 959, 959},   {true, 960, 960, 960},
      {true, 1000, 1000, 960}, {true, 1023, 1023, 960}, {true, 2000, 1023, 960},
      {false, 1, 1, 1},        {false, 961, 961, 960},  {false, 2000, 2000, 960},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.formatted ? "ring_log " : "ring_log_text ") + std::to_string(c.length));
    std::string text;
    for (size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
    const uint32_t texts = metrics->debugTextsPosted.load();
    const uint32_t bytes = metrics->debugTextBytes.load();
    const int32_t r =
        c.formatted ? ring_log("%s", text.c_str()) : ring_log_text(text.data(), static_cast<int32_t>(text.size()));
    EXPECT_EQ(r, c.result);
    auto got = drainOut();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, text.substr(0, c.posted));
    EXPECT_EQ(metrics->debugTextsPosted.load() - texts, 1u);
    EXPECT_EQ(metrics->debugTextBytes.load() - bytes, c.posted);
  }
  // Formatting takes effect.
  EXPECT_EQ(ring_log("[x] %d %s", 42, "ok"), 9);
  auto got = drainOut();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "[x] 42 ok");
}

TEST_F(RingLog, RingChosenByThreadAndGatewayState) {
  const struct {
    bool audioThread, gatewayRunning, viaNotify;
  } cases[] = {
      {false, false, false},  // before the gateway runs, text waits in the OUT ring
      {true, false, false},
      {true, true, false},  // the audio thread writes only the OUT ring
      {false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "audio " << c.audioThread << " gateway " << c.gatewayRunning);
    engine_set_gateway_running(c.gatewayRunning);
    {
      engine_set_audio_thread(c.audioThread);
      EXPECT_EQ(ring_log("line"), 4);
      engine_set_audio_thread(false);
    }
    auto out = drainOut();
    auto notify = drainNotify();
    auto& used = c.viaNotify ? notify : out;
    EXPECT_EQ(out.size() + notify.size(), 1u);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].text, "line");
    EXPECT_EQ(used[0].source, 0u);
    EXPECT_EQ(used[0].kind, 2u);
  }
}

TEST_F(RingLog, NothingBeforeSetUp) {
  engine_set_initialised(false);
  EXPECT_EQ(ring_log("hello %d", 1), 0);
  EXPECT_EQ(ring_log_text("hello", 5), 0);
  post_ring_line(RingLine::Engine, "hello", 5);
  engine_set_initialised(true);
  EXPECT_TRUE(drainOut().empty());
  EXPECT_EQ(metrics->debugTextsPosted.load(), 0u);
  EXPECT_EQ(metrics->debugTextBytes.load(), 0u);

  // Nor without an engine area at all.
  engine_detach_area();
  EXPECT_EQ(ring_log("hello"), 0);
  EXPECT_EQ(engine_shared_base(), nullptr);

  // An absent or empty text posts nothing.
  SetUp();
  EXPECT_EQ(ring_log_text(nullptr, 5), 0);
  EXPECT_EQ(ring_log_text("x", 0), 0);
  EXPECT_TRUE(drainOut().empty());
}

// Lines stop while the OUT ring is more than three quarters full: a flood of
// diagnostics (malformed packets from a client, say) loses lines, never the
// replies that share the ring.
TEST_F(RingLog, LinesLeaveRoomForRepliesInTheOutRing) {
  AudioThreadScope audio;
  const std::string text(900, 'q');
  for (int i = 0; i < 1000; ++i) ring_log("%s", text.c_str());
  EXPECT_EQ(control->statusFlags.load(), 0u);
  EXPECT_GT(metrics->dropped.load(), 0u);
  EXPECT_GE(engine_out_ring_free_bytes(), kOutRingSize / 4);
  // A quarter of the ring of replies still goes in.
  const std::string reply(1000, 'r');
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(write_engine_out_ring(kOutKindReply, 7, reply.data(), static_cast<uint32_t>(reply.size()))) << i;
  struct Kinds {
    uint32_t lines = 0;
    uint32_t replies = 0;
  } kinds;
  drain_out_ring(
      [](void* ctx, uint32_t, uint32_t kind, const uint8_t*, uint32_t, uint32_t) {
        auto* k = static_cast<Kinds*>(ctx);
        (kind == kOutKindReply ? k->replies : k->lines)++;
      },
      &kinds, 0);
  EXPECT_EQ(kinds.replies, 30u);
  EXPECT_GT(kinds.lines, 30u);
}

// hostLogUnlessQuiet reads ORVANE_QUIET once per process, so each value is tried in a
// child process with stderr captured.
std::string hostLogInChild(const char* quiet) {
  int out[2];
  if (pipe(out) != 0) return "<pipe failed>";
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    dup2(out[1], STDERR_FILENO);
    if (quiet)
      setenv("ORVANE_QUIET", quiet, 1);
    else
      unsetenv("ORVANE_QUIET");
    platform::hostLogUnlessQuiet("[orvane] state: %s -> %s (%s)\n", "booting", "running", "boot");
    (void)platform::flushHostLog();
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return text;
}

TEST(HostLog, OrvaneQuietSilencesTheHostLines) {
  const std::string line = "[orvane] state: booting -> running (boot)\n";
  const struct {
    const char* value;
    bool printed;
  } cases[] = {
      {nullptr, true}, {"", true}, {"0", true}, {"0abc", true}, {"1", false}, {"yes", false}, {" 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(hostLogInChild(c.value), c.printed ? line : "");
  }
}

TEST_F(RingLog, OrvaneQuietDoesNotSilenceTheDebugTextLog) {
  // The debug-text log ends at the host's log sink; ORVANE_QUIET governs
  // only the host's own stderr lines.
  setenv("ORVANE_QUIET", "1", 1);
  EXPECT_EQ(ring_log("still here"), 10);
  unsetenv("ORVANE_QUIET");
  auto got = drainOut();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "still here");
}

}  // namespace
}  // namespace orvane
