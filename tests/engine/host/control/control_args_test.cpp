// Reading control arguments by position (no conversion between types), the
// request id, the device-switch request and its number checks, and the
// default recording path.
#include <gtest/gtest.h>

#include <osc/OscOutboundPacketStream.h>
#include <osc/OscReceivedElements.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/host/control/control_args.h"
#include "engine/host/devices/device_switch_request.h"
#include "engine/host/recording_control.h"
#include "osc/src/osc/osc_decoder.h"

namespace orvane {
namespace {

using Arg = std::variant<int32_t, float, std::string, double, int64_t>;

// Each Arg holds exactly one alternative, so of the five get_if tests one matches and each element
// appends one OSC argument, in list order. The C++ type alone picks the type tag: int32_t gives
// 'i', float 'f', string 's', double 'd', int64_t 'h'.
std::string encode(const std::vector<Arg>& args) {
  char buffer[1024];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  p << osc::BeginMessage("/orvane/devices/switch");
  for (const Arg& a : args) {
    if (const auto* i = std::get_if<int32_t>(&a)) p << static_cast<osc::int32>(*i);
    if (const auto* f = std::get_if<float>(&a)) p << *f;
    if (const auto* s = std::get_if<std::string>(&a)) p << s->c_str();
    if (const auto* d = std::get_if<double>(&a)) p << *d;
    if (const auto* h = std::get_if<int64_t>(&a)) p << static_cast<osc::int64>(*h);
  }
  p << osc::EndMessage;
  // The length is passed explicitly because an OSC packet pads its strings with zero bytes; built
  // from the pointer alone, the string would end after the address.
  return std::string(p.Data(), p.Size());
}

// An ASSERT cannot be used in a function that returns a value, so a failed decode is recorded by
// EXPECT and an empty message is returned, which lets the caller run on.
osc_codec::DecodedOscMessage parse(const std::string& bytes) {
  const std::optional<osc_codec::DecodedOscMessage> message =
      osc_codec::osc_decode_message(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(message);
  return message.value_or(osc_codec::DecodedOscMessage{});
}

// The fields are read in the order output, rate, buffer size, input, and a field that meets an
// argument of another type keeps its default and leaves that argument for the next field. With
// 48000 and "__none__", the output stays empty at the int, the rate takes 48000, the buffer size
// stays 0 at the string, and the input takes "__none__".
TEST(ControlArgs, DeviceSwitchFieldsTakeOnlyTheirOwnTypeInOrder) {
  struct Row {
    const char* what;
    std::vector<Arg> args;
    DeviceSwitchRequest expected;
  };
  const Row rows[] = {
      {"no arguments: every default", {}, {"", 0.0, 0, ""}},
      {"a lone float is the rate, not the output name", {48000.f}, {"", 48000.0, 0, ""}},
      {"a lone int is the rate, as a lone float is", {int32_t{44100}}, {"", 44100.0, 0, ""}},
      {"all four", {std::string("Out"), 44100.f, int32_t{128}, std::string("In")}, {"Out", 44100.0, 128, "In"}},
      {"all four with an int rate",
       {std::string("Out"), int32_t{44100}, int32_t{128}, std::string("In")},
       {"Out", 44100.0, 128, "In"}},
      {"a string after an int is the input", {int32_t{48000}, std::string("__none__")}, {"", 48000.0, 0, "__none__"}},
      {"a 'd' is the rate, not an argument left unread",
       {std::string("Out"), 44100.5, int32_t{128}},
       {"Out", 44100.5, 128, ""}},
      {"an 'h' is the rate too", {int64_t{32000}, int32_t{64}}, {"", 32000.0, 64, ""}},
      {"an unread argument of the wrong type stops nothing after it",
       {std::string("Out"), int32_t{48000}, int32_t{64}, 48000.f},
       {"Out", 48000.0, 64, ""}},
  };
  for (const Row& row : rows) {
    const std::string bytes = encode(row.args);
    ASSERT_TRUE(isWellFormedControlMessage(reinterpret_cast<const uint8_t*>(bytes.data()),
                                           static_cast<uint32_t>(bytes.size())));
    const osc_codec::DecodedOscMessage message = parse(bytes);
    ControlArgs args(message.args, ArgRule::OwnTypeOnly);
    const DeviceSwitchRequest got = readDeviceSwitchRequest(args);
    EXPECT_EQ(got.output, row.expected.output) << row.what;
    // Exact comparison holds because the rates in the table, 44100.5 included, are represented
    // exactly as float and as double.
    EXPECT_EQ(got.sampleRate, row.expected.sampleRate) << row.what;
    EXPECT_EQ(got.bufferSize, row.expected.bufferSize) << row.what;
    EXPECT_EQ(got.input, row.expected.input) << row.what;
  }
}

// Only the last position counts: 5 followed by "x" yields no id, although an int is present. A
// negative id such as -3 is returned as it stands, and the optional keeps "no id" apart from an id
// of 0.
TEST(ControlArgs, RequestIdIsTheLastArgumentOnlyWhenItIsAnInt) {
  struct Row {
    std::vector<Arg> args;
    std::optional<int32_t> id;
  };
  const Row rows[] = {
      {{}, std::nullopt},
      {{int32_t{7}}, 7},
      {{std::string("x")}, std::nullopt},
      {{int32_t{5}, std::string("x")}, std::nullopt},
      {{std::string("x"), 1.f, int32_t{-3}}, -3},
  };
  for (const Row& row : rows) {
    const std::string bytes = encode(row.args);
    EXPECT_EQ(lastInt32Argument(parse(bytes).args), row.id) << row.args.size() << " arguments";
  }
}

TEST(ControlArgs, MessagesWhoseArgumentsLeaveThePacketAreRefused) {
  std::string blob;
  {
    char buffer[256];
    osc::OutboundPacketStream p(buffer, sizeof buffer);
    p << osc::BeginMessage("/orvane/record/start") << osc::Blob("abcd", 4) << osc::EndMessage;
    blob.assign(p.Data(), p.Size());
  }
  const auto wellFormed = [](const std::string& b) {
    return isWellFormedControlMessage(reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint32_t>(b.size()));
  };
  // The untouched packet has to pass first; otherwise the refusals below would prove nothing about
  // the damage done to it.
  ASSERT_TRUE(wellFormed(blob));
  std::string hostile = blob;
  // The packet ends in a four-byte big-endian size and four data bytes, so this is the size's top
  // byte: 00 00 00 04 becomes 7F 00 00 04, or 2130706436. The sign bit stays clear, so the size is
  // huge rather than negative.
  hostile[hostile.size() - 8] = '\x7F';  // the blob's size now runs far past the message
  EXPECT_FALSE(wellFormed(hostile));
  // This drops just the four data bytes. The size still says 4 with nothing behind it, and the
  // remaining length is still a multiple of four, so an alignment check alone would not catch it.
  EXPECT_FALSE(wellFormed(blob.substr(0, blob.size() - 4))) << "cut short";
  EXPECT_FALSE(isWellFormedControlMessage(nullptr, 0));
}

// Zero is accepted for both numbers, being the value a request has when the argument is absent.
// Each refused row breaks one number only, so the expected text shows which check answered. NaN
// needs its own row because it compares false with every bound.
TEST(DeviceSwitchRequest, RefusesNumbersNoDeviceCanTake) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double rate;
    int32_t buffer;
    const char* error;
  };
  const Row rows[] = {
      {0.0, 0, ""},
      {48000.0, 256, ""},
      {kMaxSwitchSampleRate, kMaxSwitchBufferSize, ""},
      {nan, 0, "invalid sample rate"},
      {inf, 0, "invalid sample rate"},
      {-inf, 0, "invalid sample rate"},
      {-1.0, 0, "invalid sample rate"},
      {2e6, 0, "invalid sample rate"},
      {48000.0, -1, "invalid buffer size"},
      {48000.0, kMaxSwitchBufferSize + 1, "invalid buffer size"},
      // Rates no device means: a World and headless driver at them render a
      // block every few seconds, or never.
      {0.5, 0, "invalid sample rate"},
      {1.0, 0, "invalid sample rate"},
      {7999.0, 0, "invalid sample rate"},
      {8000.0, 0, ""},
      {44100.0, 0, ""},
  };
  for (const Row& row : rows) {
    DeviceSwitchRequest request;
    request.sampleRate = row.rate;
    request.bufferSize = row.buffer;
    EXPECT_EQ(deviceSwitchNumbersError(request), row.error) << row.rate << " Hz, " << row.buffer << " frames";
  }
}

TEST(DefaultRecordingPath, LiesInTheHomeFolderWithTheFormatsExtension) {
  const char* saved = std::getenv("HOME");
  // The value is copied before setenv, which may invalidate the text getenv pointed to.
  const std::string savedHome = saved ? saved : "";
  ::setenv("HOME", "/tmp/orvane-home-test", 1);
  const std::string wav = defaultRecordingPath("wav");
  const std::string flac = defaultRecordingPath("flac");
  const std::string other = defaultRecordingPath("aiff");
  if (saved) ::setenv("HOME", savedHome.c_str(), 1);

  const std::string folder = "/tmp/orvane-home-test/Orvane/Recordings/orvane-";
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // path begins with the folder.
  EXPECT_EQ(wav.rfind(folder, 0), 0u) << wav;
  EXPECT_EQ(wav.substr(wav.size() - 4), ".wav");
  EXPECT_EQ(flac.substr(flac.size() - 5), ".flac");
  EXPECT_EQ(other.substr(other.size() - 4), ".wav") << "any other format keeps the default extension";
  EXPECT_TRUE(recordingPathError(wav).empty());
}

}  // namespace
}  // namespace orvane
