// The engine's own "/orvane/" and "/clock/" commands on the real program,
// driven over UDP by an external OSC client: every command as a row of
// (message -> the exact replies it draws), recording read back with
// libsndfile, the clock-offset word read from the shared segment, and the
// device commands on a JACK dummy server.
//
// Each row is followed by a marker ("/clock/visibility/get" with a fresh id)
// that goes through the same control queue: everything the row drew arrives
// before the marker's reply, so "no reply" is checked exactly, not by a
// time-out. The marker's reply also shows that Link stayed off: these tests
// run on the machine's own interfaces and must never enable it.
#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clock/clock_state.h"
#include "engine/services/shared_segment_layout.h"
#include "fixtures/frame_client.h"
#include "fixtures/jack_dummy_server.h"
#include "fixtures/running_server_test.h"
#include "fixtures/sanitizer_build.h"
#include "fixtures/temp_folder.h"
#include "test-tools/loopback_port.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

DecodedOscMessage reply(std::string address, std::vector<OscArg> args = {}) {
  return DecodedOscMessage{std::move(address), std::move(args)};
}

std::string describe(const std::vector<DecodedOscMessage>& messages) {
  std::string text;
  for (const DecodedOscMessage& m : messages) text += "\n  " + m.address + argsText(m.args);
  return text.empty() ? " (nothing)" : text;
}

class ControlSession {
 public:
  explicit ControlSession(uint16_t port) : client(port) {}

  // Sends the request, then the marker, and returns everything that arrived
  // between the two (the marker's reply left out). Empty with a failure when
  // the marker does not come back.
  std::vector<DecodedOscMessage> exchange(const Bytes& request, std::chrono::milliseconds limit = kReplyLimit,
                                          bool* arrivedOut = nullptr) {
    const size_t before = client.received().size();
    const int32_t marker = ++mMarker + 100000;
    client.send(request);
    client.send(message("/clock/visibility/get", {OscArg::int32(marker)}));
    std::vector<DecodedOscMessage> between;
    const bool arrived = client.waitUntil(
        [&](const std::vector<DecodedOscMessage>& all) {
          for (size_t i = before; i < all.size(); ++i) {
            if (all[i].address == "/clock/visibility.reply" && all[i].args.size() == 2 &&
                all[i].args[1].asInt32() == marker) {
              between.assign(all.begin() + static_cast<std::ptrdiff_t>(before),
                             all.begin() + static_cast<std::ptrdiff_t>(i));
              EXPECT_EQ(all[i].args[0].asInt32(), 0) << "Link must stay off outside a private network";
              return true;
            }
          }
          return false;
        },
        limit);
    if (arrivedOut)
      *arrivedOut = arrived;
    else
      EXPECT_TRUE(arrived) << "the marker " << marker << " never came back";
    return between;
  }

  // The first message at the address that arrives after the request was
  // sent, however late (a reply from the engine worker).
  std::optional<DecodedOscMessage> nextReply(const Bytes& request, std::string_view address) {
    const size_t before = client.received().size();
    client.send(request);
    std::optional<DecodedOscMessage> found;
    client.waitUntil(
        [&](const std::vector<DecodedOscMessage>& all) {
          for (size_t i = before; i < all.size() && !found; ++i)
            if (all[i].address == address) found = all[i];
          return found.has_value();
        },
        kReplyLimit);
    return found;
  }

  // A recording's start or stop is answered by the recording's thread once
  // its file work is done, so possibly after later requests: its one answer,
  // however late.
  std::vector<DecodedOscMessage> recordingAnswer(const Bytes& request) {
    const std::string address(reinterpret_cast<const char*>(request.data()));
    const std::optional<DecodedOscMessage> found = nextReply(request, address + ".reply");
    return found ? std::vector<DecodedOscMessage>{*found} : std::vector<DecodedOscMessage>{};
  }

  OscClient client;

 private:
  int32_t mMarker = 0;
};

// The server's shared segment, mapped for reading while the test runs.
class SegmentView {
 public:
  explicit SegmentView(uint16_t port) {
    const int fd = ::shm_open(("/Orvane_" + std::to_string(port)).c_str(), O_RDONLY, 0);
    if (fd < 0) return;
    void* mapped = ::mmap(nullptr, kSharedSegmentSize, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped != MAP_FAILED) mBase = static_cast<const uint8_t*>(mapped);
  }
  ~SegmentView() {
    if (mBase) ::munmap(const_cast<uint8_t*>(mBase), kSharedSegmentSize);
  }
  SegmentView(const SegmentView&) = delete;
  SegmentView& operator=(const SegmentView&) = delete;

  [[nodiscard]] bool mapped() const { return mBase != nullptr; }
  // The engine area's record at the offset.
  template <typename T>
  [[nodiscard]] const T* engineArea(uint32_t offset) const {
    return reinterpret_cast<const T*>(mBase + kEngineAreaSegmentOffset + offset);
  }

 private:
  const uint8_t* mBase = nullptr;
};

class EngineControlTest : public RunningServerTest {
 protected:
  void start(const std::vector<std::string>& env = {}, const std::vector<std::string>& args = {}) {
    std::vector<std::string> all{"-z", "128"};
    all.insert(all.end(), args.begin(), args.end());
    startServer(all, env);
    if (HasFatalFailure()) return;
    session = std::make_unique<ControlSession>(server->port());
    ASSERT_TRUE(session->client.ok());
  }
  void TearDown() override {
    session.reset();
    RunningServerTest::TearDown();
  }

  struct Row {
    const char* what;
    Bytes request;
    std::vector<DecodedOscMessage> replies;
  };
  void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      const bool recording =
          std::string_view(reinterpret_cast<const char*>(row.request.data())).starts_with("/orvane/record/");
      const std::vector<DecodedOscMessage> got =
          recording ? session->recordingAnswer(row.request) : session->exchange(row.request);
      EXPECT_EQ(got, row.replies) << row.what << "\nexpected:" << describe(row.replies) << "\ngot:" << describe(got)
                                  << "\n"
                                  << server->process().stderrText();
    }
  }

  std::unique_ptr<ControlSession> session;
};

