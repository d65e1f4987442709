// Reading command arguments whichever kind the client sent them as, the one
// conversion every bridge's commands use.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "osc/src/osc/arg_coercion.h"

namespace orvane::osc_codec {
namespace {

TEST(ArgCoercion, Int32FromEveryNumberKind) {
  struct Row {
    const char* fault;
    OscArg arg;
    // Empty means the argument is refused, which is a different result from the 0 that NaN gives.
    std::optional<int32_t> want;
  };
  // Out-of-range values follow two rules: floating-point ones clamp, so 3e9 gives 2147483647,
  // while 64-bit integers drop their high bits, so 0x100000005 (4294967301) gives 5 and not
  // INT32_MAX.
  const Row rows[] = {
      {"an int as it is", OscArg::int32(-7), -7},
      {"a float cut toward zero", OscArg::float32(-2.9f), -2},
      {"a float over the range saturates", OscArg::float32(3e9f), INT32_MAX},
      {"a double under the range saturates", OscArg::float64(-3e9), INT32_MIN},
      {"infinity saturates", OscArg::float32(std::numeric_limits<float>::infinity()), INT32_MAX},
      {"NaN is 0", OscArg::float64(std::nan("")), 0},
      {"a 64-bit -1 is -1", OscArg::int64(-1), -1},
      {"a 64-bit integer gives its low 32 bits", OscArg::int64(0x1'0000'0005LL), 5},
      {"text is no number", OscArg::string("1"), std::nullopt},
      {"a boolean is no number", OscArg::boolean(true), std::nullopt},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
  for (const Row& r : rows) EXPECT_EQ(arg_int32(r.arg), r.want) << r.fault;
}

TEST(ArgCoercion, Float32AndText) {
  // 2^40 is a power of two, which a float holds exactly, so plain equality needs no tolerance.
  EXPECT_EQ(arg_float32(OscArg::int64(1LL << 40)), 1099511627776.0f);
  EXPECT_EQ(arg_float32(OscArg::int32(3)), 3.0f);
  EXPECT_EQ(arg_float32(OscArg::float64(0.5)), 0.5f);
  EXPECT_FALSE(arg_float32(OscArg::nil()));
  EXPECT_FALSE(arg_float32(OscArg::string("1")));
  EXPECT_EQ(arg_text(OscArg::string("s")), "s");
  EXPECT_EQ(arg_text(OscArg::symbol("s")), "s");
  // The byte would read as "a", yet a blob is refused: the argument's kind decides, not its
  // content.
  EXPECT_FALSE(arg_text(OscArg::blob(std::vector<uint8_t>{'a'})));
  EXPECT_FALSE(arg_text(OscArg::int32(1)));
}

}  // namespace
}  // namespace orvane::osc_codec
