// The console texts: version line, usage text, banner and device table, byte
// for byte, and each on its own stream.
#include "app/console_output.h"
#include "fixtures/captured_stderr.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Each element gets its own newline, the last included, so {"a", ""} becomes "a\n\n": a closing ""
// in an expected list stands for a blank line at the end. An empty list gives an empty text.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The argument replaces the server's version alone; the brellan version stays the same in both
// lines. The literals are spelled out, so a new version number has to be entered here as well.
TEST(ConsoleOutputTest, VersionLineAndUsageTextAreExact) {
  EXPECT_EQ(versionLine(), "orvane 0.71.0 (brellan 3.14.1)\n");
  EXPECT_EQ(versionLine("1.2.3"), "orvane 1.2.3 (brellan 3.14.1)\n");

  // The escapes are the UTF-8 bytes of a long dash. A hex escape takes in all hex digits that
  // follow it, so the blank after \x94 is needed: without it the "b" of "brellan" would be read as
  // part of the escape.
  const std::vector<std::string> usage = {
      "Orvane \xE2\x80\x94 brellan-compatible audio server",
      "",
      "Usage: orvane [options]",
      "",
      "  -u <port>    UDP port (default: 57110)",
      "  -S <rate>    Sample rate (default: 48000)",
      "  -Z <size>    Hardware buffer size (default: auto)",
      "  -z <size>    brellan control block size, held to 32-1024 (default: 128)",
      "  -i <num>     Input channels (default: device max; 0 = disable)",
      "  -o <num>     Output channels (default: device max)",
      "  -n <num>     Max nodes (default: 1024)",
      "  -b <num>     Sample buffers (default: 1024)",
      "  -a <num>     Audio bus channels (default: 1024)",
      "  -c <num>     Control bus channels (default: 16384)",
      "  -m <size>    Real-time memory in KB (default: 8192)",
      "  -w <num>     Max wire buffers (default: 64)",
      "  -B <addr>    Bind address (default: 127.0.0.1; \"\" = all interfaces)",
      "  -H <words>   Audio device (fuzzy match on 'Driver : Device')",
      "  -v, -V       Print version and exit",
      "  --default-bpm <n>  Opening session tempo (default 120; held to",
      "                     Link's range, 20 to 999)",
      "  --piano-wavetable <path>  MdaPiano sample table (raw int16)",
      "  --app-name <name>  Name published to OS audio/MIDI registries",
      "                     (PipeWire, ALSA seq, Link; default: Orvane)",
      "  --list-devices     List audio devices and exit",
      "  --audio-driver <type>  Audio driver: ALSA or JACK (default: ALSA)",
      "",
      "Command transports (pick at most one; it replaces the UDP command",
      "port \xE2\x80\x94 the cue server and outbound OSC are unaffected, and -u still",
      "numbers the server's SHM segment; -u 0 disables SHM):",
      "  --tcp <port>        TCP, length-prefixed OSC (respects -B)",
      "  --uds <path>        Unix socket, stream (macOS/Linux; file 0600)",
      "  --uds-dgram <path>  Unix socket, datagram (macOS/Linux; file 0600)",
      "  --pipe <name>       Unix socket, stream: orvane-pipe-<name> in the user's",
      "                      runtime folder ($XDG_RUNTIME_DIR, else",
      "                      /tmp/orvane-<uid>; file 0600)",
      "  --shm-commands      SHM segment's peer command plane (one trusted",
      "                      co-located peer; requires -u > 0)",
      "  --max-connections <n>  Stream/pipe connection cap (default 4)",
      "",
      "  --headless   No audio device; timer-driven render (CI/tests)",
      "",
      "",
  };
  // A comma left out between two lines would join them silently into one element. The count shows
  // that slip by itself, before the long text comparison. It includes the two blank lines that end
  // the text.
  ASSERT_EQ(usage.size(), 43u);
  EXPECT_EQ(std::string(usageText()), Lines(usage));
}

// The banner's logo: three lines of the same width, indented by two blanks,
// drawn only with light shade, upper and lower half and full blocks.
void ExpectLogo(const std::string& banner) {
  // Index 1 skips the one character that stands before the first logo row.
  size_t at = 1;
  size_t width = 0;
  for (int row = 0; row < 3; ++row) {
    const size_t end = banner.find('\n', at);
    // A fatal assertion leaves this helper but not the test that called it, which goes on with its
    // own comparisons. The stop matters here: with npos, end + 1 would wrap to 0 and the next row
    // would be read from the start of the banner.
    ASSERT_NE(end, std::string::npos);
    const std::string line = banner.substr(at, end - at);
    ASSERT_EQ(line.substr(0, 2), "  ");
    std::string rest = line.substr(2);
    ASSERT_FALSE(rest.empty());
    // The four permitted glyphs take three bytes each in UTF-8, so a row is cut into steps of
    // three; a remainder means that some other character got in.
    ASSERT_EQ(rest.size() % 3, 0u) << rest;
    for (size_t i = 0; i < rest.size(); i += 3) {
      const std::string glyph = rest.substr(i, 3);
      EXPECT_TRUE(glyph == "\xE2\x96\x91" || glyph == "\xE2\x96\x80" || glyph == "\xE2\x96\x84" ||
                  glyph == "\xE2\x96\x88")
          << "row " << row << " glyph " << i / 3;
    }
    // Width is counted in bytes. As the glyphs are equally long, equal byte counts mean equal
    // columns: 30 bytes would be 10 blocks.
    if (row == 0) width = rest.size();
    EXPECT_EQ(rest.size(), width) << "row " << row;
    at = end + 1;
  }
  // The blank line below the logo is also what the banner test searches for to find where the logo
  // ends.
  EXPECT_EQ(banner.substr(at, 1), "\n");
}