TEST_F(EngineControlTest, OrvaneCommandsAnswerAsTheTableSays) {
  TempFolder folder("control");
  ASSERT_FALSE(folder.path().empty());
  const std::string pipe = folder.file("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  start();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Bytes shortMessage = {'/', 'o', 'r', 'v', 'a', 'n', 'e', '/', 'n', 'o', 't', 'i', 'f', 'y', 0, 0};
  const std::string longInput(256, 'i');
  // A folder whose path is as long as a recording path may be: the refusal
  // that echoes it is answered whole.
  std::string longFolder = folder.path();
  while (longFolder.size() < 4095 - 256) {
    longFolder += "/" + std::string(std::min<size_t>(200, 4095 - 256 - longFolder.size()), 'f');
    ASSERT_EQ(::mkdir(longFolder.c_str(), 0700), 0) << longFolder.size();
  }
  longFolder += "/" + std::string(4094 - longFolder.size() - 1, 'g');
  ASSERT_EQ(longFolder.size(), 4094u);
  ASSERT_EQ(::mkdir(longFolder.c_str(), 0700), 0);
  longFolder += "/";

  runRows({
      {"notify: the version, then this client's state snapshot",
       message("/orvane/notify"),
       {reply("/orvane/notify.reply", {OscArg::int32(1), OscArg::string("0.71.0")}),
        reply("/orvane/statechange", {OscArg::string("running"), OscArg::string("snapshot")})}},
      {"notify/unregister answers nothing", message("/orvane/notify/unregister"), {}},
      {"notify/clear answers nothing", message("/orvane/notify/clear"), {}},
      {"summary goes to the log, no client", message("/orvane/summary"), {}},
      {"devices/current without a device: empty texts and zeros",
       message("/orvane/devices/current"),
       {reply("/orvane/devices/current.reply", {OscArg::string(""), OscArg::string(""), OscArg::float32(0.f),
                                                OscArg::int32(0), OscArg::int32(0), OscArg::int32(0)})}},
      {"devices/switch with a lone rate is scheduled and acknowledged at once",
       message("/orvane/devices/switch", {OscArg::float32(48000.f)}),
       {reply("/orvane/devices/switch.reply", {OscArg::int32(1)})}},
      {"devices/switch with a rate that is not a number is refused",
       message("/orvane/devices/switch", {OscArg::string("Out"), OscArg::float32(nan)}),
       {reply("/orvane/devices/switch.reply", {OscArg::int32(0), OscArg::string("invalid sample rate")})}},
      {"devices/switch with an infinite rate is refused",
       message("/orvane/devices/switch", {OscArg::float32(inf)}),
       {reply("/orvane/devices/switch.reply", {OscArg::int32(0), OscArg::string("invalid sample rate")})}},
      {"devices/switch with a negative buffer size is refused",
       message("/orvane/devices/switch", {OscArg::string("Out"), OscArg::float32(48000.f), OscArg::int32(-4)}),
       {reply("/orvane/devices/switch.reply", {OscArg::int32(0), OscArg::string("invalid buffer size")})}},
      {"devices/report to a number that is no port does nothing",
       message("/orvane/devices/report", {OscArg::int32(70000)}),
       {}},
      // A rate no device means: the World and the headless driver would
      // render a block every few seconds, or never.
      {"devices/switch to half a hertz is refused",
       message("/orvane/devices/switch", {OscArg::float32(0.5f)}),
       {reply("/orvane/devices/switch.reply", {OscArg::int32(0), OscArg::string("invalid sample rate")})}},
      {"devices/switch to 1 Hz is refused",
       message("/orvane/devices/switch", {OscArg::float32(1.f)}),
       {reply("/orvane/devices/switch.reply", {OscArg::int32(0), OscArg::string("invalid sample rate")})}},
      {"devices/switch to 7999 Hz is refused",
       message("/orvane/devices/switch", {OscArg::string("Out"), OscArg::float32(7999.f)}),
       {reply("/orvane/devices/switch.reply", {OscArg::int32(0), OscArg::string("invalid sample rate")})}},
      {"devices/reopen on a headless server: no device layer to rebuild",
       message("/orvane/devices/reopen"),
       {reply("/orvane/devices/reopen.reply",
              {OscArg::int32(0), OscArg::string("no audio device manager (headless)")})}},
      {"drivers/list after it: still no device manager, so no driver and no type",
       message("/orvane/drivers/list"),
       {reply("/orvane/drivers/list.reply", {OscArg::string("")})}},
      {"record/stop without a recording",
       message("/orvane/record/stop"),
       {reply("/orvane/record/stop.reply", {OscArg::int32(0), OscArg::string("not recording")})}},
      {"record/start into a folder is refused",
       message("/orvane/record/start", {OscArg::string(folder.path())}),
       {reply("/orvane/record/start.reply",
              {OscArg::int32(0), OscArg::string("recording path names a folder: " + folder.path())})}},
      {"record/start onto a device is refused",
       message("/orvane/record/start", {OscArg::string("/dev/null")}),
       {reply("/orvane/record/start.reply",
              {OscArg::int32(0), OscArg::string("recording path names a device: /dev/null")})}},
      {"record/start into a pipe is refused (opening it would block)",
       message("/orvane/record/start", {OscArg::string(pipe)}),
       {reply("/orvane/record/start.reply",
              {OscArg::int32(0), OscArg::string("recording path names a pipe: " + pipe)})}},
      {"clock/offset answers nothing", message("/orvane/clock/offset", {OscArg::float32(0.f)}), {}},
      // A rate sent as a 'd' or an 'h' is the rate, not an argument left
      // unread while the old rate stays and the switch answers 1.
      {"devices/switch reads a 'd' rate: one that is not a number is refused",
       message("/orvane/devices/switch", {OscArg::string("Out"), OscArg::float64(std::nan(""))}),
       {reply("/orvane/devices/switch.reply", {OscArg::int32(0), OscArg::string("invalid sample rate")})}},
      {"devices/switch reads an 'h' rate: a negative one is refused",
       message("/orvane/devices/switch", {OscArg::string("Out"), OscArg::int64(-48000)}),
       {reply("/orvane/devices/switch.reply", {OscArg::int32(0), OscArg::string("invalid sample rate")})}},
      // Every text a reply echoes has its bound, named in the refusal of a
      // longer one; the longest taken is answered in full.
      {"devices/switch refuses an output name past its bound",
       message("/orvane/devices/switch", {OscArg::string(std::string(256, 'o'))}),
       {reply("/orvane/devices/switch.reply",
              {OscArg::int32(0), OscArg::string("argument 1 is longer than 255 bytes")})}},
      {"devices/switch refuses an input name past its bound",
       message("/orvane/devices/switch",
               {OscArg::string("Out"), OscArg::float32(48000.f), OscArg::int32(256), OscArg::string(longInput)}),
       {reply("/orvane/devices/switch.reply",
              {OscArg::int32(0), OscArg::string("argument 4 is longer than 255 bytes")})}},
      {"drivers/switch refuses a driver name past its bound",
       message("/orvane/drivers/switch", {OscArg::string(std::string(256, 'd'))}),
       {reply("/orvane/drivers/switch.reply",
              {OscArg::int32(0), OscArg::string("argument 1 is longer than 255 bytes")})}},
      {"devices/mode refuses a name past its bound, with the pinned device",
       message("/orvane/devices/mode", {OscArg::string(std::string(256, 'm'))}),
       {reply("/orvane/devices/mode.reply",
              {OscArg::string(""), OscArg::int32(0), OscArg::string("argument 1 is longer than 255 bytes")})}},
      {"record/start refuses a path longer than the system opens",
       message("/orvane/record/start", {OscArg::string("/" + std::string(4095, 'p'))}),
       {reply("/orvane/record/start.reply",
              {OscArg::int32(0), OscArg::string("argument 1 is longer than 4095 bytes")})}},
      {"record/start into a folder named at the longest a name may be is refused with the path",
       message("/orvane/record/start", {OscArg::string(longFolder)}),
       {reply("/orvane/record/start.reply",
              {OscArg::int32(0), OscArg::string("recording path names a folder: " + longFolder)})}},
      // A text that is not UTF-8 is refused, naming the argument; a command
      // that reads no argument runs whatever follows its address.
      {"record/start refuses a path that is not UTF-8",
       message("/orvane/record/start", {OscArg::string("/tmp/\xff.wav")}),
       {reply("/orvane/record/start.reply", {OscArg::int32(0), OscArg::string("argument 1 is not UTF-8")})}},
      {"devices/switch refuses an input that is not UTF-8",
       message("/orvane/devices/switch",
               {OscArg::string("Out"), OscArg::float32(48000.f), OscArg::int32(256), OscArg::string("\xc3(")}),
       {reply("/orvane/devices/switch.reply", {OscArg::int32(0), OscArg::string("argument 4 is not UTF-8")})}},
      {"drivers/switch refuses a driver that is not UTF-8",
       message("/orvane/drivers/switch", {OscArg::string("\xed\xa0\x80")}),
       {reply("/orvane/drivers/switch.reply", {OscArg::int32(0), OscArg::string("argument 1 is not UTF-8")})}},
      {"devices/mode refuses a mode that is not UTF-8",
       message("/orvane/devices/mode", {OscArg::string("\xfe")}),
       {reply("/orvane/devices/mode.reply",
              {OscArg::string(""), OscArg::int32(0), OscArg::string("argument 1 is not UTF-8")})}},
      {"inputs/enable refuses an argument that is not UTF-8",
       message("/orvane/inputs/enable", {OscArg::int32(0), OscArg::string("\x80")}),
       {reply("/orvane/inputs/enable.reply", {OscArg::int32(0), OscArg::string("argument 2 is not UTF-8")})}},
      {"devices/current reads no argument: answered whatever follows",
       message("/orvane/devices/current", {OscArg::string("\xff")}),
       {reply("/orvane/devices/current.reply", {OscArg::string(""), OscArg::string(""), OscArg::float32(0.f),
                                                OscArg::int32(0), OscArg::int32(0), OscArg::int32(0)})}},
      {"an address the table does not list is refused",
       message("/orvane/devices/bogus"),
       {reply("/fail", {OscArg::string("/orvane/devices/bogus"), OscArg::string("no such command")})}},
      {"a message under 20 bytes is not handled", shortMessage, {}},
      {"a malformed message is not handled",
       Bytes{'/', 'o', 'r', 'v', 'a', 'n', 'e', '/', 'n', 'o', 't', 'i', 'f', 'y', 0, 0, ',', 's', 0, 0},
       {}},
  });
  // The system default and inputs-off forms do not use the rate or size:
  // numbers no device takes do not refuse them. Their outcome is the device
  // layer's; the first answers from the worker, after the switch ran.
  for (const char* input : {"", "__none__"}) {
    const std::string output = input[0] ? "Some Device" : "__system__";
    const auto answer = session->nextReply(
        message("/orvane/devices/switch",
                {OscArg::string(output), OscArg::float32(nan), OscArg::int32(-4), OscArg::string(input)}),
        "/orvane/devices/switch.reply");
    ASSERT_TRUE(answer && !answer->args.empty()) << output;
    if (answer->args.size() > 1) {
      EXPECT_NE(answer->args[1].asText().rfind("invalid ", 0), 0u) << output;
    }
  }
  EXPECT_TRUE(server->process().waitForStderr("[synth] v0.71 Ready...", kReplyLimit)) << server->process().stderrText();
  EXPECT_FALSE(std::filesystem::exists(folder.file("pipe.wav")));
}

TEST_F(EngineControlTest, ClockCommandsAnswerAsTheTableSays) {
  start();
  session->client.send(message("/clock/tempo/get"));
  const auto tempoReply = session->client.waitFor("/clock/tempo.reply");
  ASSERT_TRUE(tempoReply && !tempoReply->args.empty()) << server->process().stderrText();
  const double tempo = tempoReply->args[0].asFloat64();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string longAddress = "/clock/" + std::string(1000, 'v');
  const std::string longSource = "/clock/midi:" + std::string(58, 'x');
  const int64_t nowMicros = static_cast<int64_t>(ntpIn(std::chrono::microseconds(0)) >> 32) * 1000000;

  runRows({
      {"visibility/get with a request id",
       message("/clock/visibility/get", {OscArg::int32(7)}),
       {reply("/clock/visibility.reply", {OscArg::int32(0), OscArg::int32(7)})}},
      {"visibility/get whose last argument is no integer: no id",
       message("/clock/visibility/get", {OscArg::string("x")}),
       {reply("/clock/visibility.reply", {OscArg::int32(0)})}},
      // A setter that refuses its value answers as the clock's own verbs do.
      // A setter takes no request tag: the refused value is not echoed as one.
      {"visibility 3 is refused and changes nothing (the marker shows 0)",
       message("/clock/visibility", {OscArg::int32(3)}),
       {reply("/clock/unsupported", {OscArg::string("/clock/visibility")})}},
      {"visibility without its integer is refused",
       message("/clock/visibility", {OscArg::float32(1.f)}),
       {reply("/clock/unsupported", {OscArg::string("/clock/visibility")})}},
      {"visibility with no value is refused",
       message("/clock/visibility"),
       {reply("/clock/unsupported", {OscArg::string("/clock/visibility")})}},
      {"audio/publish/set without the integer is refused",
       message("/clock/audio/publish/set"),
       {reply("/clock/unsupported", {OscArg::string("/clock/audio/publish/set")})}},
      {"audio/publish/set with a text is refused",
       message("/clock/audio/publish/set", {OscArg::string("on")}),
       {reply("/clock/unsupported", {OscArg::string("/clock/audio/publish/set")})}},
      {"audio/publish/get: off by default",
       message("/clock/audio/publish/get"),
       {reply("/clock/audio/publish.reply", {OscArg::int32(0)})}},
      {"audio/publish/set 1", message("/clock/audio/publish/set", {OscArg::int32(1)}), {}},
      {"audio/publish/get: on, with the id",
       message("/clock/audio/publish/get", {OscArg::int32(3)}),
       {reply("/clock/audio/publish.reply", {OscArg::int32(1), OscArg::int32(3)})}},
      {"peer_name/set", message("/clock/peer_name/set", {OscArg::string("Tester")}), {}},
      {"peer_name/set without a string is refused",
       message("/clock/peer_name/set", {OscArg::int32(4)}),
       {reply("/clock/unsupported", {OscArg::string("/clock/peer_name/set")})}},
      // A name "/clock/peer_name/get" could not echo is refused when set, and
      // every later get is answered.
      {"peer_name/set of 480 characters is refused",
       message("/clock/peer_name/set", {OscArg::string(std::string(480, 'n'))}),
       {reply("/clock/unsupported", {OscArg::string("/clock/peer_name/set")})}},
      {"peer_name/set past the bound by one is refused",
       message("/clock/peer_name/set", {OscArg::string(std::string(256, 'n'))}),
       {reply("/clock/unsupported", {OscArg::string("/clock/peer_name/set")})}},
      {"peer_name/set that is not UTF-8 is refused",
       // A message with a text that is not UTF-8 is refused before any row
       // reads it, as the clock refuses every such message: its int32 last
       // is taken for a tag.
       message("/clock/peer_name/set", {OscArg::string("\xff"), OscArg::int32(5)}),
       {reply("/clock/unsupported", {OscArg::string("/clock/peer_name/set"), OscArg::int32(5)})}},
      {"peer_name/get keeps the name that was set",
       message("/clock/peer_name/get", {OscArg::int32(11)}),
       {reply("/clock/peer_name.reply", {OscArg::string("Tester"), OscArg::int32(11)})}},
      {"peer_name/set at the bound", message("/clock/peer_name/set", {OscArg::string(std::string(255, 'n'))}), {}},
      {"peer_name/get echoes a name at the bound",
       message("/clock/peer_name/get", {OscArg::int32(12)}),
       {reply("/clock/peer_name.reply", {OscArg::string(std::string(255, 'n')), OscArg::int32(12)})}},
      {"peer_name/set back", message("/clock/peer_name/set", {OscArg::string("Tester")}), {}},
      {"audio/channels/get: Link Audio is unavailable here, no channels",
       message("/clock/audio/channels/get"),
       {reply("/clock/audio/channels.reply", {OscArg::int32(0)})}},
      {"audio/input/add without a bus answers 0",
       message("/clock/audio/input/add", {OscArg::string("peer"), OscArg::string("channel")}),
       {reply("/clock/audio/input/add.reply", {OscArg::int32(0)})}},
      {"audio/input/add with a negative bus answers 0",
       message("/clock/audio/input/add", {OscArg::string("peer"), OscArg::string("channel"), OscArg::int32(-5)}),
       {reply("/clock/audio/input/add.reply", {OscArg::int32(0)})}},
      {"audio/input/latency/set with a latency that is not a number answers 0",
       message("/clock/audio/input/latency/set",
               {OscArg::string("peer"), OscArg::string("channel"), OscArg::float32(nan)}),
       {reply("/clock/audio/input/latency/set.reply", {OscArg::int32(0)})}},
      {"audio/input/latency/set without the latency answers 0",
       message("/clock/audio/input/latency/set", {OscArg::string("peer"), OscArg::string("channel")}),
       {reply("/clock/audio/input/latency/set.reply", {OscArg::int32(0)})}},
      {"audio/input/remove answers nothing",
       message("/clock/audio/input/remove", {OscArg::string("peer"), OscArg::string("channel")}),
       {}},
      {"audio/input/clear answers nothing", message("/clock/audio/input/clear"), {}},
      {"audio/sink/add without buses answers 0",
       message("/clock/audio/sink/add", {OscArg::string("Sink")}),
       {reply("/clock/audio/sink/add.reply", {OscArg::int32(0)})}},
      {"audio/sink/add past the last bus answers 0",
       message("/clock/audio/sink/add", {OscArg::string("Sink"), OscArg::int32(0x7FFFFFFF), OscArg::int32(2)}),
       {reply("/clock/audio/sink/add.reply", {OscArg::int32(0)})}},
      {"audio/sink/remove answers nothing", message("/clock/audio/sink/remove", {OscArg::string("Sink")}), {}},
      {"audio/sink/add refuses a name sinks/get could not echo",
       message("/clock/audio/sink/add", {OscArg::string(std::string(256, 's')), OscArg::int32(0), OscArg::int32(2)}),
       {reply("/clock/unsupported", {OscArg::string("/clock/audio/sink/add")})}},
      {"audio/input/add refuses a channel inputs/get could not echo",
       message("/clock/audio/input/add",
               {OscArg::string("peer"), OscArg::string(std::string(256, 'c')), OscArg::int32(8)}),
       {reply("/clock/unsupported", {OscArg::string("/clock/audio/input/add")})}},
      {"audio/sinks/get: none",
       message("/clock/audio/sinks/get"),
       {reply("/clock/audio/sinks.reply", {OscArg::int32(0)})}},
      {"audio/inputs/get: none",
       message("/clock/audio/inputs/get"),
       {reply("/clock/audio/inputs.reply", {OscArg::int32(0)})}},
      {"reset with Link off leaves it off (the marker shows 0)", message("/clock/reset"), {}},
      {"notify/subscribe without an integer: no acknowledgement, but tempo and peers",
       message("/clock/notify/subscribe", {OscArg::string("x")}),
       {reply("/clock/notify/tempo", {OscArg::float64(tempo)}), reply("/clock/notify/peers", {OscArg::int32(0)})}},
      {"notify/subscribe with i 5, s x: acknowledged with 5",
       message("/clock/notify/subscribe", {OscArg::int32(5), OscArg::string("x")}),
       {reply("/clock/notify/subscribe.reply", {OscArg::int32(5)}),
        reply("/clock/notify/tempo", {OscArg::float64(tempo)}), reply("/clock/notify/peers", {OscArg::int32(0)})}},
      {"notify/unsubscribe answers nothing", message("/clock/notify/unsubscribe"), {}},
      {"peers/get: the number of entries that follow, none",
       message("/clock/peers/get"),
       {reply("/clock/peers.reply", {OscArg::int32(0)})}},
      {"an address nobody serves: unsupported, with the request's id",
       message("/clock/no/such/thing", {OscArg::int32(9)}),
       {reply("/clock/unsupported", {OscArg::string("/clock/no/such/thing"), OscArg::int32(9)})}},
      {"an address nobody serves, without an id",
       message("/clock/whatever", {OscArg::string("x")}),
       {reply("/clock/unsupported", {OscArg::string("/clock/whatever")})}},
      {"an address of any length nobody serves is answered, its first 255 bytes echoed",
       message(longAddress, {OscArg::int32(10)}),
       {reply("/clock/unsupported", {OscArg::string(longAddress.substr(0, 255)), OscArg::int32(10)})}},
      {"a clock verb with a text that is not UTF-8 is refused",
       message("/clock/tempo/set", {OscArg::string("\xc0\xaf"), OscArg::int32(13)}),
       {reply("/clock/unsupported", {OscArg::string("/clock/tempo/set"), OscArg::int32(13)})}},
      {"a get with a text that is not UTF-8 is refused",
       message("/clock/visibility/get", {OscArg::string("\xff"), OscArg::int32(14)}),
       {reply("/clock/unsupported", {OscArg::string("/clock/visibility/get"), OscArg::int32(14)})}},

      {"the prefix alone is an address nobody serves",
       Bytes{'/', 'c', 'l', 'o', 'c', 'k', '/', 0, ',', 0, 0, 0},
       {reply("/clock/unsupported", {OscArg::string("/clock/")})}},
  });
  // A reply's address carries the request's source whole: the longest
  // source before the longest reply name.
  session->client.send(message(longSource + "/tempo/set", {OscArg::float32(90.f)}));
  session->client.send(message(longSource + "/rpc/beat_phase_at_time",
                               {OscArg::int64(nowMicros), OscArg::float32(4.f), OscArg::int32(15)}));
  const auto whole = session->client.waitFor(longSource + "/rpc/beat_phase_at_time.reply");
  ASSERT_TRUE(whole) << describe(session->client.received()) << server->process().stderrText();
  ASSERT_FALSE(whole->args.empty());
  EXPECT_EQ(whole->args.back(), OscArg::int32(15));
}

// Every control message passes one door that applies its row's rules, so
// they hold alike under every prefix: an address no row takes is answered
// (it was answered nothing under "/orvane/", "/midi/", "/gamepad/" and
// "/osc/"), and so is one that is not UTF-8, its echo made valid (it was
// answered nothing under every prefix), a text that is not UTF-8 is refused where the command reads one
// (it was dropped in silence under "/midi/", "/gamepad/" and "/osc/"), and an
// address of any length is answered once, its echo cut to 255 bytes (an
// unknown "/clock/" address of 8,160 bytes or more was answered nothing).
TEST_F(EngineControlTest, EveryControlPrefixAnswersEachMessageByTheRowsRules) {
  start();
  const auto fail = [](const std::string& address, const std::string& why) {
    return reply("/fail", {OscArg::string(address), OscArg::string(why)});
  };
  // 200 two-byte characters: the first 255 bytes would end inside one.
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "\xc3\xa9";
  const std::string longMidi = "/midi/" + accented;
  const std::string longOrvane = "/orvane/" + std::string(9000, 'o');
  const std::string longClock = "/clock/" + std::string(9000, 'c');
  const std::string longOsc = "/osc/" + std::string(20000, 's');
  const std::vector<uint8_t> packet{1, 2, 3, 4};
  // 62 escapes of 4 bytes after "/osc/" make 253 bytes: one more would pass
  // 255.
  const std::string notUtf8Osc = "/osc/" + std::string(300, '\xfe');
  std::string notUtf8OscShown = "/osc/";
  for (int i = 0; i < 62; ++i) notUtf8OscShown += "\\xFE";
  runRows({
      {"/orvane/: an address no row takes", message("/orvane/no/such"), {fail("/orvane/no/such", "no such command")}},
      {"/midi/: an address no row takes",
       message("/midi/no/such", {OscArg::int32(1)}),
       {fail("/midi/no/such", "no such command")}},
      {"/gamepad/: an address no row takes",
       message("/gamepad/no/such"),
       {fail("/gamepad/no/such", "no such command")}},
      {"/osc/: an address no row takes", message("/osc/no/such"), {fail("/osc/no/such", "no such command")}},
      {"/clock/: an address no row takes, as the clock refuses",
       message("/clock/no/such"),
       {reply("/clock/unsupported", {OscArg::string("/clock/no/such")})}},
      {"the prefix alone", message("/orvane/"), {fail("/orvane/", "no such command")}},

      {"/orvane/: an address that is not UTF-8, echoed in its printable form",
       message("/orvane/\xff"),
       {fail("/orvane/\\xFF", "the address is not UTF-8")}},
      {"/midi/: an address that is not UTF-8",
       message("/midi/out/note_on\xc3(", {OscArg::int32(1)}),
       {fail("/midi/out/note_on\\xC3(", "the address is not UTF-8")}},
      {"/gamepad/: an address that is not UTF-8",
       message("/gamepad/\xed\xa0\x80"),
       {fail("/gamepad/\\xED\\xA0\\x80", "the address is not UTF-8")}},
      {"/osc/: an address that is not UTF-8, with a text that is not either",
       message("/osc/send\xc0\xaf", {OscArg::string("\xff")}),
       {fail("/osc/send\\xC0\\xAF", "the address is not UTF-8")}},
      {"/clock/: an address that is not UTF-8, as the clock refuses",
       message("/clock/\xff", {OscArg::int32(4)}),
       {reply("/clock/unsupported", {OscArg::string("/clock/\\xFF")})}},
      {"an address that is not UTF-8 is echoed up to 255 bytes, never inside an escape",
       message(notUtf8Osc),
       {fail(notUtf8OscShown, "the address is not UTF-8")}},

      {"/orvane/: a text that is not UTF-8, in the command's own failure reply",
       message("/orvane/drivers/switch", {OscArg::string("\xff")}),
       {reply("/orvane/drivers/switch.reply", {OscArg::int32(0), OscArg::string("argument 1 is not UTF-8")})}},
      {"/clock/: a text that is not UTF-8",
       message("/clock/audio/sink/remove", {OscArg::string("\xff")}),
       {reply("/clock/unsupported", {OscArg::string("/clock/audio/sink/remove")})}},
      {"/midi/: a port that is not UTF-8",
       message("/midi/out/note_on", {OscArg::string("\xff"), OscArg::int32(1), OscArg::int32(60), OscArg::int32(9)}),
       {fail("/midi/out/note_on", "argument 1 is not UTF-8")}},
      {"/gamepad/: a device that is not UTF-8",
       message("/gamepad/out/rumble_stop", {OscArg::string("\xc3(")}),
       {fail("/gamepad/out/rumble_stop", "argument 1 is not UTF-8")}},
      {"/osc/: a host that is not UTF-8",
       message("/osc/send", {OscArg::string("\xed\xa0\x80"), OscArg::int32(9), OscArg::blob(packet)}),
       {fail("/osc/send", "argument 1 is not UTF-8")}},
      {"a command that reads no argument runs whatever follows",
       message("/gamepad/notify/unsubscribe", {OscArg::string("\xff")}),
       {}},

      {"/orvane/: an address of 9,008 bytes",
       message(longOrvane),
       {fail(longOrvane.substr(0, 255), "no such command")}},
      {"/clock/: an address of 9,007 bytes",
       message(longClock, {OscArg::int32(4)}),
       {reply("/clock/unsupported", {OscArg::string(longClock.substr(0, 255)), OscArg::int32(4)})}},
      {"/osc/: an address of 20,005 bytes", message(longOsc), {fail(longOsc.substr(0, 255), "no such command")}},
      {"an echo is never cut inside a character",
       message(longMidi),
       {fail(longMidi.substr(0, 254), "no such command")}},
  });
}

// With Link off the clock still runs Link's session timeline, which holds
// its tempo to 20..999 bpm: the tempo read back, the tempo notified and the
// one in the shared segment are that tempo, not the one asked for. A tempo the
// session already runs draws no notification, so the last one stands.
TEST_F(EngineControlTest, TheTempoReadBackIsTheTempoTheClockRuns) {
  start();
  const SegmentView segment(server->port());
  ASSERT_TRUE(segment.mapped());
  const auto* shared = segment.engineArea<ClockState>(kClockStateOffset);
  session->client.send(message("/clock/notify/subscribe", {OscArg::int32(1)}));
  ASSERT_TRUE(session->client.waitFor("/clock/notify/subscribe.reply")) << server->process().stderrText();
  const auto lastNotified = [](const std::vector<DecodedOscMessage>& all, double* tempo) {
    for (auto m = all.rbegin(); m != all.rend(); ++m) {
      if (m->address == "/clock/notify/tempo" && !m->args.empty()) {
        *tempo = m->args[0].asFloat64();
        return true;
      }
    }
    return false;
  };
  struct Row {
    const char* what;
    OscArg asked;
    double runs;
  };
  // A tempo of any numeric kind is taken (an int was once ignored).
  const Row rows[] = {{"f 1e9", OscArg::float32(1e9f), 999.0},   {"f 5", OscArg::float32(5.f), 20.0},
                      {"f -120", OscArg::float32(-120.f), 20.0}, {"f 0", OscArg::float32(0.f), 20.0},
                      {"f 120", OscArg::float32(120.f), 120.0},  {"i 2000", OscArg::int32(2000), 999.0},
                      {"i 5", OscArg::int32(5), 20.0},           {"d 133.5", OscArg::float64(133.5), 133.5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    session->client.send(message("/clock/tempo/set", {row.asked}));
    double notified = 0.0;
    EXPECT_TRUE(session->client.waitUntil([&](const std::vector<DecodedOscMessage>& all) {
      return lastNotified(all, &notified) && notified == row.runs;
    })) << "last notified "
        << notified;
    const auto got = session->nextReply(message("/clock/tempo/get"), "/clock/tempo.reply");
    ASSERT_TRUE(got && !got->args.empty()) << server->process().stderrText();
    EXPECT_EQ(got->args[0].asFloat64(), row.runs);
    EXPECT_EQ(readClockState(*shared).tempo, row.runs);
  }
}

// "-z" is held to the 32..1024 samples the engine runs: the boot line and
// the segment's block size say the size it runs, not the one asked for (a
// "-z 7" once announced 7 samples while the engine ran 32).
TEST_F(EngineControlTest, TheBlockSizeAnnouncedIsTheOneTheEngineRuns) {
  struct Row {
    const char* asked;
    uint32_t runs;
  };
  for (const Row& row : {Row{"7", 32}, Row{"2000", 1024}, Row{"64", 64}}) {
    SCOPED_TRACE(row.asked);
    start({}, {"-z", row.asked});
    const SegmentView segment(server->port());
    ASSERT_TRUE(segment.mapped());
    const auto* metrics = segment.engineArea<EngineMetrics>(kEngineMetricsOffset);
    EXPECT_EQ(metrics->blockSize.load(), row.runs);
    const std::string line = "[orvane] brellan block size = " + std::to_string(row.runs) + " samples\n";
    EXPECT_NE(server->process().stderrText().find(line), std::string::npos) << server->process().stderrText();
    TearDown();
  }
}

// Every input count rebuilds the World (a cold switch) and the server then
// answers with the count in force: a count the audio buses cannot hold is
// capped to what they can (1024 buses less 2 outputs), and a negative count
// asks for the count the server booted with.
TEST_F(EngineControlTest, InputEnablingAlwaysLeavesAWorldThatAnswers) {
  start({}, {"-i", "3"});
  const SegmentView segment(server->port());
  ASSERT_TRUE(segment.mapped());
  const auto* metrics = segment.engineArea<EngineMetrics>(kEngineMetricsOffset);
  struct Step {
    int32_t count;
    int32_t worldInputs;
  };
  for (const Step& step : {Step{2000, 1022}, Step{0, 0}, Step{-1, 3}}) {
    SCOPED_TRACE(step.count);
    // The reply comes once the rebuild is done.
    const auto enabled = session->nextReply(message("/orvane/inputs/enable", {OscArg::int32(step.count)}),
                                            "/orvane/inputs/enable.reply");
    ASSERT_TRUE(enabled) << server->process().stderrText();
    EXPECT_EQ(enabled->args, (std::vector<OscArg>{OscArg::int32(1), OscArg::int32(step.worldInputs)}))
        << describe({*enabled});
    const auto status = session->nextReply(message("/status"), "/status.reply");
    ASSERT_TRUE(status) << "a World answers after the rebuild\n" << server->process().stderrText();
    EXPECT_EQ(metrics->inputChannels.load(), static_cast<uint32_t>(step.worldInputs));
  }
}

TEST_F(EngineControlTest, ClockOffsetStoresWholeMillisecondsAndRefusesWhatDoesNotFit) {
  start();
  const SegmentView segment(server->port());
  ASSERT_TRUE(segment.mapped());
  const auto* word = segment.engineArea<std::atomic<int32_t>>(kClockOffsetMsOffset);
  struct Step {
    const char* what;
    OscArg offset;
    int32_t stored;
  };
  const Step steps[] = {
      {"a quarter second", OscArg::float32(0.25f), 250},
      {"truncated toward zero", OscArg::float32(-0.0019f), -1},
      // Any kind of number is the offset, as the other control rows take it.
      {"a 'd' is the offset", OscArg::float64(0.5), 500},
      {"an 'h' is whole seconds", OscArg::int64(2), 2000},
      {"an 'i' is whole seconds", OscArg::int32(-3), -3000},
      {"a text is no offset: unchanged", OscArg::string("1"), -3000},
      {"not a number: unchanged", OscArg::float32(std::numeric_limits<float>::quiet_NaN()), -3000},
      {"a 'd' that is not a number: unchanged", OscArg::float64(std::numeric_limits<double>::quiet_NaN()), -3000},
      {"infinite: unchanged", OscArg::float32(std::numeric_limits<float>::infinity()), -3000},
      {"more milliseconds than the word holds: unchanged", OscArg::float32(3e6f), -3000},
      {"a 'd' of more milliseconds than the word holds: unchanged", OscArg::float64(1e300), -3000},
      {"the largest negative that fits", OscArg::float32(-2e6f), -2000000000},
      {"zero", OscArg::float32(0.f), 0},
  };
  for (const Step& step : steps) {
    EXPECT_TRUE(session->exchange(message("/orvane/clock/offset", {step.offset})).empty()) << step.what;
    EXPECT_EQ(word->load(), step.stored) << step.what;
  }
}

// A rate sent as a 'd' or an 'h' is the rate the switch takes.
TEST_F(EngineControlTest, ASwitchRateOfAnyNumberKindIsTheRateTheSwitchTakes) {
  start();
  auto& client = session->client;
  client.send(message("/orvane/notify"));
  ASSERT_TRUE(client.waitFor("/orvane/notify.reply")) << server->process().stderrText();
  for (const auto& [rate, expected] : {std::pair{OscArg::float64(44100.0), 44100.f}, {OscArg::int64(32000), 32000.f}}) {
    SCOPED_TRACE(expected);
    client.send(message("/orvane/devices/switch", {OscArg::string(""), rate}));
    const auto accepted = client.waitFor("/orvane/devices/switch.reply");
    ASSERT_TRUE(accepted) << server->process().stderrText();
    EXPECT_EQ(accepted->args, std::vector<OscArg>{OscArg::int32(1)});
    const auto done = client.waitFor("/orvane/devices/switch.done");
    ASSERT_TRUE(done && done->args.size() == 10) << server->process().stderrText();
    EXPECT_EQ(done->args[0].asInt32(), 1) << describe({*done});
    EXPECT_EQ(done->args[8].asFloat32(), expected) << describe({*done});
  }
}

// The file a recording wrote: its format, channels, rate and frame count.
struct ReadBack {
  bool opened = false;
  SF_INFO info{};
};
ReadBack readBack(const std::string& path) {
  ReadBack r;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &r.info);
  r.opened = file != nullptr;
  if (file) sf_close(file);
  return r;
}

// A recording path of any length the system opens is answered at its start
// and at its stop, and one it cannot create is refused with the path.
TEST_F(EngineControlTest, ARecordingPathOfAnyLengthTheSystemOpensIsAnswered) {
  TempFolder folder("longpath");
  ASSERT_FALSE(folder.path().empty());
  start();
  std::string deep = folder.path();
  while (deep.size() < 1000) {
    deep += "/" + std::string(200, 'a');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  }
  const std::string take = deep + "/take.wav";
  const auto started = session->recordingAnswer(message("/orvane/record/start", {OscArg::string(take)}));
  ASSERT_EQ(started.size(), 1u) << take.size() << "-byte path\n" << server->process().stderrText();
  EXPECT_EQ(started[0].args, (std::vector<OscArg>{OscArg::int32(1), OscArg::string(take)}));
  const auto stopped = session->recordingAnswer(message("/orvane/record/stop"));
  ASSERT_EQ(stopped.size(), 1u) << server->process().stderrText();
  EXPECT_EQ(stopped[0].args, (std::vector<OscArg>{OscArg::int32(1), OscArg::string(take)}));
  EXPECT_TRUE(std::filesystem::is_regular_file(take));

  // A name longer than the system takes, in a folder or the file's own (the
  // longest path the row takes): nothing can be created, and the refusal
  // says why rather than call it a file of another kind.
  std::string missing = folder.path() + "/" + std::string(300, 'm');
  while (missing.size() < 3000) missing += "/" + std::string(200, 'm');
  missing += "/take.wav";
  for (const std::string& path : {missing, "/" + std::string(4094, 'p')}) {
    const auto refused = session->recordingAnswer(message("/orvane/record/start", {OscArg::string(path)}));
    ASSERT_EQ(refused.size(), 1u) << path.size() << "-byte path\n" << server->process().stderrText();
    ASSERT_EQ(refused[0].args.size(), 2u) << describe(refused);
    EXPECT_EQ(refused[0].args[0], OscArg::int32(0)) << describe(refused);
    EXPECT_EQ(refused[0].args[1],
              OscArg::string("recording path is too long for the system (a name or the whole path): " + path))
        << path.size() << "-byte path";
  }
}

TEST_F(EngineControlTest, HeadlessRecordingWithoutAPathGoesToTheHomeFolder) {
  TempFolder home("home");
  ASSERT_FALSE(home.path().empty());
  start({"HOME=" + home.path()});

  auto& client = session->client;
  client.send(message("/orvane/record/start"));
  const auto started = client.waitFor("/orvane/record/start.reply");
  ASSERT_TRUE(started && started->args.size() == 2) << server->process().stderrText();
  ASSERT_EQ(started->args[0].asInt32(), 1) << started->args[1].asText();
  const std::string path = started->args[1].asText();
  const std::string folder = home.file("Orvane/Recordings/orvane-");
  EXPECT_EQ(path.rfind(folder, 0), 0u) << path;
  EXPECT_EQ(path.substr(path.size() - 4), ".wav");

  client.send(message("/orvane/record/start", {OscArg::string(home.file("second.wav"))}));
  const auto second = client.waitFor("/orvane/record/start.reply");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->args.at(0).asInt32(), 0);
  EXPECT_EQ(second->args.at(1).asText(), "already recording");

  client.send(message("/orvane/record/stop"));
  const auto stopped = client.waitFor("/orvane/record/stop.reply");
  ASSERT_TRUE(stopped && stopped->args.size() == 2);
  EXPECT_EQ(stopped->args[0].asInt32(), 1);
  EXPECT_EQ(stopped->args[1].asText(), path);

  const ReadBack file = readBack(path);
  ASSERT_TRUE(file.opened) << path;
  // A take under 4 GiB closes as a plain RIFF WAV, not RF64.
  EXPECT_EQ(file.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24) << "wav at 24 bits by default";
  EXPECT_EQ(file.info.channels, 2);
  EXPECT_GT(file.info.samplerate, 0);
}

