// The program started to play on a device (no "--headless") where there is
// none: ALSA's default device is one that cannot be opened (the user's own
// ~/.asoundrc, here in a HOME of the test's own) and no JACK server runs. It
// comes up, says that it waits for a device, and its watchdog tries to open
// one every few seconds without saying so each time: neither its own lines
// nor libjack's complaints of each try's scan come again within a minute.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_folder.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(NoDevice, TheServerSaysItWaitsAndItsRetriesAreSaidOnceAMinute) {
  const TempFolder home("nodevice");
  std::ofstream(home.file(".asoundrc")) << "pcm.!default { type hw card 97 }\n";
  RunningServer server({"-o", "2", "-i", "0"},
                       {"HOME=" + home.path(), "JACK_NO_START_SERVER=1", "JACK_DEFAULT_SERVER=orvane-no-device"},
                       /*headless=*/false);
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  ServerProcess& process = server.process();
  ASSERT_TRUE(process.waitForStderr("[watchdog] no audio device \u2014 attempting to open one", kReplyLimit))
      << process.stderrText();
  // Two more tries at least: the watchdog waits 3 s between them.
  std::this_thread::sleep_for(8s);

  const std::string log = process.stderrText();
  EXPECT_NE(log.find("\n  no audio device, waiting for one\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("headless"), std::string::npos) << log;
  EXPECT_EQ(occurrences(log, "[watchdog] no audio device"), 1u) << log;
  EXPECT_EQ(occurrences(log, "[orvane] no audio device available"), 1u) << log;
  EXPECT_EQ(occurrences(log, "[recover] device down"), 1u) << log;
  EXPECT_EQ(occurrences(log, "[watchdog] still no audio device"), 0u) << "not within the first minute\n" << log;
  // libjack's complaint that no server runs, through the log, once.
  EXPECT_EQ(occurrences(log, "Cannot connect to server socket"), 1u) << log;
  EXPECT_EQ(occurrences(log, "[jack] Cannot connect to server socket"), 1u) << log;
}

}  // namespace
}  // namespace orvane::test
