// tools/osc-client as a user runs it: against the real program and against
// a port nothing serves. Silence is a failure it says (on standard error,
// with a status that is not 0) unless the user said the command answers
// nothing; by default it waits as long as a command may take; a wall-clock
// NTP time goes out as the unsigned time it is; a value that does not fit
// its tag is refused in the tool's own line, never in a Python traceback.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures/running_server_test.h"
#include "fixtures/shell_command.h"
#include "fixtures/temp_folder.h"
#include "platform/socket_address.h"
#include "platform/udp_socket.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// tools/osc-client -p PORT with these arguments, to its end.
ToolRun runTool(uint16_t port, const std::string& arguments) {
  TempFolder folder("oscclient");
  const std::string outFile = folder.file("out");
  // Standard error into the pipe, standard output into the file.
  const std::string command = std::string(ORVANE_SYSTEM_PYTHON3) + " " + ORVANE_SOURCE_DIR + "/tools/osc-client -p " +
                              std::to_string(port) + " " + arguments + " 2>&1 >'" + outFile + "'";
  const ShellRun shell = runShellCommand(command);
  ToolRun run;
  run.status = shell.status;
  run.err = shell.out;
  std::ifstream in(outFile);
  std::stringstream text;
  text << in.rdbuf();
  run.out = text.str();
  return run;
}

// The wall-clock NTP time of now plus `ahead` seconds, as the 64-bit number
// a "/schedule" takes.
std::string ntpTimeIn(double ahead) {
  const double unixNow = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double seconds = unixNow + 2208988800.0 + ahead;  // 1900 to 1970
  const auto whole = static_cast<uint64_t>(seconds);
  const auto fraction = static_cast<uint64_t>((seconds - static_cast<double>(whole)) * 4294967296.0);
  return std::to_string((whole << 32) | fraction);
}

class OscClientTool : public RunningServerTest {
 protected:
  void SetUp() override { startServer({}, {"ORVANE_MIDI_API=none"}); }
};

// What the tool prints and ends with: a reply is printed and ends it with
// 0, its type tags after the address with -v; a command that answers
// nothing is silence that -N makes a success and that is otherwise said; a
// wall-clock time is sent as the server reads it (the scheduled
// "/clock/tempo/get" answers with its tag once due).
TEST_F(OscClientTool, SaysWhenNoReplyCameAndSendsAWallClockTime) {
  struct Case {
    const char* what;
    std::string arguments;
    int status;
    std::string out;  // the start of standard output
    std::string err;
  };
  // "/clock/tempo/get" with the tag 41, as a blob: its address, ",i", 41.
  const std::string tempoGet = "2f636c6f636b2f74656d706f2f676574" + std::string("00000000") + "2c690000" + "00000029";
  const Case cases[] = {
      {"a reply", "-w 10 -n 1 /status", 0, "/status.reply 1 ", ""},
      {"a reply with its type tags", "-v -w 10 -n 1 /clock/tempo/get i 41", 0, "/clock/tempo.reply ,di 120.0 41\n", ""},
      {"a command that answers nothing, said", "-w 1 /clock/tempo/set f 120", 1, "",
       "osc-client: no reply within 1 s\n"},
      {"a command that answers nothing, with -N", "-w 1 -N /clock/tempo/set f 120", 0, "", ""},
      {"a wall-clock time", "-w 10 -n 1 /schedule hb " + ntpTimeIn(0.5) + " " + tempoGet, 0,
       "/clock/tempo.reply 120.0 41\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun run = runTool(server->port(), c.arguments);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
    EXPECT_EQ(run.err, c.err);
  }
}

// A port nothing serves: the tool waits its time and says there was no
// reply, unless told none comes.
TEST(OscClientToolAlone, APortNothingServesIsNoReply) {
  // A port held by a socket that never answers.
  const auto silent = platform::UdpSocket::bind(platform::ipv4Loopback(0), false);
  ASSERT_TRUE(silent.isOpen());
  const uint16_t port = silent.localAddress()->port;
  const ToolRun said = runTool(port, "-w 0.5 /status");
  EXPECT_EQ(said.status, 1);
  EXPECT_EQ(said.out, "");
  EXPECT_EQ(said.err, "osc-client: no reply within 0.5 s\n");
  const ToolRun quiet = runTool(port, "-w 0.5 -N /status");
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

// A server that answers a second after the message came: by default the
// tool waits as long as a command may take, not half a second.
TEST(OscClientToolAlone, AReplyASecondLateIsWaitedForByDefault) {
  const auto slow = platform::UdpSocket::bind(platform::ipv4Loopback(0), false);
  ASSERT_TRUE(slow.isOpen());
  const uint16_t port = slow.localAddress()->port;
  std::thread server([&slow] {
    std::array<uint8_t, 1024> buffer{};
    // A bound against hanging: the tool starts slowly on a loaded machine.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      const auto got = slow.receiveFrom(buffer, std::chrono::milliseconds(100));
      if (got.status != platform::UdpSocket::ReceiveStatus::Datagram) continue;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // "/late" ,i 7
      const std::array<uint8_t, 16> reply{'/', 'l', 'a', 't', 'e', 0, 0, 0, ',', 'i', 0, 0, 0, 0, 0, 7};
      (void)slow.sendTo(got.from, reply);
      return;
    }
  });
  const ToolRun run = runTool(port, "/status");
  server.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "/late 7\n");
  EXPECT_EQ(run.err, "");
}

// Values that do not fit their tags are refused by the tool itself, and
// the largest values that fit go out (to a port held silent).
TEST(OscClientToolAlone, AValueThatDoesNotFitItsTagIsSaidByTheTool) {
  const auto silent = platform::UdpSocket::bind(platform::ipv4Loopback(0), false);
  ASSERT_TRUE(silent.isOpen());
  const uint16_t port = silent.localAddress()->port;
  struct Case {
    std::string arguments;
    std::string err;
  };
  const Case cases[] = {
      {"/x i 2147483648", "osc-client: '2147483648' does not fit type tag 'i' (a 32-bit integer)\n"},
      {"/x i twelve", "osc-client: 'twelve' does not fit type tag 'i' (a 32-bit integer)\n"},
      {"/x h 18446744073709551616",
       "osc-client: '18446744073709551616' does not fit type tag 'h' (a 64-bit integer, signed, or an unsigned NTP "
       "time)\n"},
      {"/x f 1e39", "osc-client: '1e39' does not fit type tag 'f' (a 32-bit float)\n"},
      {"/x b 0g", "osc-client: '0g' does not fit type tag 'b' (a blob in hex digits)\n"},
      // What fits is sent: silence follows, said.
      {"-w 0.2 /x ihh 2147483647 18446744073709551615 -9223372036854775808", "osc-client: no reply within 0.2 s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolRun run = runTool(port, c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.err.find("Traceback"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane::test