// Where the frames of a WAV file start: after the "data" chunk's header.
int64_t wavDataOffset(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  char head[512] = {};
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  for (size_t i = 12; i + 8 <= n; ++i)
    if (std::memcmp(head + i, "data", 4) == 0) return static_cast<int64_t>(i) + 8;
  return -1;
}

// A take whose program is killed (SIGKILL: no stop, no close, as an
// out-of-memory kill would) reads back to within the header's update
// interval of what reached the disk: the header is brought up to date while
// the take records, not only at its stop, so a reader sees the take and not
// the 0 frames of the header written at its start.
TEST_F(EngineControlTest, ATakeCutByAKillReadsBackToWithinASecondOfItsEnd) {
  TempFolder folder("killrec");
  ASSERT_FALSE(folder.path().empty());
  start();
  constexpr int64_t kRate = 48000;  // the headless default
  constexpr int64_t kFrameBytes = 2 * 2;
  const std::string path = folder.file("killed.wav");
  ASSERT_EQ(
      session->recordingAnswer(
          message("/orvane/record/start", {OscArg::string(path), OscArg::string("wav"), OscArg::int32(16)})),
      std::vector<DecodedOscMessage>{reply("/orvane/record/start.reply", {OscArg::int32(1), OscArg::string(path)})});
  // Three seconds of frames on the disk, however slowly the machine renders.
  const int64_t dataOffset = wavDataOffset(path);
  ASSERT_GT(dataOffset, 0);
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       static_cast<int64_t>(std::filesystem::file_size(path)) < dataOffset + 3 * kRate * kFrameBytes &&
       std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  server->process().sendSignal(SIGKILL);
  ASSERT_EQ(server->process().waitForExit(kStartLimit), -SIGKILL);

  const int64_t onDisk = (static_cast<int64_t>(std::filesystem::file_size(path)) - dataOffset) / kFrameBytes;
  ASSERT_GE(onDisk, 3 * kRate);
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  std::vector<float> samples(static_cast<size_t>(info.frames) * 2 + 2);
  EXPECT_EQ(sf_readf_float(file, samples.data(), info.frames + 1), info.frames);
  sf_close(file);
  EXPECT_LE(info.frames, onDisk);
  // The update interval is a second; one more for a writer slice that came
  // late on a busy machine.
  EXPECT_GE(info.frames, onDisk - 2 * kRate) << "the header counts " << info.frames << " of " << onDisk << " frames";
}