// The block size comes before the buffer size, and each channel total before its active count.
// These are all int32_t, so swapped arguments still compile. For example 8, 2, 0, 0 means two of
// eight outputs active and no inputs, shown as "out 2/8 | in 0".
DeviceInfo Device(std::string name, std::string type, double rate, int32_t block, int32_t buffer, int32_t outputs,
                  int32_t activeOutputs, int32_t inputs, int32_t activeInputs) {
  DeviceInfo info;
  info.name = std::move(name);
  info.typeName = std::move(type);
  info.sampleRate = rate;
  info.blockSize = block;
  info.bufferSize = buffer;
  info.numOutputs = outputs;
  info.activeOutputs = activeOutputs;
  info.numInputs = inputs;
  info.activeInputs = activeInputs;
  return info;
}

// The logo is checked for shape and the rest of the banner byte for byte. The first and third rows
// pass the same empty DeviceInfo and differ in the flag alone, so the flag, not the missing name,
// selects the headless text.
TEST(ConsoleOutputTest, BannerShowsTheDeviceOrHeadless) {
  struct Row {
    const char* what;
    DeviceInfo info;
    std::string devicePart;
    bool headless = false;
  };
  // A channel count is shown as active/total when the total is not zero and differs from the
  // active count: total 4 with 0 active gives "0/4", total 2 with 2 active gives "2", total 0 with
  // 2 active gives "2".
  const std::vector<Row> rows = {
      {"headless: no device name", DeviceInfo{}, "  headless (no audio device)\n", true},
      {"headless even with numbers left over", Device("", "ALSA", 48000, 128, 256, 2, 2, 0, 0),
       "  headless (no audio device)\n", true},
      // A server started to play on a device that finds none is not
      // headless: it opens one as soon as one appears.
      {"no device found, not headless", DeviceInfo{}, "  no audio device, waiting for one\n"},
      {"all channels active, with inputs", Device("system", "JACK", 48000, 128, 256, 2, 2, 2, 2),
       "  system (JACK)\n  48000 Hz | block 128 | buffer 256 | out 2 | in 2\n"},
      {"some of the outputs active", Device("Scarlett 18i8", "ALSA", 96000, 64, 512, 8, 2, 0, 0),
       "  Scarlett 18i8 (ALSA)\n  96000 Hz | block 64 | buffer 512 | out 2/8 | in 0\n"},
      // The rate is cut, never rounded; a device that names no channels
      // shows the active count alone.
      {"odd rate, no channel names, inputs off", Device("hw:1,0", "ALSA", 44100.9, 128, 441, 0, 2, 4, 0),
       "  hw:1,0 (ALSA)\n  44100 Hz | block 128 | buffer 441 | out 2 | in 0/4\n"},
      {"names are printed, not read as formats", Device("%s%n %d", "%s", 22050.5, 32, 64, 1, 1, 1, 1),
       "  %s%n %d (%s)\n  22050 Hz | block 32 | buffer 64 | out 1 | in 1\n"},
  };
  for (const Row& row : rows) {
    // All rows fail at the same source lines, so the trace is what tells which one it was.
    SCOPED_TRACE(row.what);
    const std::string banner = bannerText("0.71.0", row.info, row.headless, "UDP port 57110");
    ExpectLogo(banner);
    // The first double newline is the end of the last logo row plus the blank line after it, since
    // the rows themselves are not empty; adding 2 lands on the title line.
    const size_t logoEnd = banner.find("\n\n") + 2;
    // The comparison runs to the end of the banner, so extra text after the transport line and its
    // blank line fails too.
    EXPECT_EQ(banner.substr(logoEnd),
              "  Orvane v0.71.0 (Hexalune brellan-compatible 3.14.1)\n"
              "\n"
              "  Compiled: synth Link Link-Audio MIDI Gamepad\n" +
                  row.devicePart + "  UDP port 57110\n\n");
  }
}

