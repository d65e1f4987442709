// The program's exits without serving: the informational options, the device
// listing and command lines that are refused, each run as the real program.
// Texts are compared byte for byte where the program owns them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/console_output.h"
#include "server_process.h"

namespace orvane::test {
namespace {

struct ExitRow {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

const std::string kPickOne =
    "[orvane] ERROR: pick at most one of --tcp / --uds / --uds-dgram / --pipe / --shm-commands\n";

TEST(ProgramExit, InformationalAndRefusedCommandLines) {
  const std::string usage(usageText()), version = versionLine();
  const std::vector<ExitRow> rows = {
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"-v"}, 0, version, ""},
      {{"-V"}, 0, version, ""},
      {{"-h", "-v"}, 0, usage, ""},
      {{"-v", "-h"}, 0, version, ""},
      // The informational pass comes before every check.
      {{"--tcp", "1", "--pipe", "p", "--list-devices", "-v"}, 0, version, ""},
      {{"--tcp", "9000", "--pipe", "p"}, 1, "", kPickOne},
      {{"--uds", "/tmp/a", "--shm-commands"}, 1, "", kPickOne},
      {{"--shm-commands", "-u", "0"},
       1,
       "",
       "[orvane] ERROR: --shm-commands needs -u > 0 (the port names the SHM segment)\n"},
      {{"-q", "1", "--zap", "--shm-commands", "-u", "0"},
       1,
       "",
       "[orvane] unknown flag: -q\n[orvane] unknown flag: --zap\n[orvane] ERROR: --shm-commands needs -u > 0 (the "
       "port names the SHM segment)\n"},
  };
  for (const ExitRow& row : rows) {
    std::string line;
    for (const std::string& a : row.args) line += a + " ";
    SCOPED_TRACE(line);
    const Finished f = runProgram(row.args);
    EXPECT_EQ(f.status, row.status);
    EXPECT_EQ(f.out, row.out);
    EXPECT_EQ(f.err, row.err);
  }
}

TEST(ProgramExit, ListDevicesWinsOverEveryOtherOptionAndServesNothing) {
  const uint16_t port = pickUdpPort();
  const Finished f = runProgram({"-u", std::to_string(port), "--tcp", "9000", "--pipe", "p", "--list-devices"});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(
      f.out.rfind(
          "\n  Audio Devices\n  \u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n\n", 0),
      0u)
      << f.out;
  EXPECT_EQ(f.err.find("ERROR"), std::string::npos) << "the transport options were never read";
  EXPECT_EQ(f.err.find("UDP port"), std::string::npos) << "no banner: nothing is served";
  EXPECT_FALSE(sharedSegmentExists(port));
}

}  // namespace
}  // namespace orvane::test