// A FLAC start at a rate FLAC cannot hold (its highest is 655350 Hz) names
// the rate, not the format and bit depth it got right, and touches no file;
// WAV takes that rate.
TEST_F(EngineControlTest, AFlacStartAtARateFlacCannotHoldNamesTheRate) {
#if ORVANE_THREAD_SANITIZER
  // Headless at a million samples a second is more than the program can
  // render under ThreadSanitizer's runtime, so every answer comes seconds
  // late; the plain and AddressSanitizer builds check the refusal.
  GTEST_SKIP() << "a million samples a second is more than a ThreadSanitizer build renders in time";
#endif
  TempFolder folder("raterec");
  ASSERT_FALSE(folder.path().empty());
  start({}, {"-S", "1000000"});
  const std::string flac = folder.file("fast.flac");
  EXPECT_EQ(session->recordingAnswer(
                message("/orvane/record/start", {OscArg::string(flac), OscArg::string("flac"), OscArg::int32(24)})),
            std::vector<DecodedOscMessage>{
                reply("/orvane/record/start.reply",
                      {OscArg::int32(0), OscArg::string("unsupported sample rate for flac/24: 1000000Hz")})});
  EXPECT_FALSE(std::filesystem::exists(flac));
  const std::string wav = folder.file("fast.wav");
  EXPECT_EQ(
      session->recordingAnswer(
          message("/orvane/record/start", {OscArg::string(wav), OscArg::string("wav"), OscArg::int32(24)})),
      std::vector<DecodedOscMessage>{reply("/orvane/record/start.reply", {OscArg::int32(1), OscArg::string(wav)})});
  EXPECT_EQ(
      session->recordingAnswer(message("/orvane/record/stop")),
      std::vector<DecodedOscMessage>{reply("/orvane/record/stop.reply", {OscArg::int32(1), OscArg::string(wav)})});
  const ReadBack file = readBack(wav);
  ASSERT_TRUE(file.opened);
  EXPECT_EQ(file.info.samplerate, 1000000);
}

