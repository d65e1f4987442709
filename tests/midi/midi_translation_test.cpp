// MIDI bytes both ways without any device: what the output side encodes for
// a message, how command arguments become bytes, and what one input message
// becomes (an OSC broadcast, a clock tick, a transport event, or nothing).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "midi/src/midi_args.h"
#include "midi/src/midi_input.h"
#include "midi/src/midi_message.h"
#include "midi/src/midi_service.h"
#include "test_midi_capture.h"

namespace orvane::midi {
namespace {

using osc_codec::OscArg;
using Bytes = std::vector<uint8_t>;

// Compares hand-made values with exact results in three steps: messages through the encoder, OSC
// argument lists through ControlArgs, and raw bytes through handle_midi_input. The input tests
// share a fixture whose handler reports into a MidiCapture, which the tests read back after each
// call or group of calls. Ticks and transport events pile up in that capture for the whole test,
// while packets are removed when taken, so the order of inputs and reads decides what each check
// sees.
MidiMessage msg(MidiKind kind, uint8_t channel = 0, uint8_t data1 = 0, uint8_t data2 = 0, uint16_t value = 0) {
  MidiMessage m;
  m.kind = kind;
  m.channel = channel;
  m.data1 = data1;
  m.data2 = data2;
  m.value = value;
  return m;
}

TEST(MidiEncode, ChannelsDataBytesAndPitchBend) {
  struct Row {
    MidiMessage m;
    Bytes bytes;
  };
  // Message channels count from 1 and the status nibble from 0, so channel 16 gives 0x8F, and 17
  // or 255 stay at nibble 15 instead of wrapping. Data bytes keep their low 7 bits: 200 becomes
  // 72. Pitch bend goes out low 7 bits first, so 8192 is 0x00 then 0x40.
  const Row rows[] = {
      {msg(MidiKind::NoteOn, 1, 60, 100), {0x90, 0x3C, 0x64}},
      {msg(MidiKind::NoteOn, 1, 60, 0), {0x90, 0x3C, 0x00}},  // no note-off on output
      {msg(MidiKind::NoteOff, 16, 200, 255), {0x8F, 72, 0x7F}},
      {msg(MidiKind::ControlChange, 17, 7, 1), {0xBF, 7, 1}},  // above 16: nibble 15
      {msg(MidiKind::ProgramChange, 255, 5), {0xCF, 5}},
      {msg(MidiKind::ChannelPressure, 3, 64), {0xD2, 64}},
      {msg(MidiKind::PolyPressure, 2, 61, 9), {0xA1, 61, 9}},
      {msg(MidiKind::PitchBend, 1, 0, 0, 8192), {0xE0, 0x00, 0x40}},
      {msg(MidiKind::PitchBend, 1, 0, 0, 16383), {0xE0, 0x7F, 0x7F}},
      {msg(MidiKind::Clock), {0xF8}},
      {msg(MidiKind::Start), {0xFA}},
      {msg(MidiKind::Continue), {0xFB}},
      {msg(MidiKind::Stop), {0xFC}},
      {msg(MidiKind::SysEx), {}},  // input only
  };
  for (const Row& r : rows) EXPECT_EQ(encode_midi_message(r.m), r.bytes) << static_cast<int>(r.m.kind);
}

TEST(MidiArgs, NumbersOfEveryKindAndRawBytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<OscArg> args{
      OscArg::string("p"),          OscArg::float32(2.9f), OscArg::float32(nan),      OscArg::float64(-3e12),
      OscArg::int64(0x100000005LL), OscArg::int32(-1),     OscArg::string("skipped"), OscArg::int32(256)};
  // Reads consume the arguments in order, so the expectations below must keep the order of the
  // list.
  ControlArgs read(args, ArgRule::AnyNumber);
  EXPECT_EQ(read.text(), "p");
  // Floats are cut toward zero, not rounded: 2.9 reads as 2. NaN reads as 0, and -3e12 stops at
  // the lowest int32.
  EXPECT_EQ(read.int32(), 2);
  EXPECT_EQ(read.int32(), 0);
  EXPECT_EQ(read.int32(), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(read.int32(), 5);  // low 32 bits
  (void)read.int32();
  EXPECT_EQ(read.int32(), std::nullopt);
  (void)read.int32();
  EXPECT_EQ(read.int32(), std::nullopt);  // past the end
  ControlArgs raw(args, ArgRule::AnyNumber);
  (void)raw.text();
  // Each number gives the low byte of its int32 value: the lowest int32 gives 0, -1 gives 0xFF and
  // 256 gives 0x00. The string between the last two adds no byte and does not end the read.
  EXPECT_EQ(read_bytes(raw), (Bytes{2, 0, 0, 5, 0xFF, 0x00}));
  // -1 is every channel; so is NaN (0).
  const std::vector<OscArg> minusOne{OscArg::string("p"), OscArg::int32(-1)};
  ControlArgs channel(minusOne, ArgRule::AnyNumber);
  (void)channel.text();
  EXPECT_EQ(read_channel(channel), 0);
  const std::vector<OscArg> notANumber{OscArg::string("p"), OscArg::float32(nan)};
  ControlArgs nanChannel(notANumber, ArgRule::AnyNumber);
  (void)nanChannel.text();
  EXPECT_EQ(read_channel(nanChannel), 0);
  const std::vector<OscArg> number{OscArg::int32(1)};
  // A number is not turned into text; a symbol, below, is accepted just as a string is.
  EXPECT_EQ(ControlArgs(number, ArgRule::AnyNumber).text(), std::nullopt);
  const std::vector<OscArg> symbol{OscArg::symbol("s")};
  EXPECT_EQ(ControlArgs(symbol, ArgRule::AnyNumber).text(), "s");
}

TEST(MidiClientName, NoneEmptyAndInvalidUtf8) {
  EXPECT_EQ(midiClientName(""), "Orvane");
  // 0xC3 opens a two-byte sequence, but 0x28 cannot continue it. Only the first byte is replaced,
  // by U+FFFD (EF BF BD), and the parenthesis survives.
  EXPECT_EQ(midiClientName("\xC3\x28"), "\xEF\xBF\xBD(");
  EXPECT_EQ(midiClientName("Live Set"), "Live Set");
}

class MidiInputTest : public ::testing::Test {
 protected:
  // For an empty message data() may be null, with a size of 0.
  void input(const Bytes& bytes, uint64_t us = 1000) {
    handle_midi_input(handler, "port_a", "Port A", us, bytes.data(), bytes.size());
  }
  test::MidiCapture capture;
  // Shared with the handler, so a test can change the set after the handler is built.
  std::shared_ptr<ClockIgnoreSet> ignored = std::make_shared<ClockIgnoreSet>();
  // Must stay declared after capture and ignored: members are initialised in declaration order,
  // and the callbacks passed here point into capture.
  MidiInputHandler handler{capture.outlet(), capture.callbacks().tick, capture.callbacks().transport, ignored};
};

TEST_F(MidiInputTest, EachMessageBecomesItsBroadcastOrNothing) {
  const OscArg port = OscArg::string("port_a");
  auto i = [](int v) { return OscArg::int32(v); };
  struct Row {
    Bytes in;
    std::optional<osc_codec::DecodedOscMessage> out;
  };
  const Bytes sysex{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
  // Channels come back counted from 1, so 0x93 is channel 4. A note-on with velocity 0 is reported
  // as note_off, unlike on output. Data bytes lose their top bit: 0xBC becomes 60. Pitch bend
  // joins two 7-bit halves: 0x00 and 0x40 give 8192.
  const std::vector<Row> rows = {
      {{0x93, 0x3C, 0x00}, osc_codec::DecodedOscMessage{"/midi/in/note_off", {port, i(4), i(60), i(0)}}},
      {{0x90, 0x3C, 0x64}, osc_codec::DecodedOscMessage{"/midi/in/note_on", {port, i(1), i(60), i(100)}}},
      {{0x80, 0xBC, 0xC0}, osc_codec::DecodedOscMessage{"/midi/in/note_off", {port, i(1), i(60), i(64)}}},
      {{0xA2, 1, 2}, osc_codec::DecodedOscMessage{"/midi/in/poly_pressure", {port, i(3), i(1), i(2)}}},
      {{0xBF, 7, 127}, osc_codec::DecodedOscMessage{"/midi/in/control_change", {port, i(16), i(7), i(127)}}},
      {{0xC0, 5}, osc_codec::DecodedOscMessage{"/midi/in/program_change", {port, i(1), i(5)}}},
      {{0xD1, 9}, osc_codec::DecodedOscMessage{"/midi/in/channel_pressure", {port, i(2), i(9)}}},
      {{0xE0, 0x00, 0x40}, osc_codec::DecodedOscMessage{"/midi/in/pitch_bend", {port, i(1), i(8192)}}},
      {sysex, osc_codec::DecodedOscMessage{"/midi/in/sysex", {port, OscArg::blob(sysex)}}},
      {{0xF1, 0x85}, osc_codec::DecodedOscMessage{"/midi/in/time_code", {port, i(5)}}},
      {{0xF3, 3}, osc_codec::DecodedOscMessage{"/midi/in/song_select", {port, i(3)}}},
      {{0xF6}, osc_codec::DecodedOscMessage{"/midi/in/tune_request", {port}}},
      {{0xFE}, osc_codec::DecodedOscMessage{"/midi/in/active_sensing", {port}}},
      {{0xFF}, osc_codec::DecodedOscMessage{"/midi/in/reset", {port}}},
      {{0x90, 0x3C}, std::nullopt},  // too short
      {{0xC0}, std::nullopt},        // too short
      {{0x3C, 0x40}, std::nullopt},  // no running status
      {{}, std::nullopt},
      {{0xF7}, std::nullopt},
      {{0xF9}, std::nullopt},
      {{0xFD}, std::nullopt},
      {{0xF4}, std::nullopt},
      {{0xF2, 0x10}, std::nullopt},  // song position needs 3 bytes
      {{0xF8}, std::nullopt},        // clock: a tick, no OSC
  };
  for (const Row& r : rows) {
    input(r.in);
    // Taking empties the list, so each row sees only the packets of its own input.
    const auto got = capture.takePackets();
    if (!r.out) {
      EXPECT_TRUE(got.empty()) << got.size() << " for first byte " << (r.in.empty() ? -1 : r.in[0]);
      continue;
    }
    // Ends the test on a wrong count, since got[0] below needs an element.
    ASSERT_EQ(got.size(), 1u) << r.out->address;
    EXPECT_EQ(got[0].kind, MidiPacketKind::Broadcast);
    EXPECT_EQ(got[0].message, *r.out);
  }
  // The cut-off song position row must not have reported a transport event either.
  EXPECT_TRUE(capture.transport().empty());
}

TEST_F(MidiInputTest, ClockAndTransportFollowTheIgnoreSet) {
  input({0xF8}, 111);
  input({0xF2, 0x10, 0x00});
  input({0xFA});
  input({0xFB});
  input({0xFC});
  ASSERT_EQ(capture.ticks().size(), 1u);
  EXPECT_EQ(capture.ticks()[0].port, "port_a");
  EXPECT_EQ(capture.ticks()[0].name, "Port A");
  EXPECT_EQ(capture.ticks()[0].timestampUs, 111u);
  // Each entry holds port, kind as a number, and beat. Song position 16 counts sixteenth notes,
  // hence beat 4.0; start reports 0.0, while continue and stop carry no position and report -1.0.
  EXPECT_EQ(
      capture.transport(),
      (std::vector<test::Transport>{{"port_a", 3, 4.0}, {"port_a", 0, 0.0}, {"port_a", 1, -1.0}, {"port_a", 2, -1.0}}));
  std::vector<std::string> addresses;
  // Also clears the packets, so the check for a single packet further down counts only what
  // arrives while the port is ignored.
  for (const auto& p : capture.takePackets()) addresses.push_back(p.message.address);
  EXPECT_EQ(addresses, (std::vector<std::string>{"/midi/in/song_position", "/midi/in/start", "/midi/in/continue",
                                                 "/midi/in/stop"}));

  // Ignored: no tick and no transport, but the OSC still goes out.
  ignored->insert("port_a");
  input({0xF8});
  input({0xFA});
  // Ticks and transport events were never cleared, so unchanged totals of 1 and 4 show that
  // nothing was added.
  EXPECT_EQ(capture.ticks().size(), 1u);
  EXPECT_EQ(capture.transport().size(), 4u);
  ASSERT_EQ(capture.packets().size(), 1u);
  EXPECT_EQ(capture.packets()[0].message.address, "/midi/in/start");
  // Takes effect from the next message, with the same handler still in use.
  ignored->erase("port_a");
  input({0xF8});
  EXPECT_EQ(capture.ticks().size(), 2u);
}

}  // namespace
}  // namespace orvane::midi
