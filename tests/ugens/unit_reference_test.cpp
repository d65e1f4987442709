// The reference of the units a synth definition may use (ugens/UNITS.md) held
// against the running World's registry and the operator tables: every
// registered unit has a row under the family that owns its name and no row
// names a unit that is not registered, the demand rate is listed exactly for
// the units the registry lets run at it, and every operator code of
// "UnaryOpUGen" and "BinaryOpUGen" is listed under its name, no other.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/unit_registry.h"
#include "test-tools/render_harness.h"
#include "test-tools/synthdef_writer.h"
#include "test-tools/world_harness.h"
#include "ugens/binary_op/binary_operators.h"
#include "ugens/unary_op/unary_operators.h"
#include "ugens/unit_families.h"
#include "ugens/unit_registrations.h"

namespace orvane {
namespace {

std::string referenceText() {
  std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/ugens/UNITS.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct UnitRowText {
  std::string family;
  std::string rates;
  std::string inputs;
  std::string outputs;
};

// "| unit | family | rates | inputs | outputs |" rows.
std::map<std::string, UnitRowText> unitRows(const std::string& text) {
  std::map<std::string, UnitRowText> rows;
  const std::regex row(R"(^\| (\w+) \| (\w+Units) \| ([ikad ]+) \| ([^|]+) \| ([^|]+) \|$)");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    EXPECT_TRUE(rows.emplace(m[1], UnitRowText{m[2], m[3], m[4], m[5]}).second) << m[1] << " has two rows";
  }
  return rows;
}

// How many inputs a row's inputs cell lists: one past the highest number
// that starts an item ("0 signal; 1 frequency", "2.. the values").
int32_t listedInputs(const std::string& inputs) {
  const std::regex item(R"((?:^|[;,] )(\d+)(?= |\.\.|,))");
  int32_t listed = 0;
  for (std::sregex_iterator it(inputs.begin(), inputs.end(), item), end; it != end; ++it)
    listed = std::max(listed, std::stoi((*it)[1]) + 1);
  return listed;
}

// The "| code | name |" rows of the table whose head names `column`.
std::map<int, std::string> operatorRows(const std::string& text, const std::string& column) {
  std::map<int, std::string> rows;
  const std::string head = "| code | " + column + " |";
  size_t at = text.find(head);
  EXPECT_NE(at, std::string::npos) << "no table headed " << head;
  if (at == std::string::npos) return rows;
  std::istringstream lines(text.substr(at));
  const std::regex row(R"(^\| (\d+) \| (\w+) \|$)");
  std::string line;
  std::getline(lines, line);  // the head
  std::getline(lines, line);  // the rule
  while (std::getline(lines, line) && line.starts_with("|")) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, row)) << line;
    if (!m.empty()) rows[std::stoi(m[1])] = m[2];
  }
  return rows;
}

TEST(UnitReference, EveryRegisteredUnitHasItsRowAndEveryRowIsRegistered) {
  test::WorldHarness harness;  // brings the World up, which loads the families
  ASSERT_NE(harness.world(), nullptr) << harness.error();
  const std::map<std::string, UnitRowText> rows = unitRows(referenceText());
  ASSERT_GT(rows.size(), 300u) << "the reference did not parse";

  // The family that owns each name: the first that registers it.
  std::map<std::string, std::string> owner;
  const std::vector<std::vector<test::Registration>> table = test::RecordFamilies();
  for (size_t i = 0; i < table.size(); ++i)
    for (const test::Registration& r : table[i]) owner.emplace(r.name, UnitFamilies()[i].name);
  ASSERT_GT(owner.size(), 300u);

  for (const auto& [name, family] : owner) {
    SCOPED_TRACE(name);
    const auto row = rows.find(name);
    ASSERT_TRUE(row != rows.end()) << name << " is registered but has no row in UNITS.md";
    EXPECT_EQ(row->second.family, family);
    const UnitType* type = UnitType_Find(name.c_str());
    ASSERT_NE(type, nullptr);
    const bool demand = (type->mFlags & kUnitFlag_DemandRate) != 0;
    EXPECT_EQ(row->second.rates.find('d') != std::string::npos, demand) << "rates " << row->second.rates;
    // Every input the unit needs is listed: the inputs are numbered from 0.
    EXPECT_GE(listedInputs(row->second.inputs), type->mMinInputs) << row->second.inputs;
    // A unit said to write no output needs none.
    if (row->second.outputs.starts_with("none")) {
      EXPECT_EQ(type->mMinOutputs, 0) << row->second.outputs;
    }
  }
  for (const auto& [name, row] : rows)
    EXPECT_TRUE(owner.count(name)) << name << " has a row in UNITS.md but no family registers it";
}