// A recording onto a file that cannot grow (a file-size limit put on the
// running server, which refuses writes as a full disk does): the first
// refused write is logged once with the reason and the frames the file
// holds, the stop answers 0 with the reason and the path, the file's header
// counts every frame it holds (a FLAC file's STREAMINFO too), the file reads
// back and loads into a buffer with "/b_allocRead". A start with no room
// even for the header answers 0 and leaves no file, and the next recording
// with room works as usual.
TEST_F(EngineControlTest, ARecordingWhoseFileCannotGrowStopsWithItsReasonAndAWholeFile) {
  TempFolder folder("fullrec");
  ASSERT_FALSE(folder.path().empty());
  // The signal of a write past the limit at its default, as a shell leaves
  // it (the server inherits it): the server itself must keep it from ending
  // it.
  struct sigaction byDefault {
  }, before{};
  byDefault.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGXFSZ, &byDefault, &before), 0);
  start();
  ASSERT_EQ(::sigaction(SIGXFSZ, &before, nullptr), 0);
  // Set once the server runs: its shared segment is made already. Not a
  // whole number of frames after a WAV header.
  constexpr rlim_t kLimitBytes = 64 * 1024 + 2;
  const pid_t pid = server->process().pid();
  rlimit unlimited{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &unlimited), 0);
  const rlimit limited{kLimitBytes, unlimited.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &limited, nullptr), 0);

  auto& client = session->client;
  client.send(message("/d_load", {OscArg::string(std::string(ORVANE_SOURCE_DIR) + "/synthdefs/sine.hxsyndef")}));
  ASSERT_TRUE(client.waitFor("/done")) << server->process().stderrText();
  client.send(message("/s_new", {OscArg::string("sine"), OscArg::int32(1000), OscArg::int32(0), OscArg::int32(0)}));

  struct Format {
    const char* name;
    const char* format;
    int32_t bits;
    int64_t headerBytes, frameBytes;  // 0: compressed, its size not checked
  };
  const Format formats[] = {
      // The header keeps room for the RF64 sizes a take past 4 GiB needs.
      {"16-bit WAV", "wav", 16, 112, 4},
      {"24-bit WAV: frames of 6 bytes, cut inside one", "wav", 24, 112, 6},
      {"FLAC: cut inside an encoded block", "flac", 16, 0, 0},
  };
  const std::string linePrefix = "[recording] write failed after ";
  size_t logSeen = 0;
  int32_t syncId = 0;
  for (const Format& f : formats) {
    SCOPED_TRACE(f.name);
    const auto buffer = static_cast<int32_t>(&f - formats);
    const std::string path = folder.file(std::string("full-") + std::to_string(f.bits) + "." + f.format);
    EXPECT_EQ(
        session->recordingAnswer(
            message("/orvane/record/start", {OscArg::string(path), OscArg::string(f.format), OscArg::int32(f.bits)})),
        std::vector<DecodedOscMessage>{reply("/orvane/record/start.reply", {OscArg::int32(1), OscArg::string(path)})});
    const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    while (server->process().stderrText().find(linePrefix, logSeen) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    const std::vector<DecodedOscMessage> stopped = session->recordingAnswer(message("/orvane/record/stop"));

    const std::string log = server->process().stderrText();
    const size_t at = log.find(linePrefix, logSeen);
    ASSERT_NE(at, std::string::npos) << "no line for the failed write\n" << log;
    logSeen = log.size();
    EXPECT_EQ(log.find(linePrefix, at + 1), std::string::npos) << "one line for the first failed write only\n" << log;
    const int64_t frames = std::stoll(log.substr(at + linePrefix.size()));
    EXPECT_GT(frames, 0);
    const std::string reason = "write failed after " + std::to_string(frames) + " frames: " + std::strerror(EFBIG);
    EXPECT_EQ(log.substr(at, log.find('\n', at) - at), "[recording] " + reason + ": " + path);
    EXPECT_EQ(stopped, std::vector<DecodedOscMessage>{reply("/orvane/record/stop.reply",
                                                            {OscArg::int32(0), OscArg::string(reason + ": " + path)})})
        << describe(stopped);

    // The header counts the frames the file holds (the encoder that was cut
    // off never went back to count them in its STREAMINFO), and every frame
    // reads back: the sine that played, not zeros.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.frames, frames);
    std::vector<float> samples(static_cast<size_t>(frames + 1) * 2);
    EXPECT_EQ(sf_readf_float(file, samples.data(), frames + 1), frames);
    EXPECT_EQ(sf_error(file), SF_ERR_NO_ERROR) << sf_strerror(file);
    sf_close(file);
    float peak = 0.f;
    for (const float x : samples) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.1f);
    if (f.frameBytes > 0) {
      EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), f.headerBytes + frames * f.frameBytes)
          << "the header and whole frames, nothing after them";
    }

    // The take loads back as a client would load it: every frame, both
    // channels. The query waits for the load ("/sync" answers after it).
    const size_t heard = client.received().size();
    client.send(message("/b_allocRead", {OscArg::int32(buffer), OscArg::string(path)}));
    ASSERT_TRUE(client.sync(++syncId)) << server->process().stderrText();
    client.send(message("/b_query", {OscArg::int32(buffer)}));
    ASSERT_TRUE(client.sync(++syncId)) << server->process().stderrText();
    std::vector<DecodedOscMessage> loaded;
    const std::vector<DecodedOscMessage> all = client.received();
    for (size_t i = heard; i < all.size(); ++i)
      if (all[i].address != "/synced") loaded.push_back(all[i]);
    ASSERT_EQ(loaded.size(), 2u) << describe(loaded);
    EXPECT_EQ(loaded[0], reply("/done", {OscArg::string("/b_allocRead"), OscArg::int32(buffer)})) << describe(loaded);
    ASSERT_EQ(loaded[1].address, "/b_info") << describe(loaded);
    ASSERT_GE(loaded[1].args.size(), 3u) << describe(loaded);
    EXPECT_EQ(loaded[1].args[0].asInt32(), buffer);
    EXPECT_EQ(loaded[1].args[1].asInt32(), frames);
    EXPECT_EQ(loaded[1].args[2].asInt32(), 2);
  }

  // A disk without room even for the header (the limit falls inside either
  // header): the start says so and leaves no file behind, a FLAC one
  // included, whose header libsndfile would otherwise write only with the
  // first frames.
  const rlimit noRoom{16, unlimited.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &noRoom, nullptr), 0);
  for (const char* format : {"wav", "flac"}) {
    SCOPED_TRACE(format);
    const std::string path = folder.file(std::string("no-room.") + format);
    const std::string reason = std::string("header write failed: ") + std::strerror(EFBIG) + ": " + path;
    EXPECT_EQ(session->recordingAnswer(
                  message("/orvane/record/start", {OscArg::string(path), OscArg::string(format), OscArg::int32(16)})),
              std::vector<DecodedOscMessage>{
                  reply("/orvane/record/start.reply", {OscArg::int32(0), OscArg::string(reason)})});
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(server->process().waitForStderr("[recording] " + reason + "\n", kReplyLimit))
        << server->process().stderrText();
    EXPECT_EQ(session->recordingAnswer(message("/orvane/record/stop")),
              std::vector<DecodedOscMessage>{
                  reply("/orvane/record/stop.reply", {OscArg::int32(0), OscArg::string("not recording")})});
  }

  // With room again, the next recording works as usual.
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &unlimited, nullptr), 0);
  const std::string next = folder.file("next.wav");
  EXPECT_EQ(
      session->recordingAnswer(
          message("/orvane/record/start", {OscArg::string(next), OscArg::string("wav"), OscArg::int32(16)})),
      std::vector<DecodedOscMessage>{reply("/orvane/record/start.reply", {OscArg::int32(1), OscArg::string(next)})});
  for (const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
       std::filesystem::file_size(next) <= static_cast<uintmax_t>(kLimitBytes) &&
       std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(
      session->recordingAnswer(message("/orvane/record/stop")),
      std::vector<DecodedOscMessage>{reply("/orvane/record/stop.reply", {OscArg::int32(1), OscArg::string(next)})});
  const ReadBack again = readBack(next);
  ASSERT_TRUE(again.opened) << next;
  EXPECT_GT(static_cast<uintmax_t>(again.info.frames) * 4, kLimitBytes) << "past the size the others could not pass";
}