// Outputs come before inputs, as in Device. An empty rate or buffer list makes the table leave out
// that line.
DeviceEntry Entry(std::string name, std::string driver, std::vector<double> rates, std::vector<int32_t> buffers,
                  int32_t outputs, int32_t inputs) {
  DeviceEntry e;
  e.name = std::move(name);
  e.driver = std::move(driver);
  e.sampleRates = std::move(rates);
  e.bufferSizes = std::move(buffers);
  e.numOutputs = outputs;
  e.numInputs = inputs;
  return e;
}

TEST(ConsoleOutputTest, DeviceTableMarksTheOpenDeviceOfItsDriver) {
  // The channels line appears when either count is above zero, as for "USB Mic" with 0 out and 1
  // in. "Bare" has no channels, rates or buffers and so shrinks to its heading.
  const std::vector<DeviceEntry> entries = {
      Entry("system", "JACK", {44100, 48000}, {256, 512, 1024}, 2, 2),
      // The same name under another driver is not the open device.
      Entry("system", "ALSA", {48000}, {}, 2, 0),
      // Rates are rounded to whole hertz here (the banner cuts them).
      Entry("USB Mic", "ALSA", {44100.6}, {}, 0, 1),
      Entry("Bare", "ALSA", {}, {}, 0, 0),
  };
  // A rate just below 48000 shows that the "Active:" line rounds as well: cutting it would print
  // 47999.
  const DeviceInfo open = Device("system", "JACK", 47999.7, 128, 256, 2, 2, 2, 2);
  // The marker and its blank take the place of two blanks, so marked and unmarked headings start
  // in the same column.
  EXPECT_EQ(deviceTableText(entries, open), Lines({
                                                "",
                                                "  Audio Devices",
                                                "  ─────────────",
                                                "",
                                                "  ▸ JACK : system",
                                                "      channels: 2 out, 2 in",
                                                "      rates:   44100, 48000",
                                                "      buffers: 256, 512, 1024",
                                                "",
                                                "    ALSA : system",
                                                "      channels: 2 out, 0 in",
                                                "      rates:   48000",
                                                "",
                                                "    ALSA : USB Mic",
                                                "      channels: 0 out, 1 in",
                                                "      rates:   44101",
                                                "",
                                                "    ALSA : Bare",
                                                "",
                                                "  Active: system @ 48000 Hz, buffer 256",
                                                "",
                                            }));

  // Without an open device nothing is marked, not even an entry whose name
  // and driver are as empty as the missing device's, and no "Active:" line.
  const std::vector<DeviceEntry> odd = {Entry("", "", {}, {64}, 0, 0), Entry("system", "JACK", {}, {}, 2, 1)};
  // The nameless entry's heading is four blanks, an empty driver, " : " and an empty name. Its
  // buffers are still listed although both channel counts are zero.
  EXPECT_EQ(deviceTableText(odd, DeviceInfo{}), Lines({
                                                    "",
                                                    "  Audio Devices",
                                                    "  ─────────────",
                                                    "",
                                                    "     : ",
                                                    "      buffers: 64",
                                                    "",
                                                    "    JACK : system",
                                                    "      channels: 2 out, 1 in",
                                                    "",
                                                }));
  // With no entries the heading and its blank line remain.
  EXPECT_EQ(deviceTableText({}, DeviceInfo{}), "\n  Audio Devices\n  ─────────────\n\n");
}

// The wording is pinned by the tests above, so here the printed output is compared with what the
// text functions return; what is tested is the stream and the order.
TEST(ConsoleOutputTest, EachTextGoesToItsStream) {
  const DeviceInfo open = Device("system", "JACK", 48000, 128, 256, 2, 2, 2, 2);
  const std::vector<DeviceEntry> entries = {Entry("system", "JACK", {48000}, {256}, 2, 2)};

  ::testing::internal::CaptureStdout();
  // Both streams are captured together, so text sent to the wrong one is seen there and not just
  // missed on the right one.
  test::captureStderr();
  printVersion();
  printUsage();
  printDeviceList(entries, open);
  // Text still held in the stdio buffer is pushed out to the captured stream before it is read.
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = test::capturedStderr();
  EXPECT_EQ(out, versionLine() + std::string(usageText()) + deviceTableText(entries, open));
  EXPECT_EQ(err, "");

  ::testing::internal::CaptureStdout();
  // The first pair of captures has been read by now, which ends them; a stream must not be
  // captured twice at once.
  test::captureStderr();
  printBanner(kOrvaneVersion, open, false, "TCP port 9000 (max 4 connections)");
  const std::string bannerOut = ::testing::internal::GetCapturedStdout();
  const std::string bannerErr = test::capturedStderr();
  EXPECT_EQ(bannerOut, "");
  // The banner was printed with kOrvaneVersion but is compared with the literal "0.71.0", so this
  // also ties the constant to that number.
  EXPECT_EQ(bannerErr, bannerText("0.71.0", open, false, "TCP port 9000 (max 4 connections)"));
}

}  // namespace
}  // namespace orvane
