// Driver and device names: the "-H" option, driver resolution with its
// messages, word matching against "Driver : Device" labels, numeric-suffix
// equivalence, lookup among (driver, device) pairs and request validation.
#include <gtest/gtest.h>

#include "engine/host/devices/device_argument.h"
#include "engine/host/devices/device_lookup.h"
#include "engine/host/devices/device_matching.h"
#include "engine/host/devices/driver_resolution.h"

namespace orvane {
namespace {

using Names = std::vector<std::string>;

// Each row feeds the words after the option to parseDeviceArgument and checks how they split. A
// lone ordinary name becomes both output and input. The two reserved names fill one side only: a
// lone "__none__" lands in input with output left empty, a lone "__system__" in output with input
// left empty.
TEST(DeviceNames, DeviceArgument) {
  const struct {
    const char* first;
    // An absent second word, an empty one and one that begins the next option all count as a
    // single value, so twoValues stays false for them.
    std::optional<std::string> second;
    const char* output;
    const char* input;
    bool two;
  } cases[] = {
      {"mic", "speakers", "speakers", "mic", true},       // two values: input first, then output
      {"speakers", "-i", "speakers", "speakers", false},  // the next option is never a device
      {"speakers", "", "speakers", "speakers", false},        {"speakers", std::nullopt, "speakers", "speakers", false},
      {"__none__", std::nullopt, "", "__none__", false},      {"__system__", std::nullopt, "__system__", "", false},
      {"__none__", "speakers", "speakers", "__none__", true},
  };
  for (const auto& c : cases) {
    const DeviceArgument a = parseDeviceArgument(c.first, c.second);
    EXPECT_EQ(a.output, c.output) << c.first;
    EXPECT_EQ(a.input, c.input) << c.first;
    EXPECT_EQ(a.twoValues, c.two) << c.first;
  }
}

TEST(DeviceNames, DriverResolution) {
  const Names windows = {"Windows Audio", "DirectSound", "ASIO"};
  const Names here = {"ALSA", "JACK"};
  // Two entries that differ only in case. A request spelled exactly like one of them still
  // resolves, but "jack" folds onto both and is refused rather than settled by list order.
  const Names twoFolded = {"JACK", "Jack", "ALSA"};
  // The UTF-8 bytes of an em dash, written as escapes so that the expected messages match byte for
  // byte whatever encoding the source is read in.
  const std::string dash = "\xE2\x80\x94";
  // This text names the driver as the list spells it, so the requests "ASIO" and "asio" share it.
  // The "not available" messages quote the request as it was typed.
  const std::string asioRefusal = "requested audio driver 'ASIO' has no default device and probing one can hang " +
                                  dash + " keeping the platform default until a device is specified";
  const struct {
    const char* name;
    const char* request;
    const Names* available;
    // Decides the outcome for ASIO only: the same request is refused without a device and accepted
    // with one. It does not rescue an unknown driver, as the "unknown" row shows.
    bool deviceGiven;
    const char* driver;
    // An empty driver with a message is a refusal that keeps the platform default. An empty driver
    // without one means that nothing was requested.
    std::string message;
  } cases[] = {
      {"empty request", "", &windows, false, "", ""},
      {"exact", "DirectSound", &windows, false, "DirectSound", ""},
      {"folded", "directsound", &windows, false, "DirectSound", ""},
      {"folded here", "jack", &here, false, "JACK", ""},
      {"exact beats ambiguous folding", "Jack", &twoFolded, false, "Jack", ""},
      {"ambiguous folding is no match", "jack", &twoFolded, false, "",
       "requested audio driver 'jack' is not available " + dash +
           " keeping the platform default. Available drivers: [JACK] [Jack] [ALSA]"},
      {"unknown", "CoreAudio", &here, true, "",
       "requested audio driver 'CoreAudio' is not available " + dash +
           " keeping the platform default. Available drivers: [ALSA] [JACK]"},
      {"ASIO without a device", "ASIO", &windows, false, "", asioRefusal},
      {"asio folded without a device", "asio", &windows, false, "", asioRefusal},
      {"ASIO with a device", "ASIO", &windows, true, "ASIO", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DriverResolution r = resolveDriverName(c.request, *c.available, c.deviceGiven);
    EXPECT_EQ(r.driver, c.driver);
    EXPECT_EQ(r.message, c.message);
  }
}

// A label matches when it contains each word of the query, with case ignored, and the shortest
// matching label wins. "directsound" fits labels of 32 and 25 characters, so the 25-character
// Headset Mic is chosen.
TEST(DeviceNames, WordMatchingAndFuzzySelection) {
  const Names labels = {"DirectSound : Speakers (Realtek)", "ASIO : Speakers", "DirectSound : Headset Mic"};
  const struct {
    const char* query;
    const char* want;
  } words[] = {
      {"SPEAKERS", "ASIO : Speakers"},  // shortest match wins
      {"realtek speakers", "DirectSound : Speakers (Realtek)"},
      {"speakers realtek", "DirectSound : Speakers (Realtek)"},  // word order plays no part
      {"directsound", "DirectSound : Headset Mic"},              // the shorter of the two DirectSound labels
      {":", "ASIO : Speakers"},                                  // a colon matches every label
      {"   \t\n ", ""},                                          // only blanks: no words
      {"", ""},
      {"usb", ""},
      {"set mi", "DirectSound : Headset Mic"},  // substrings, not whole words
  };
  for (const auto& w : words) EXPECT_EQ(matchDeviceWords(w.query, labels), w.want) << w.query;
  // Of two equally short matches the first listed.
  EXPECT_EQ(matchDeviceWords("out", {"JACK : out 1", "ALSA : out 2"}), "JACK : out 1");

  // Label lengths decide the rows below. "usb" is found in "ALSA : USB Audio" (16 characters),
  // "JACK : USB" (10) and the DirectSound label (34).
  const DevicePairs pairs = {{"ALSA", "USB Audio"},
                             {"ALSA", "HDA Intel PCH"},
                             {"JACK", "system"},
                             {"JACK", "USB"},
                             {"DirectSound", "Speakers (USB Audio)"}};
  // The search runs in two passes: the labels of the given driver, then all labels if the first
  // pass found none. That is why "usb" under ALSA gives the 16-character label although a shorter
  // one exists under JACK. A query without words gives an empty result in both passes.
  const struct {
    const char* words;
    const char* driver;
    const char* want;
  } fuzzy[] = {
      {"usb", "", "JACK : USB"},            // shortest of all labels
      {"usb", "ALSA", "ALSA : USB Audio"},  // the driver's own labels first
      {"system", "ALSA", "JACK : system"},  // not under the driver: every label
      {"speakers usb", "DirectSound", "DirectSound : Speakers (USB Audio)"},
      {"intel", "Nope", "ALSA : HDA Intel PCH"},  // unknown driver falls back to all
      {"firewire", "", ""},
      {"", "ALSA", ""},
  };
  for (const auto& f : fuzzy) EXPECT_EQ(fuzzyMatchDevice(f.words, f.driver, pairs), f.want) << f.words;

  // The flag turns the driver filter on, and the listed order is kept. With false the driver name
  // is ignored and all five pairs are formatted.
  EXPECT_EQ(formatDriverDeviceLabels(pairs, true, "JACK"), (Names{"JACK : system", "JACK : USB"}));
  EXPECT_EQ(formatDriverDeviceLabels(pairs, false, "JACK").size(), pairs.size());
}

// The suffix is one space and one parenthesised number directly after the base, with nothing
// following. "Speakers (2) (3)" therefore fails against "Speakers", where two groups remain, but
// passes against "Speakers (2)".
TEST(DeviceNames, NumericSuffixEquivalence) {
  const struct {
    const char* name;
    const char* base;
    bool want;
  } suffixes[] = {
      {"Speakers (2)", "Speakers", true},      {"Speakers (12)", "Speakers", true},
      {"Speakers (USB)", "Speakers", false},   {"Speakers(2)", "Speakers", false},
      {"Speakers ()", "Speakers", false},      {"Speakers (2", "Speakers", false},
      {"Speakers", "Speakers", false},         {"Speaker (2)", "Speakers", false},
      {"Speakers (2) (3)", "Speakers", false}, {"Speakers (2) (3)", "Speakers (2)", true},
  };
  for (const auto& s : suffixes) EXPECT_EQ(hasNumericSuffix(s.name, s.base), s.want) << s.name;

  // Equivalence holds in both directions, unlike hasNumericSuffix, but it does not chain:
  // "Speakers" is equivalent to "Speakers (2)" and to "Speakers (3)", while those two are not
  // equivalent to each other.
  EXPECT_TRUE(namesEquivalent("Speakers", "Speakers (2)"));
  EXPECT_TRUE(namesEquivalent("Speakers (2)", "Speakers"));
  EXPECT_FALSE(namesEquivalent("Speakers (2)", "Speakers (3)"));
  // An empty name matches nothing, even when the list itself holds an empty entry.
  EXPECT_FALSE(anyNameEquivalent({"", "x"}, ""));
  EXPECT_TRUE(anyNameEquivalent({"Speakers"}, "Speakers (4)"));
  // Narrower: a listed entry shorter than the name never counts.
  EXPECT_FALSE(listHasNameOrSuffixed("Speakers (2)", {"Speakers"}));
  EXPECT_TRUE(listHasNameOrSuffixed("Speakers", {"Speakers (2)"}));

  // Two entries fit "Speakers" here, and the first listed is taken: "Speakers (2)" at index 1. In
  // the next list the exact name comes second and still wins over the suffixed one before it.
  const Names suffixed = {"Mic", "Speakers (2)", "Speakers (3)"};
  const Names plain = {"Speakers (2)", "Speakers"};
  EXPECT_EQ(canonicalDeviceName("Speakers", suffixed), "Speakers (2)");
  EXPECT_EQ(canonicalDeviceName("Speakers", plain), "Speakers");
  // An unlisted name comes back unchanged, so this result does not tell whether the device exists.
  // canonicalDeviceNameOrEmpty and the index of -1 do tell.
  EXPECT_EQ(canonicalDeviceName("Headset", suffixed), "Headset");
  EXPECT_EQ(indexOfDeviceName("Speakers", suffixed), 1);
  EXPECT_EQ(indexOfDeviceName("Headset", suffixed), -1);
  EXPECT_EQ(indexOfDeviceName("", suffixed), -1);
  EXPECT_EQ(canonicalDeviceNameOrEmpty("Speakers", plain), "Speakers");
  EXPECT_EQ(canonicalDeviceNameOrEmpty("Headset", plain), "");
}

TEST(DeviceNames, LookupAmongPairs) {
  // The suffixed entry stands before the exact one, so a lookup that took the first equivalent
  // name would return "Speakers (2)" for "Speakers".
  const DevicePairs pairs = {{"DirectSound", "Speakers (2)"}, {"ASIO", "Focusrite"}, {"DirectSound", "Speakers"}};
  const struct {
    const char* driver;
    const char* name;
    bool found;
    const char* foundDriver;
    const char* foundDevice;
  } cases[] = {
      {"", "Speakers", true, "DirectSound", "Speakers"},  // exact beats an earlier suffixed entry
      {"", "Focusrite", true, "ASIO", "Focusrite"},
      {"ASIO", "Speakers", false, "", ""},  // listed only under DirectSound
      {"DirectSound", "Focusrite", false, "", ""},
      {"", "", false, "", ""},
      {"", "Speakers (2)", true, "DirectSound", "Speakers (2)"},
  };
  // An empty driver searches the pairs of all drivers, while a named one limits the search to its
  // own, with no fallback to the others. A failed lookup leaves both result names empty.
  for (const auto& c : cases) {
    const DeviceMatch m = findDeviceForDriver(c.driver, c.name, pairs);
    EXPECT_EQ(m.found, c.found) << c.driver << "/" << c.name;
    EXPECT_EQ(m.driver, c.foundDriver);
    EXPECT_EQ(m.device, c.foundDevice);
  }
  // The match carries the name as listed, not as asked for, so the caller gets a name that exists
  // in the list.
  const DeviceMatch suffixed = findDevice("Focus", {{"ASIO", "Focus (1)"}});
  EXPECT_TRUE(suffixed.found);
  EXPECT_EQ(suffixed.device, "Focus (1)");

  EXPECT_EQ(devicesOfDriver(pairs, "DirectSound"), (Names{"Speakers (2)", "Speakers"}));
  EXPECT_EQ(devicesOfDriver(pairs, "").size(), 3u);
  // The reserved names and the empty name pass without being listed. "Speakers" is listed, but
  // only under DirectSound, so it fails for ASIO.
  EXPECT_TRUE(isUsableDeviceName(pairs, "ASIO", "__system__"));
  EXPECT_TRUE(isUsableDeviceName(pairs, "ASIO", "__none__"));
  EXPECT_TRUE(isUsableDeviceName(pairs, "ASIO", ""));
  EXPECT_FALSE(isUsableDeviceName(pairs, "ASIO", "Speakers"));
}

// The result is an empty string for a valid request, else one message for the first name that
// fails. Output and input are checked against the same list. A suffix is forgiven one way only:
// "Speakers" is accepted when "Speakers (2)" is listed, but not the reverse.
TEST(DeviceNames, SwitchRequestValidation) {
  const struct {
    const char* output;
    const char* input;
    Names names;
    const char* want;
  } cases[] = {
      {"Speakers", "", {"Speakers (2)"}, ""},  // a remembered name finds its renamed device
      {"Speakers (2)", "", {"Speakers"}, "unknown output device: 'Speakers (2)'"},
      {"__system__", "__none__", {}, ""},
      {"Nope", "AlsoNope", {"Speakers"}, "unknown output device: 'Nope'"},  // output checked first
      {"Speakers", "Mic", {"Speakers"}, "unknown input device: 'Mic'"},
      {"", "Mic (3)", {"Mic (3)"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(validateDeviceNames(c.output, c.input, c.names), c.want) << c.output;
}

// After a device list change this decides whether to go back to what the user asked for. The
// output is switched when the preferred one is listed, suffix or not, and the current one is not
// equivalent to it. With no output preferred, a listed preferred input is enabled if no input is
// active.
TEST(DeviceNames, PreferredDeviceReturnAfterHotPlug) {
  const struct {
    const char* name;
    const char* prefOut;
    const char* prefIn;
    const char* current;
    // Matters for the input-only return: 0 lets the input be enabled and 1 blocks it. A return of
    // the output goes ahead with 2 active.
    int activeInputs;
    Names names;
    // At most one of the two is set in these rows. An input that returns together with its output
    // travels in the switch, so enableInput stays false there.
    bool switchOutput, enableInput;
    // The preferred name as remembered, not as listed: "USB" is returned although the list holds
    // "USB (2)". Both names are empty when there is nothing to do.
    const char* output;
    const char* input;
  } cases[] = {
      {"preferred output back, with its input",
       "USB",
       "USB Mic",
       "Speakers",
       0,
       {"Speakers", "USB (2)", "USB Mic"},
       true,
       false,
       "USB",
       "USB Mic"},
      {"preferred output back, input missing",
       "USB",
       "USB Mic",
       "Speakers",
       2,
       {"Speakers", "USB"},
       true,
       false,
       "USB",
       ""},
      {"already on it (renamed)", "USB", "", "USB (2)", 0, {"USB (2)"}, false, false, "", ""},
      {"output still gone", "USB", "", "Speakers", 0, {"Speakers"}, false, false, "", ""},
      {"only the input came back", "", "USB Mic", "Speakers", 0, {"Speakers", "USB Mic"}, false, true, "", "USB Mic"},
      {"input already active", "", "USB Mic", "Speakers", 1, {"Speakers", "USB Mic"}, false, false, "", ""},
      {"nothing asked for", "", "", "Speakers", 0, {"Speakers"}, false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PreferredDeviceReturn r = preferredDeviceReturn(c.prefOut, c.prefIn, c.current, c.activeInputs, c.names);
    EXPECT_EQ(r.switchOutput, c.switchOutput);
    EXPECT_EQ(r.enableInput, c.enableInput);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.input, c.input);
  }
}

}  // namespace
}  // namespace orvane