// The names of the paragraph of the reference that starts with `lead`, up to
// its blank line: each a word in double quotes.
std::set<std::string> namesListedAfter(const std::string& text, const std::string& lead) {
  std::set<std::string> names;
  const size_t from = text.find(lead);
  EXPECT_NE(from, std::string::npos) << "no paragraph starts \"" << lead << "\"";
  if (from == std::string::npos) return names;
  const std::string paragraph = text.substr(from, text.find("\n\n", from) - from);
  const std::regex quoted("\"(\\w+)\"");
  for (std::sregex_iterator it(paragraph.begin(), paragraph.end(), quoted), end; it != end; ++it)
    names.insert((*it)[1]);
  return names;
}

// Every unit built at audio rate with inputs that are not audio rate, a few
// more than it needs, and run for a block: the ones that refuse it (with
// their line, at construction or when they first run) are the ones the
// reference lists as needing audio-rate signal inputs, no other. The units
// that may also run at demand rate are built at audio rate too: being able
// to answer a demand does not excuse them from the rule.
TEST(UnitReference, TheUnitsThatNeedAudioRateSignalInputsAreTheOnesListed) {
  test::RenderHarness h(64);
  ASSERT_NE(h.world(), nullptr);
  const std::set<std::string> listed =
      namesListedAfter(referenceText(), "At audio rate these units need their signal inputs at audio rate");
  ASSERT_GT(listed.size(), 5u) << "the list did not parse";

  std::set<std::string> refused;
  int32_t id = 1000;
  for (const std::vector<test::Registration>& family : test::RecordFamilies())
    for (const test::Registration& r : family) {
      const UnitType* type = UnitType_Find(r.name.c_str());
      ASSERT_NE(type, nullptr) << r.name;
      // One name for all: each definition replaces the one before.
      test::SynthDefBuilder d("needs_audio");
      std::vector<test::SynthDefInput> inputs;
      const int in = d.addUnit("In", test::Rate::Control, {d.constant(0.f)}, 1);
      for (int32_t k = 0; k < std::max(type->mMinInputs, 1) + 4; ++k) inputs.push_back(d.output(in));
      d.addUnit(r.name, test::Rate::Audio, inputs, std::max(type->mMinOutputs, 1));
      h.TakeLog();
      EXPECT_TRUE(h.AddDef(d)) << r.name << ": " << ::testing::PrintToString(h.TakeLog());
      ++id;
      if (h.NewSynth(d.name(), id) == 0) {
        h.RenderBlock();
        h.Free(id);
      }
      const std::vector<std::string> log = h.TakeLog();
      for (const std::string& line : log)
        if (line.find("not audio rate") != std::string::npos) refused.insert(r.name);
    }
  ASSERT_GT(refused.size(), 5u);
  for (const std::string& name : refused)
    EXPECT_TRUE(listed.count(name)) << name << " refuses signal inputs that are not audio rate but is not listed";
  for (const std::string& name : listed)
    EXPECT_TRUE(refused.count(name)) << name << " is listed as needing audio-rate signal inputs but runs without";
}

TEST(UnitReference, EveryOperatorCodeIsListedUnderItsName) {
  const std::string text = referenceText();

  std::map<int, std::string> unary;
  for (int code = 0; code < unary_op::kNumCodes; ++code)
    if (unary_op::kOperators[code].row != unary_op::Row::None) unary[code] = unary_op::kOperators[code].name;
  ASSERT_GT(unary.size(), 40u);
  EXPECT_EQ(operatorRows(text, "unary operator"), unary);

  std::map<int, std::string> binary;
  for (int code = 0; code < binary_op::kNumCodes; ++code)
    if (binary_op::IsOperator(code)) binary[code] = binary_op::kOperators[code].name;
  ASSERT_GT(binary.size(), 40u);
  EXPECT_EQ(operatorRows(text, "binary operator"), binary);
}

}  // namespace
}  // namespace orvane