// The device commands and a recording on a real device: JUCE's JACK device
// on a dummy server of the test's own.
TEST(EngineControlOnJack, ListsTheDeviceAndRecordsItsOutput) {
  JackDummyServer jack("orvane_control");
  ASSERT_TRUE(jack.ready()) << jack.error();
  TempFolder folder("control");
  ASSERT_FALSE(folder.path().empty());
  RunningServer server({"--audio-driver", "JACK", "-z", "128"}, {}, false);
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  ControlSession session(server.port());

  const std::vector<DecodedOscMessage> listed = session.exchange(message("/orvane/devices/list"));
  ASSERT_FALSE(listed.empty()) << server.process().stderrText();
  EXPECT_EQ(listed.back(), reply("/orvane/devices/list.done")) << describe(listed);
  bool system = false;
  for (size_t i = 0; i + 1 < listed.size(); ++i) {
    const DecodedOscMessage& m = listed[i];
    ASSERT_EQ(m.address, "/orvane/devices/list.reply") << describe(listed);
    ASSERT_GE(m.args.size(), 4u);
    EXPECT_EQ(m.args[0].kind(), osc_codec::OscKind::String);
    EXPECT_EQ(m.args[1].kind(), osc_codec::OscKind::String);
    EXPECT_EQ(m.args[2].kind(), osc_codec::OscKind::Int32);
    EXPECT_EQ(m.args[3].kind(), osc_codec::OscKind::Int32);
    for (size_t a = 4; a < m.args.size(); ++a) {
      EXPECT_EQ(m.args[a].kind(), osc_codec::OscKind::Float32) << "rates are floats" << describe({m});
      EXPECT_GT(m.args[a].asFloat32(), 0.f);
    }
    if (m.args[0].asText() != "system" || m.args[1].asText() != "JACK") continue;
    system = true;
    // The open device is not probed again: its playback ports, and at least
    // one input.
    EXPECT_EQ(m.args[2].asInt32(), 2) << "the dummy server's playback ports";
    EXPECT_GE(m.args[3].asInt32(), 1);
  }
  EXPECT_TRUE(system) << "JACK's device 'system' is listed" << describe(listed);

  const std::vector<DecodedOscMessage> current = session.exchange(message("/orvane/devices/current"));
  ASSERT_EQ(current.size(), 1u) << describe(current);
  ASSERT_EQ(current[0].args.size(), 6u) << describe(current);
  EXPECT_EQ(current[0].args[0].asText(), "system");
  EXPECT_EQ(current[0].args[1].asText(), "JACK");
  EXPECT_EQ(current[0].args[2].asFloat32(), 48000.f);
  EXPECT_EQ(current[0].args[3].asInt32(), 256);
  EXPECT_EQ(current[0].args[4].asInt32(), 2);

  const std::vector<DecodedOscMessage> drivers = session.exchange(message("/orvane/drivers/list"));
  ASSERT_EQ(drivers.size(), 1u) << describe(drivers);
  ASSERT_GE(drivers[0].args.size(), 2u) << describe(drivers);
  EXPECT_EQ(drivers[0].args[0].asText(), "JACK") << "the current driver first";
  bool jackListed = false;
  for (size_t a = 1; a < drivers[0].args.size(); ++a) jackListed = jackListed || drivers[0].args[a].asText() == "JACK";
  EXPECT_TRUE(jackListed) << describe(drivers);

  // A recording of the running device holds frames at the device's rate.
  const std::string path = folder.file("takes/jack.flac");
  const std::vector<DecodedOscMessage> started = session.recordingAnswer(
      message("/orvane/record/start", {OscArg::string(path), OscArg::string("flac"), OscArg::int32(16)}));
  ASSERT_EQ(started, std::vector<DecodedOscMessage>{reply("/orvane/record/start.reply",
                                                          {OscArg::int32(1), OscArg::string(path)})})
      << describe(started) << server.process().stderrText();
  std::this_thread::sleep_for(300ms);  // some periods of the dummy server
  const std::vector<DecodedOscMessage> stopped = session.recordingAnswer(message("/orvane/record/stop"));
  EXPECT_EQ(stopped, std::vector<DecodedOscMessage>{reply("/orvane/record/stop.reply",
                                                          {OscArg::int32(1), OscArg::string(path)})})
      << describe(stopped);
  const ReadBack file = readBack(path);
  ASSERT_TRUE(file.opened) << path;
  EXPECT_EQ(file.info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  EXPECT_EQ(file.info.samplerate, 48000);
  EXPECT_EQ(file.info.channels, 2);
  EXPECT_GT(file.info.frames, 0) << "the device ran while recording";

  // One recovery at a time: the first is started, the second is not. While
  // the recovery reopens the device the gateway may wait for it, which on a
  // loaded machine takes seconds.
  const std::vector<DecodedOscMessage> first = session.exchange(message("/orvane/devices/reopen"), kStartLimit);
  EXPECT_EQ(first, std::vector<DecodedOscMessage>{reply("/orvane/devices/reopen.reply",
                                                        {OscArg::int32(1), OscArg::string("started")})})
      << describe(first);
  // A request sent while the recovery swaps the device waits for the World
  // to come back (the control queue takes it then), which on a loaded
  // machine may outlast the marker's wait: it is sent again until one is
  // answered.
  // An attempt whose marker came back late hands its reply and marker to a
  // later attempt: only the reopen replies count, the earliest first.
  std::vector<DecodedOscMessage> second;
  for (int attempt = 0; attempt < 20 && second.empty(); ++attempt) {
    bool arrived = false;
    const std::vector<DecodedOscMessage> got =
        session.exchange(message("/orvane/devices/reopen"), std::chrono::seconds(3), &arrived);
    if (!arrived) continue;
    for (const DecodedOscMessage& m : got)
      if (m.address == "/orvane/devices/reopen.reply") second.push_back(m);
  }
  ASSERT_FALSE(second.empty()) << "no reopen was answered";
  ASSERT_EQ(second[0].args.size(), 2u) << describe(second);
  EXPECT_EQ(second[0].args[0].asInt32(), 0);
  const std::string why = second[0].args[1].asText();
  EXPECT_TRUE(why == "already in progress" || why.rfind("cooldown (", 0) == 0) << why;

  stopCleanly(server);
}

// The device queries while the device changes under them: a second client
// asks "/orvane/devices/current", "/orvane/drivers/list" and
// "/orvane/devices/list" as fast as the server answers, and now and then
// "/orvane/devices/mode" (whose reply reads the pinned device), while inputs go on and off (each a cold switch that
// parks the gateway) and a recovery replaces the device manager. A query
// that waited for the device mutex would keep the gateway from parking and
// the switch would give up; under ThreadSanitizer a query that read the
// device state outside the mutex is a report, and the server's exit status.
TEST(EngineControlOnJack, DeviceQueriesNeverHoldUpAColdSwitchOrARecovery) {
  JackDummyServer jack("orvane_queries");
  ASSERT_TRUE(jack.ready()) << jack.error();
  RunningServer server({"--audio-driver", "JACK", "-z", "128"}, {}, false);
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  ControlSession session(server.port());
  session.client.send(message("/orvane/notify"));
  ASSERT_TRUE(session.client.waitFor("/orvane/notify.reply")) << server.process().stderrText();

  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  // Ended on every way out of the test, a failed assertion's too.
  struct Poller {
    std::atomic<bool>& stop;
    std::thread thread;
    ~Poller() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } poller{stop, std::thread([&] {
             OscClient client(server.port());
             for (int round = 0; !stop.load(); ++round) {
               client.send(message("/orvane/devices/current"));
               client.send(message("/orvane/drivers/list"));
               // A device that is not there: refused, and the pin put back.
               if (round % 8 == 0) client.send(message("/orvane/devices/mode", {OscArg::string("Nowhere")}));
               client.send(message("/orvane/devices/list"));
               // A cold switch drops what waits in the intake: a lost round is sent
               // again.
               if (client.waitFor("/orvane/devices/list.done", 2s)) rounds.fetch_add(1);
             }
           })};

  // Inputs on and off, and a recovery in between; a change refused because
  // another (a mode change of the poller's) is under way is asked again.
  int switched = 0;
  bool recovered = false;
  for (int step = 0; step < 6; ++step) {
    if (step == 3) {
      const auto started = session.nextReply(message("/orvane/devices/reopen"), "/orvane/devices/reopen.reply");
      ASSERT_TRUE(started) << server.process().stderrText();
      ASSERT_EQ(started->args.at(0).asInt32(), 1) << describe({*started});
      const auto done = session.client.waitFor("/orvane/devices/reopen.done", std::chrono::seconds(90));
      ASSERT_TRUE(done) << server.process().stderrText();
      recovered = done->args.at(0).asInt32() == 1;
      EXPECT_TRUE(recovered) << describe({*done});
    }
    const int32_t count = step % 2 == 0 ? 2 : 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
      const auto answer =
          session.nextReply(message("/orvane/inputs/enable", {OscArg::int32(count)}), "/orvane/inputs/enable.reply");
      if (!answer) continue;  // lost with the intake of a cold switch
      ASSERT_FALSE(answer->args.empty());
      if (answer->args[0].asInt32() == 1) {
        ++switched;
        break;
      }
      const std::string why = answer->args.size() > 1 ? answer->args[1].asText() : std::string();
      ASSERT_EQ(why, "swap already in progress") << describe({*answer}) << server.process().stderrText();
      std::this_thread::sleep_for(100ms);
    }
  }
  // Every poll after the last switch is answered.
  const int before = rounds.load();
  bool polled = false;
  for (int wait = 0; wait < 100 && !polled; ++wait) {
    polled = rounds.load() >= before + 3;
    if (!polled) std::this_thread::sleep_for(100ms);
  }
  stop.store(true);
  poller.thread.join();

  EXPECT_EQ(switched, 6) << server.process().stderrText();
  EXPECT_TRUE(recovered);
  EXPECT_TRUE(polled) << rounds.load() << " rounds answered";
  EXPECT_EQ(server.process().stderrText().find("did not park"), std::string::npos) << server.process().stderrText();
  stopCleanly(server);
}

