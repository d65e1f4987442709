// MidiControl's own rules, without an engine: which messages it takes, and
// the "[midi] ports" line it logs for port lists.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/oscpack_overread_message.h"
#include "midi/midi_control.h"
#include "osc/src/osc/osc_encoder.h"

namespace orvane {
namespace {

using osc_codec::OscArg;

std::vector<uint8_t> encode(const char* address, const std::vector<OscArg>& args = {}) {
  return osc_codec::osc_encode_message(address, args);
}

TEST(MidiControlRoute, OnlyMessagesUnderMidiAreTaken) {
  MidiControl control;  // not started: nothing reaches a service
  const DrainCallCtx call{9, {}, {}};
  // The address pads to eight bytes with its terminator, so this packet passes the length minimum,
  // and what turns it down is the missing slash after "/midi".
  const std::vector<uint8_t> bare = encode("/midi");
  // Shares the five characters "/midi" with the real prefix; a comparison that left out the slash
  // would take it.
  const std::vector<uint8_t> other = encode("/midix/a");
  const std::vector<uint8_t> ok = encode("/midi/refresh");
  EXPECT_FALSE(control.handleOsc(call, bare.data(), static_cast<uint32_t>(bare.size())));
  EXPECT_FALSE(control.handleOsc(call, other.data(), static_cast<uint32_t>(other.size())));
  // The same buffer is taken below at its full size, so only the length passed in decides here.
  EXPECT_FALSE(control.handleOsc(call, ok.data(), 7));  // under 8 bytes
  EXPECT_FALSE(control.handleOsc(call, nullptr, 0));
  // Taken even though the control was never started: the result tells whose message it is, not
  // whether a service acted on it.
  EXPECT_TRUE(control.handleOsc(call, ok.data(), static_cast<uint32_t>(ok.size())));
}

TEST(MidiControlLog, PortLinesForEveryShapeOfList) {
  struct Row {
    const char* what;
    std::vector<uint8_t> packet;
    // nullopt means no line at all, unlike a line whose two lists are empty.
    std::optional<std::string> line;
  };
  const auto S = [](const char* s) { return OscArg::string(s); };
  const auto I = [](int v) { return OscArg::int32(v); };
  std::vector<uint8_t> cut = encode("/midi/ports", {I(1), S("a"), I(0), I(0)});
  // Leaves three bytes of the last int32, so the type tags promise more than the packet holds.
  cut.pop_back();
  std::vector<uint8_t> lyingBlob = encode("/midi/ports", {OscArg::blob(std::vector<uint8_t>(4, 1))});
  // Eight bytes from the end is the high byte of the big-endian size: 00 00 00 04 becomes 7F 00 00
  // 04, with four data bytes behind it.
  lyingBlob[lyingBlob.size() - 8] = 0x7F;  // the blob's size runs far past the packet
  // Arguments run as an input count, a name and open flag per input, then the same for outputs. In
  // the first row 2 covers A (0) and B (1), and the final 0 is the output count; both names are
  // printed whatever their flags.
  const std::vector<Row> rows = {
      {"two inputs, no outputs", encode("/midi/ports", {I(2), S("A"), I(0), S("B"), I(1), I(0)}),
       "[midi] ports: in=[A, B] out=[]\n"},
      {"both lists", encode("/midi/ports", {I(1), S("a"), I(1), I(1), S("b"), I(0)}), "[midi] ports: in=[a] out=[b]\n"},
      {"nothing", encode("/midi/ports", {I(0), I(0)}), "[midi] ports: in=[] out=[]\n"},
      {"no counts at all", encode("/midi/ports"), "[midi] ports: in=[] out=[]\n"},
      {"a name that is not a string ends the list", encode("/midi/ports", {I(2), I(5), I(0)}),
       "[midi] ports: in=[] out=[]\n"},
      {"a reply is not logged", encode("/midi/ports.reply", {I(0), I(0)}), std::nullopt},
      {"cut short", cut, std::nullopt},
      {"blob past the end", lyingBlob, std::nullopt},
      {"empty", {}, std::nullopt},
      // Bytes after the arguments, which oscpack's reader runs past.
      {"bytes after the arguments", test::OscpackOverreadMessage(), "[midi] ports: in=[] out=[]\n"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row's text names the one that
  // failed.
  for (const Row& r : rows)
    EXPECT_EQ(MidiControl::portsLogLine(r.packet.data(), static_cast<uint32_t>(r.packet.size())), r.line) << r.what;
}

}  // namespace
}  // namespace orvane
