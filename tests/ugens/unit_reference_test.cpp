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