// Large control messages sent in one write over TCP, many times what the
// queue from the audio thread to the control side holds (64 KiB): the burst
// waits in the engine's intake for room, as a reliable client's commands do,
// and every message is answered, in order, with no loss said or unsaid. A
// marker after every tenth shows the order: its answer comes after exactly
// the ten before it.
TEST(EngineControlOverTcp, ABurstOfLargeControlMessagesInOneWriteIsAnsweredWhole) {
  const uint16_t tcpPort = pickLoopbackPort();
  ServerProcess server(
      {"-u", std::to_string(pickUdpPort()), "--headless", "-z", "128", "--tcp", std::to_string(tcpPort)});
  ASSERT_TRUE(server.waitForStderr("  TCP port " + std::to_string(tcpPort), kStartLimit)) << server.stderrText();
  struct Burst {
    int count;
    size_t bytes;
  };
  int32_t marker = 0;
  for (const Burst burst : {Burst{60, 3000}, Burst{200, 1000}}) {
    SCOPED_TRACE(std::to_string(burst.count) + " of " + std::to_string(burst.bytes) + " bytes");
    osc_net::test::FrameClient tcp = osc_net::test::FrameClient::tcp(tcpPort);
    ASSERT_TRUE(tcp.connected());
    std::vector<Bytes> packets;
    std::vector<std::string> expected;
    for (int i = 0; i < burst.count; ++i) {
      packets.push_back(
          message("/orvane/devices/current", {OscArg::blob(Bytes(burst.bytes, static_cast<uint8_t>(i)))}));
      expected.push_back("/orvane/devices/current.reply");
      if (i % 10 == 9) {
        packets.push_back(message("/clock/visibility/get", {OscArg::int32(++marker)}));
        expected.push_back("/clock/visibility.reply " + std::to_string(marker));
      }
    }
    ASSERT_TRUE(tcp.sendFrames(packets));
    std::vector<std::string> heard;
    while (heard.size() < expected.size()) {
      const std::optional<Bytes> frame = tcp.readFrame(kReplyLimit);
      if (!frame) break;
      const auto m = osc_codec::osc_decode_message(*frame);
      if (!m) continue;
      heard.push_back(m->address == "/clock/visibility.reply" && m->args.size() == 2
                          ? m->address + " " + std::to_string(m->args[1].asInt32())
                          : m->address);
    }
    size_t same = 0;
    while (same < heard.size() && same < expected.size() && heard[same] == expected[same]) ++same;
    EXPECT_EQ(same, expected.size()) << heard.size() << " answers came; then "
                                     << (same < heard.size() ? heard[same] : std::string("nothing")) << " where "
                                     << (same < expected.size() ? expected[same] : std::string("nothing"))
                                     << " was due\n"
                                     << server.stderrText();
  }
  server.sendSignal(SIGTERM);
  EXPECT_EQ(server.waitForExit(kStartLimit), 0) << server.stderrText();
  EXPECT_EQ(server.stderrText().find("dropped"), std::string::npos) << server.stderrText();
}

}  // namespace
}  // namespace orvane::test
