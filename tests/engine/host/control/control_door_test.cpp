// The control side's one door: a row's rules (a text that is not UTF-8, a
// text past the row's bound, an address no row takes or that is not UTF-8, a
// message that does not decode) hold alike under every prefix, before any component's handler
// runs, and what the audio thread weighs for a message is read from the same
// row.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/host/control/control_dispatch.h"
#include "osc/src/osc/osc_arg.h"
#include "osc/src/osc/osc_encoder.h"

namespace orvane {
namespace {

using osc_codec::OscArg;

// A component whose rows are the same three commands under its prefix; it
// notes what runs and what the door refuses, in order.
class RowsComponent final : public ControlComponent {
 public:
  explicit RowsComponent(std::string prefix)
      : mName(prefix + "name"), mList(prefix + "list"), mSubscribe(prefix + "subscribe") {}

  bool handleOsc(const DrainCallCtx&, const uint8_t* message, uint32_t length) override {
    seen.push_back("run " + std::string(reinterpret_cast<const char*>(message),
                                        strnlen(reinterpret_cast<const char*>(message), length)));
    return true;
  }
  [[nodiscard]] std::vector<ControlCommandFacts> commandRows() const override {
    return {
        // A name some reply echoes: at most 8 bytes.
        {mName, {"s", ArgRule::OwnTypeOnly, 8}, R"("/x.reply" ,s)", 64, ""},
        {mList, {"", ArgRule::OwnTypeOnly}, R"("/x.reply" ,s)", 64, ""},
        {mSubscribe, {"[i]", ArgRule::AnyNumber, 0, true}, R"("/x.reply" ,i)", 64, ""},
    };
  }
  bool refuse(const DrainCallCtx&, const ControlRefusal& refusal) override {
    seen.push_back("refuse " + std::string(refusal.address) + ": " + refusal.reason);
    return true;
  }

  std::vector<std::string> seen;

 private:
  std::string mName, mList, mSubscribe;
};

std::vector<uint8_t> Osc(const std::string& address, const std::vector<OscArg>& args = {}) {
  return osc_codec::osc_encode_message(address, args);
}

TEST(ControlDoor, EveryRowsRulesHoldUnderEveryPrefix) {
  RowsComponent clock("/clock/"), orvane("/orvane/"), midi("/midi/"), gamepad("/gamepad/"), osc("/osc/");
  ControlDispatch dispatch;
  dispatch.registerRoutes({&clock, &orvane, &midi, &gamepad, &osc}, nullptr);

  for (RowsComponent* component : {&clock, &orvane, &midi, &gamepad, &osc}) {
    const std::string prefix = component == &clock     ? "/clock/"
                               : component == &orvane  ? "/orvane/"
                               : component == &midi    ? "/midi/"
                               : component == &gamepad ? "/gamepad/"
                                                       : "/osc/";
    SCOPED_TRACE(prefix);
    std::vector<uint8_t> trailing = Osc(prefix + "name", {OscArg::string("ok")});
    trailing.insert(trailing.end(), 4, 0);  // bytes after the last argument
    std::vector<uint8_t> cutNotUtf8 = Osc(prefix + "name\xff", {OscArg::int32(7)});
    cutNotUtf8.resize(cutNotUtf8.size() - 4);  // its argument cut off
    struct Row {
      std::vector<uint8_t> message;
      std::string seen;  // empty: nothing at all
    };
    const Row rows[] = {
        {Osc(prefix + "name", {OscArg::string("eightchr")}), "run " + prefix + "name"},
        {Osc(prefix + "name", {OscArg::string("ninechars")}),
         "refuse " + prefix + "name: argument 1 is longer than 8 bytes"},
        {Osc(prefix + "name", {OscArg::int32(1), OscArg::string("\xc3(")}),
         "refuse " + prefix + "name: argument 2 is not UTF-8"},
        {Osc(prefix + "list", {OscArg::string("\xff"), OscArg::string("longer than eight")}), "run " + prefix + "list"},
        {Osc(prefix + "subscribe", {OscArg::int32(7), OscArg::string("\xff")}), "run " + prefix + "subscribe"},
        {Osc(prefix + "nothing", {OscArg::int32(7)}), "refuse " + prefix + "nothing: no such command"},
        {Osc(prefix), "refuse " + prefix + ": no such command"},
        {Osc(prefix + "name\xff", {OscArg::string("\xff")}), "refuse " + prefix + "name\xff: the address is not UTF-8"},
        {cutNotUtf8, ""},
        {trailing, ""},
    };
    for (const Row& row : rows) {
      component->seen.clear();
      dispatch.dispatchNrtMessage(3, row.message.data(), static_cast<uint32_t>(row.message.size()));
      EXPECT_EQ(component->seen, row.seen.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.seen})
          << row.seen;
    }

    // What the audio thread weighs: the row's reply buffer, or the door's
    // refusal where the row reads what the door may refuse.
    auto bound = [&dispatch](const std::vector<uint8_t>& m) {
      return ControlDispatch::answerBytes(&dispatch, m.data(), static_cast<uint32_t>(m.size()));
    };
    EXPECT_EQ(bound(Osc(prefix + "name")), kControlRefusalBytes);
    EXPECT_EQ(bound(Osc(prefix + "list")), 64u);
    EXPECT_EQ(bound(Osc(prefix + "subscribe")), 64u);
    EXPECT_EQ(bound(Osc(prefix + "nothing")), kControlRefusalBytes);
  }
}

}  // namespace
}  // namespace orvane
