// The program's console as its operator meets it: a console nobody reads
// stops neither replies nor shutdown, and text that clients chose reaches it
// with its control bytes escaped.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_folder.h"
#include "fixtures/test_sound_file.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"
#include "test-tools/synthdef_writer.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

constexpr int kFailingCommands = 3000;

// The program on a picked port with its console left unread, once "/status"
// answers (the banner cannot be waited for: nobody reads it).
struct UnreadServer {
  uint16_t port = pickUdpPort();
  ServerProcess process{{"-u", std::to_string(port), "--headless", "-z", "128"}, {}, ConsoleReading::Unread};
  OscClient client{port};

  bool answersStatus(std::chrono::milliseconds within) {
    const size_t before = statusReplies(client.received());
    client.send(message("/status"));
    return client.waitUntil([&](const auto& received) { return statusReplies(received) > before; }, within);
  }
  static size_t statusReplies(const std::vector<DecodedOscMessage>& received) {
    size_t n = 0;
    for (const auto& m : received) n += m.address == "/status.reply" ? 1 : 0;
    return n;
  }
  bool up() {
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline)
      if (answersStatus(200ms)) return true;
    return false;
  }
  // Commands that each fail with a log line, in bursts the socket holds,
  // until the console's pipe is full.
  void fillTheConsole() {
    for (int sent = 0; sent < kFailingCommands; ++sent) {
      client.send(message("/s_new", {OscArg::string("no-such-def"), OscArg::int32(-1)}));
      if (sent % 250 == 249) (void)waitUntilUdpPortDrained(port);
    }
    (void)waitUntilUdpPortDrained(port);
  }
  // Waits until the console's pipe is full (its writer is left waiting).
  bool consoleFull() const {
    const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    // A write that finds less room than its text waits for the whole of it.
    while (process.stderrBytesWaiting() <= process.stderrPipeCapacity() - 4096) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

// "ORVANE_QUIET" silences the ordinary lines, never a failure: a piano
// wavetable that cannot be read is still said.
TEST(Console, QuietSilencesOrdinaryLinesButNoFailure) {
  const std::string missing = "/nonexistent/orvane-quiet-piano.raw";
  RunningServer server({"--piano-wavetable", missing}, {"ORVANE_QUIET=1"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  ASSERT_TRUE(server.process().waitForStderr("[piano] could not open wavetable: " + missing + "\n", kStartLimit))
      << server.process().stderrText();
  EXPECT_EQ(server.process().stderrText().find("[orvane] state:"), std::string::npos) << server.process().stderrText();
}

TEST(Console, AConsoleNobodyReadsStopsNeitherRepliesNorShutdown) {
  UnreadServer server;
  ASSERT_TRUE(server.up());
  server.fillTheConsole();
  ASSERT_TRUE(server.consoleFull()) << server.process.stderrBytesWaiting() << " of "
                                    << server.process.stderrPipeCapacity();

  // Answered after the failing commands still queued, which a loaded
  // machine performs in seconds: a reply that waited for the console would
  // never come, since nobody reads it.
  EXPECT_TRUE(server.answersStatus(kReplyLimit)) << "replies wait for the console";

  server.process.sendSignal(SIGTERM);
  EXPECT_EQ(server.process.waitForExit(kReplyLimit), 0) << "shutdown waits for the console";
}

TEST(Console, DroppedLinesAreCountedOnceTheConsoleReadsAgain) {
  UnreadServer server;
  ASSERT_TRUE(server.up());
  server.fillTheConsole();
  ASSERT_TRUE(server.consoleFull());
  // As many again while the console is full: more than the writer queues.
  server.fillTheConsole();
  ASSERT_TRUE(server.answersStatus(kReplyLimit));

  server.process.readConsole();
  ASSERT_TRUE(server.process.waitForStderr(" log lines dropped\n", kReplyLimit)) << server.process.stderrText();
  // Lines logged after the gap are written again.
  server.client.send(message("/s_new", {OscArg::string("after-the-gap"), OscArg::int32(-1)}));
  EXPECT_TRUE(server.process.waitForStderr("[synth] *** ERROR: SynthDef after-the-gap not found\n", kReplyLimit));

  const std::string text = server.process.stderrText();
  std::smatch count;
  ASSERT_TRUE(std::regex_search(text, count, std::regex(R"(\n\[orvane\] ([0-9]+) log lines dropped\n)")));
  EXPECT_GT(std::stoll(count[1]), 0);
  EXPECT_LT(text.find(count[0]), text.find("after-the-gap")) << "the count comes where the gap is";

  server.process.sendSignal(SIGTERM);
  EXPECT_EQ(server.process.waitForExit(kStartLimit), 0);
}

// Client text with an escape sequence (which would clear the operator's
// terminal) and a line end (which would forge a console line of its own).
TEST(Console, ClientTextIsPrintedWithItsControlBytesEscaped) {
  RunningServer server({"-z", "128"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  const std::string hostile = "x\x1b[2J\n[orvane] forged";
  const std::string shown = "x\\x1B[2J\\x0A[orvane] forged";

  struct Row {
    const char* what;
    Bytes packet;
    std::string line;
  };
  const Row rows[] = {
      {"an unknown command's address", message("/" + hostile), "[synth] Command not found: [ \"/" + shown + "\" ]\n"},
      {"an unknown command's string argument", message("/no-such-command", {OscArg::string(hostile)}),
       "[synth] Command not found: [ \"/no-such-command\", \"" + shown + "\" ]\n"},
      {"the host of a refused /osc/send", message("/osc/send", {OscArg::string(hostile), OscArg::int32(0)}),
       "[synth] WARNING: /osc/send dropped \u2014 bad host/port/blob (host='" + shown + "' port=0 innerLen=0)\n"},
  };
  for (const Row& row : rows) {
    client.send(row.packet);
    EXPECT_TRUE(server.process().waitForStderr(row.line, kReplyLimit)) << row.what << "\n"
                                                                       << server.process().stderrText();
  }
  const std::string text = server.process().stderrText();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "an escape byte reached the console";
  EXPECT_EQ(text.find("\n[orvane] forged"), std::string::npos) << "a client forged a console line";

  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(kStartLimit), 0);
}

// Every kind of client text that reaches a log line (a path for each file
// command, a definition and a unit name; addresses are in the test above)
// with an escape sequence and a line end in it: each line prints its
// printable form, and no raw control byte nor forged line reaches the console.
TEST(Console, EveryLineThatCarriesAClientsTextPrintsItsPrintableForm) {
  TempFolder folder("ctext");
  const std::string hostile = "\x1b[31m\n[orvane] forged";
  const std::string shown = "\\x1B[31m\\x0A[orvane] forged";
  // A path of the folder whose last part is tag + hostile + suffix, as the
  // client gives it and as the console shows it.
  struct Named {
    std::string given, printed;
  };
  auto named = [&](const std::string& tag, const std::string& suffix) {
    return Named{folder.file(tag + hostile + suffix), folder.path() + "/" + tag + shown + suffix};
  };
  const Named sound = named("sound", ".wav");
  WriteTestSoundFile(sound.given, 64, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // "/d_load" takes its path as a glob pattern, where "[...]" is a set: this
  // name has none.
  const Named garbage{folder.file("garbage\x1b\n(orvane) forged.hxsyndef"),
                      folder.path() + "/garbage\\x1B\\x0A(orvane) forged.hxsyndef"};
  std::ofstream(garbage.given, std::ios::binary) << "garbage!";
  const Named allocRead = named("allocRead", ".wav"), allocReadChannel = named("allocReadChannel", ".wav"),
              read = named("read", ".wav"), readChannel = named("readChannel", ".wav"),
              written = named("write", "/out.wav"), load = named("load", "*.hxsyndef"), loadDir = named("loadDir", "");
  SynthDefBuilder def("def" + hostile);
  def.addUnit("Unit" + hostile, Rate::Control, {}, 0);

  RunningServer server({"-z", "128"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  client.send(message("/b_alloc", {OscArg::int32(3), OscArg::int32(64)}));
  ASSERT_TRUE(client.waitFor("/done", kReplyLimit)) << server.process().stderrText();

  struct Row {
    const char* what;
    Bytes packet;
    std::string text;  // on the console once the command is done
  };
  const Row rows[] = {
      {"a sound file loaded in the background",
       message("/b_allocRead", {OscArg::int32(1), OscArg::string(sound.given)}),
       "[SampleLoader] loaded sound" + shown + ".wav - buf 1, [64 frames, 1 ch, 44100 Hz], path: " + sound.printed},
      {"b_allocRead", message("/b_allocRead", {OscArg::int32(2), OscArg::string(allocRead.given)}),
       "[SampleLoader] sf_open failed: " + allocRead.printed},
      {"b_allocReadChannel",
       message("/b_allocReadChannel", {OscArg::int32(4), OscArg::string(allocReadChannel.given), OscArg::int32(0),
                                       OscArg::int32(0), OscArg::int32(0)}),
       allocReadChannel.printed},
      {"b_read", message("/b_read", {OscArg::int32(3), OscArg::string(read.given)}),
       "File '" + read.printed + "' could not be opened"},
      {"b_readChannel",
       message("/b_readChannel", {OscArg::int32(3), OscArg::string(readChannel.given), OscArg::int32(0),
                                  OscArg::int32(-1), OscArg::int32(0), OscArg::int32(0), OscArg::int32(0)}),
       "File '" + readChannel.printed + "' could not be opened"},
      {"b_write", message("/b_write", {OscArg::int32(3), OscArg::string(written.given), OscArg::string("wav")}),
       "File '" + written.printed + "' could not be opened"},
      {"d_load of a file that holds no definition", message("/d_load", {OscArg::string(garbage.given)}),
       "[synth] File '" + garbage.printed + "' is not a valid synth definition: not a synthdef\n"},
      {"d_load of nothing", message("/d_load", {OscArg::string(load.given)}),
       "[synth] File '" + load.printed + "' could not be opened\n"},
      {"d_loadDir", message("/d_loadDir", {OscArg::string(loadDir.given)}),
       "[synth] Could not load synthdefs. Directory '" + loadDir.printed + "' does not exist\n"},
      {"a definition name", message("/s_new", {OscArg::string("def" + hostile), OscArg::int32(1000)}),
       "[synth] *** ERROR: SynthDef def" + shown + " not found\n"},
      {"a unit name", message("/d_recv", {OscArg::blob(def.bytes(2))}),
       "[synth] ERROR: UGen 'Unit" + shown + "' not installed\n"},
  };
  for (const Row& row : rows) {
    client.send(row.packet);
    EXPECT_TRUE(server.process().waitForStderr(row.text, kReplyLimit)) << row.what << "\n"
                                                                       << server.process().stderrText();
  }
  // The client that loads the file that holds no definition hears why, its
  // path as it gave it.
  OscClient loader(server.port());
  loader.send(message("/d_load", {OscArg::string(garbage.given)}));
  const auto failed = loader.waitFor("/fail", kReplyLimit);
  ASSERT_TRUE(failed.has_value()) << server.process().stderrText();
  ASSERT_EQ(failed->args.size(), 2u);
  EXPECT_EQ(failed->args[1].asText(), "File '" + garbage.given + "' is not a valid synth definition: not a synthdef");
  const std::string text = server.process().stderrText();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "an escape byte reached the console";
  EXPECT_EQ(text.find("\n[orvane] forged"), std::string::npos) << "a client forged a console line";
  EXPECT_EQ(text.find("\n(orvane) forged"), std::string::npos) << "a client forged a console line";

  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(kStartLimit), 0);
}

}  // namespace
}  // namespace orvane::test
