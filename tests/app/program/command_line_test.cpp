// Reading the command line: each row is a command line and what it must set
// or refuse; the rows are the cases where a reading can go wrong (values
// consumed or not, limits, mistakes, the transport choice).
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {
namespace {

// The check is a function, so each row asserts just the fields its options concern and leaves the
// others untested.
struct Row {
  Arguments args;
  std::function<void(const ProgramOptions&)> check;
  std::optional<std::string> refusal = std::nullopt;
};

// Command lines that must be accepted. A row lists its arguments without a program name, and the
// loop below also demands that reading them left no refusal.
TEST(CommandLine, OptionsTable) {
  const std::vector<Row> rows = {
      {{},
       [](const ProgramOptions& o) {
         // With no arguments at all, these are the values every other row starts from, so a row
         // that omits an option can rely on them.
         EXPECT_EQ(o.config.sampleRate, 48000);
         EXPECT_EQ(o.config.hwBufferSize, 0);
         EXPECT_EQ(o.config.udpPort, 57110);
         EXPECT_TRUE(o.config.watchdogEnabled) << "the program turns the watchdog on";
         EXPECT_EQ(o.config.bindAddress, "127.0.0.1");
         EXPECT_EQ(o.maxConnections, 4);
       }},
      {{"-u", "9000", "-S", "44100", "-Z", "256", "-z", "64", "-i", "0",  "-o", "8",
        "-n", "10",   "-b", "11",    "-a", "12",  "-c", "13", "-m", "14", "-w", "15"},
       [](const ProgramOptions& o) {
         const EngineConfig& c = o.config;
         // Twelve options are compared as one list, in the order the row gives them. The twelve
         // values all differ, so an option stored in another's field cannot pass: if -n and -b
         // were swapped, 10 and 11 would change places.
         EXPECT_EQ(std::vector<int32_t>({c.udpPort, c.sampleRate, c.hwBufferSize, c.blockSize, c.numInputs,
                                         c.numOutputs, c.maxNodes, c.numBuffers, c.numAudioBuses, c.numControlBuses,
                                         c.realTimeMemoryKB, c.maxWireBuffers}),
                   std::vector<int32_t>({9000, 44100, 256, 64, 0, 8, 10, 11, 12, 13, 14, 15}));
       }},
      {{"-u", " 12 ", "-S", "-5", "-n", "2147483647"},
       [](const ProgramOptions& o) {
         EXPECT_EQ(o.config.udpPort, 12) << "blanks around a number";
         // A value may begin with a dash when it is a number: "-5" goes to -S and is not taken for
         // an option. Whether a negative is allowed depends on the option, as -u, -Z, -o and -b
         // refuse theirs in the next test.
         EXPECT_EQ(o.config.sampleRate, -5);
         // 2147483647 is the largest 32-bit value and must still be read whole. The mistakes below
         // hold the other side, where 99999999999 is refused and not cut to fit.
         EXPECT_EQ(o.config.maxNodes, INT32_MAX);
       }},
      {{"--max-connections", "1"}, [](const ProgramOptions& o) { EXPECT_EQ(o.maxConnections, 1); }},
      {{"--max-connections", "1024"}, [](const ProgramOptions& o) { EXPECT_EQ(o.maxConnections, 1024); }},
      {{"-Z", "0", "-o", "0"},
       [](const ProgramOptions& o) {
         // Zero is the lowest value these two accept; -5 for -Z and -2 for -o are refused in the
         // next test.
         EXPECT_EQ(o.config.hwBufferSize, 0) << "the device chooses its buffer";
         EXPECT_EQ(o.config.numOutputs, 0);
       }},
      {{"-u", "1", "-u", "2"}, [](const ProgramOptions& o) { EXPECT_EQ(o.config.udpPort, 2) << "the later wins"; }},
      {{"-B", ""}, [](const ProgramOptions& o) { EXPECT_EQ(o.config.bindAddress, "") << "every interface"; }},
      {{"--app-name", "", "-u", "5"},
       [](const ProgramOptions& o) {
         EXPECT_EQ(o.config.appName, "Orvane") << "an empty name keeps the default";
         EXPECT_EQ(o.config.udpPort, 5) << "and the next option is read";
       }},
      {{"--app-name", "Studio", "--audio-driver", "JACK", "--piano-wavetable", "", "--default-bpm", "93.5"},
       [](const ProgramOptions& o) {
         EXPECT_EQ(o.config.appName, "Studio");
         EXPECT_EQ(o.config.audioDriver, "JACK");
         // An empty path is stored as given, unlike the empty application name above, which falls
         // back to its default.
         EXPECT_EQ(o.config.pianoWavetablePath, "");
         // 93.5 has an exact binary form, so plain equality is enough here; a value such as 93.1
         // could differ by rounding if the field or the parsing changed its precision.
         EXPECT_EQ(o.config.defaultBpm, 93.5);
       }},
      {{"-H", "mic", "speakers"},
       [](const ProgramOptions& o) {
         // With two names after -H the first is the input device and the second the output. A
         // third name is no longer part of the option and is refused as an unexpected argument.
         EXPECT_EQ(o.config.inputDevice, "mic");
         EXPECT_EQ(o.config.outputDevice, "speakers");
       }},
      {{"-H", "speakers", "-i", "2"},
       [](const ProgramOptions& o) {
         // A single name goes to the output, not the input, so the meaning of the first name
         // depends on whether a second one follows it.
         EXPECT_EQ(o.config.outputDevice, "speakers");
         EXPECT_EQ(o.config.numInputs, 2) << "-i is read, not taken as a second device";
       }},
      {{"-D", "x", "-I", "x", "-O", "x", "-R", "x", "-U", "x", "-d", "x", "-l", "x", "-r", "x", "-u", "7"},
       [](const ProgramOptions& o) { EXPECT_EQ(o.config.udpPort, 7) << "the ignored letters consume their value"; }},
      {{"--headless", "--shm-commands"},
       [](const ProgramOptions& o) {
         EXPECT_TRUE(o.headless);
         EXPECT_TRUE(o.shmCommands);
         // Reading sets the flag on the options alone. Code that looks at the configuration's own
         // flag straight after reading still sees false.
         EXPECT_FALSE(o.config.headless) << "copied into the configuration only after the checks";
       }},
  };
  for (const Row& row : rows) {
    std::string line;
    // Quotes around each argument keep an empty or blank-padded one visible in the failure trace,
    // as in '-u' ' 12 '.
    for (const std::string& a : row.args) line += "'" + a + "' ";
    SCOPED_TRACE(line);
    const ProgramOptions o = readCommandLine(row.args);
    row.check(o);
    // This comes after the row's own check, and neither stops the test, so a row refused by
    // mistake reports both the wrong fields and the refusal text.
    EXPECT_EQ(o.refusal, std::nullopt);
  }
}

// Each mistake is refused with its own line; nothing after it is read.
TEST(CommandLine, MistakesAreRefusedWithTheirLine) {
  // The first mistake decides the line: "--bogus --headles" names --bogus. Likewise "--tcp 0
  // --pipe p" is refused for its port, before the clash of two transports is looked at, since that
  // belongs to a separate check made on the finished options.
  const std::vector<std::pair<Arguments, std::string>> rows = {
      {{"-u", "abc"}, "[orvane] bad value for -u: 'abc'\n"},
      {{"-u", "12x"}, "[orvane] bad value for -u: '12x'\n"},
      {{"-S", "48000.0"}, "[orvane] bad value for -S: '48000.0'\n"},
      {{"-n", "99999999999"}, "[orvane] bad value for -n: '99999999999'\n"},
      {{"-b", ""}, "[orvane] bad value for -b: ''\n"},
      {{"--max-connections", "many"}, "[orvane] bad value for --max-connections: 'many'\n"},
      {{"--default-bpm", "fast"}, "[orvane] bad value for --default-bpm: 'fast'\n"},
      {{"--default-bpm", "inf"}, "[orvane] bad value for --default-bpm: 'inf'\n"},
      // Each of these used to run on UDP (or with no command port at all),
      // serving nobody that looked for the transport named.
      {{"-u", "-5"}, "[orvane] bad value for -u: '-5'\n"},
      // A World with no buffer has no buffer for any buffer command.
      {{"-b", "0"}, "[orvane] bad value for -b: '0'\n"},
      {{"-b", "-4"}, "[orvane] bad value for -b: '-4'\n"},
      {{"--tcp", "0", "--pipe", "p"}, "[orvane] bad value for --tcp: '0'\n"},
      {{"--tcp", "-3"}, "[orvane] bad value for --tcp: '-3'\n"},
      {{"--pipe", ""}, "[orvane] bad value for --pipe: ''\n"},
      {{"--uds", "", "--headless"}, "[orvane] bad value for --uds: ''\n"},
      {{"--uds-dgram", ""}, "[orvane] bad value for --uds-dgram: ''\n"},
      // A port past 65535 was found out only when the bind failed, after
      // the engine had come up.
      {{"-u", "65536"}, "[orvane] bad value for -u: '65536'\n"},
      // Each of these used to be taken for another number: a buffer of -5
      // for one the device chooses, -2 outputs for 2, and a connection
      // limit outside 1 to 1024 for the nearest of them.
      {{"-Z", "-5"}, "[orvane] bad value for -Z: '-5'\n"},
      {{"-o", "-2"}, "[orvane] bad value for -o: '-2'\n"},
      {{"--max-connections", "0"}, "[orvane] bad value for --max-connections: '0'\n"},
      {{"--max-connections", "-3"}, "[orvane] bad value for --max-connections: '-3'\n"},
      {{"--max-connections", "1025"}, "[orvane] bad value for --max-connections: '1025'\n"},
      {{"--tcp", "65536"}, "[orvane] bad value for --tcp: '65536'\n"},
      {{"--headless", "--tcp"}, "[orvane] --tcp needs a value\n"},
      {{"--default-bpm"}, "[orvane] --default-bpm needs a value\n"},
      {{"-u", "3", "-S"}, "[orvane] -S needs a value\n"},
      // An option's value that is another option lacks its value: "-H
      // --headless" once opened a device named "--headless".
      {{"-H", "--headless"}, "[orvane] -H needs a value\n"},
      {{"--app-name", "-u", "5"}, "[orvane] --app-name needs a value\n"},
      {{"--tcp", "-u", "9"}, "[orvane] --tcp needs a value\n"},
      {{"-u", "--tcp", "9"}, "[orvane] -u needs a value\n"},
      {{"--pipe", "--list-devices"}, "[orvane] --pipe needs a value\n"},
      {{"-B", "-h"}, "[orvane] -B needs a value\n"},
      {{"--headles"}, "[orvane] unknown flag: --headles\n"},
      {{"-q", "-u", "8"}, "[orvane] unknown flag: -q\n"},
      {{"-xyz"}, "[orvane] unknown flag: -xyz\n"},
      {{"-"}, "[orvane] unknown flag: -\n"},
      {{"--"}, "[orvane] unknown flag: --\n"},
      {{"--bogus", "--headles"}, "[orvane] unknown flag: --bogus\n"},
      {{"-u", "9", "stray"}, "[orvane] unexpected argument: 'stray'\n"},
      {{"-H", "mic", "speakers", "extra"}, "[orvane] unexpected argument: 'extra'\n"},
  };
  for (const auto& [args, line] : rows) {
    std::string text;
    for (const std::string& a : args) text += "'" + a + "' ";
    SCOPED_TRACE(text);
    // The whole text is compared, newline included. An absent refusal equals no string, so a row
    // that is wrongly accepted fails as well.
    EXPECT_EQ(readCommandLine(args).refusal, line);
  }
}

// A driver is named as the device layer picks it: the name itself, or the
// one name equal to it in lower case. A name no driver has would run the
// server on the default driver, not the one asked for.
TEST(CommandLine, AnAudioDriverNoDriverHasIsRefused) {
  // The names are passed in, so the result does not depend on which drivers the machine running
  // the test has.
  const std::vector<std::string> drivers = {"ALSA", "JACK"};
  struct DriverRow {
    Arguments args;
    std::optional<std::string> refusal;
  };
  // No driver or an empty name asks for nothing and is not refused. Blanks count here, unlike
  // around a number: "ALSA " matches neither name.
  const std::vector<DriverRow> rows = {
      {{}, std::nullopt},
      {{"--audio-driver", ""}, std::nullopt},
      {{"--audio-driver", "JACK"}, std::nullopt},
      {{"--audio-driver", "alsa"}, std::nullopt},
      {{"--audio-driver", "Nosuch"}, "[orvane] bad value for --audio-driver: 'Nosuch'\n"},
      {{"--audio-driver", "ALSA "}, "[orvane] bad value for --audio-driver: 'ALSA '\n"},
      {{"--audio-driver", "ASIO", "-H", "x"}, "[orvane] bad value for --audio-driver: 'ASIO'\n"},
  };
  for (const DriverRow& row : rows) {
    std::string text;
    for (const std::string& a : row.args) text += "'" + a + "' ";
    SCOPED_TRACE(text);
    // Two steps are joined here: reading takes any text as a driver name, and only this second
    // call holds it against the list. "ASIO" therefore reads without complaint and is refused
    // afterwards.
    EXPECT_EQ(audioDriverRefusal(readCommandLine(row.args), drivers), row.refusal);
  }
  EXPECT_EQ(audioDriverRefusal(readCommandLine({"--audio-driver", "Fake"}), {"Fake", "fake"}), std::nullopt)
      << "an exact name wins over names equal in lower case";
  // "FAKE" has no exact match, and in lower case it equals both entries, so there is no single
  // driver to pick.
  EXPECT_EQ(audioDriverRefusal(readCommandLine({"--audio-driver", "FAKE"}), {"Fake", "fake"}),
            "[orvane] bad value for --audio-driver: 'FAKE'\n")
      << "two names equal in lower case name none";
}

TEST(CommandLine, InformationalOptionsAndDeviceListing) {
  // The first such option on the line wins, as this pair shows by swapping the order.
  EXPECT_EQ(informationalRequest({"-h", "-v"}), InformationalRequest::Usage);
  EXPECT_EQ(informationalRequest({"-v", "-h"}), InformationalRequest::Version);
  // Asking for the device list is not an informational request, so the search passes over it and
  // the port option to reach -V.
  EXPECT_EQ(informationalRequest({"--list-devices", "-u", "1", "-V"}), InformationalRequest::Version);
  EXPECT_EQ(informationalRequest({"-u", "--help"}), InformationalRequest::Usage) << "even where a value would be";
  // Arguments are matched whole: "-hv" is not split into two letters, and "--version" is not one
  // of the spellings accepted.
  EXPECT_EQ(informationalRequest({"-hv", "--version"}), InformationalRequest::None);
  EXPECT_TRUE(wantsDeviceList({"--tcp", "1", "--list-devices"}));
  EXPECT_FALSE(wantsDeviceList({"--list-device"}));
}

TEST(CommandLine, TransportChoiceTable) {
  struct Choice {
    Arguments args;
    std::optional<std::string> error;
    TransportKind kind;
    std::string description;
  };
  // Three rows expect this same line, whichever two transports clash.
  const std::string pickOne =
      "[orvane] ERROR: pick at most one of --tcp / --uds / --uds-dgram / --pipe / --shm-commands\n";
  const std::string longPath(300, 'p');
  // The -u option does not count as a pick, so it may stand beside --tcp, which then wins. With
  // --shm-commands the port becomes part of the segment name, 57110 giving Orvane_57110, which is
  // why 0 is an error there but not for UDP.
  const std::vector<Choice> rows = {
      {{}, std::nullopt, TransportKind::Udp, "UDP port 57110"},
      {{"-u", "0"}, std::nullopt, TransportKind::Udp, "UDP port 0"},
      {{"-u", "0", "--tcp", "9000"}, std::nullopt, TransportKind::Tcp, "TCP port 9000 (max 4 connections)"},
      {{"--tcp", "9000", "--pipe", "p"}, pickOne, {}, {}},
      {{"--uds", "/a", "--uds-dgram", "/b"}, pickOne, {}, {}},
      {{"--shm-commands", "--pipe", "p"}, pickOne, {}, {}},
      {{"--shm-commands", "-u", "0"},
       "[orvane] ERROR: --shm-commands needs -u > 0 (the port names the SHM segment)\n",
       {},
       {}},
      {{"--shm-commands"}, std::nullopt, TransportKind::Shm, "SHM command plane (segment Orvane_57110)"},
      {{"--tcp", "9000", "--max-connections", "2"},
       std::nullopt,
       TransportKind::Tcp,
       "TCP port 9000 (max 2 connections)"},
      {{"--uds", "/run/o.sock"},
       std::nullopt,
       TransportKind::UdsStream,
       "UDS stream socket /run/o.sock (max 4 connections)"},
      {{"--uds-dgram", "/run/o.dg"}, std::nullopt, TransportKind::UdsDgram, "UDS dgram socket /run/o.dg"},
      {{"--uds-dgram", longPath},
       std::nullopt,
       TransportKind::UdsDgram,
       ("UDS dgram socket " + longPath).substr(0, 159)},
  };
  for (const Choice& row : rows) {
    std::string line;
    // The cut to 20 characters keeps the 300-character path from flooding the trace; shorter
    // arguments come through whole.
    for (const std::string& a : row.args) line += a.substr(0, 20) + " ";
    SCOPED_TRACE(line);
    const ProgramOptions o = readCommandLine(row.args);
    EXPECT_EQ(transportChoiceError(o), row.error);
    // Rows with an error leave kind and description as empty fillers, so comparing them would mean
    // nothing. A transport is chosen only for options that passed the check above.
    if (row.error) continue;
    const TransportChoice c = chooseTransport(o);
    EXPECT_EQ(c.kind, row.kind);
    // The long path shows that a description is cut, not refused: the 17 characters of "UDS dgram
    // socket " leave room for 142 of the 300 letters.
    EXPECT_EQ(c.description, row.description);
  }
}

}  // namespace
}  // namespace orvane
