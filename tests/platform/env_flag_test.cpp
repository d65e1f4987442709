// The one reading of on/off environment switches ("ORVANE_QUIET",
// "TALLISK_DEV_LOG").
#include "platform/env_flag.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

struct FlagCase {
  const char* value;  // null: unset
  bool on;
};
// Only the first character decides: a leading '0' is off, anything else on.
constexpr FlagCase kCases[] = {{nullptr, false}, {"", false},   {"0", false}, {"0x", false},
                               {"1", true},      {"yes", true}, {" 0", true}, {"false", true}};

TEST(EnvFlag, ValuesOfTheVariable) {
  for (const FlagCase& c : kCases) EXPECT_EQ(flagValueOn(c.value), c.on) << (c.value ? c.value : "(unset)");
}

TEST(EnvFlag, ReadsTheEnvironmentAsTheValueRule) {
  constexpr const char* kName = "ORVANE_ENV_FLAG_TEST";
  for (const FlagCase& c : kCases) {
    if (c.value)
      ::setenv(kName, c.value, 1);
    else
      ::unsetenv(kName);
    EXPECT_EQ(envFlag(kName), c.on) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(kName);
}

}  // namespace
}  // namespace orvane::platform
