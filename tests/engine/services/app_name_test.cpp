// The process-wide application name: its default and the host's setting.
#include <gtest/gtest.h>

#include "engine/services/app_name.h"

namespace orvane {
namespace {

TEST(AppName, DefaultAndHostSetting) {
  EXPECT_STREQ(app_name(), "Orvane");
  set_app_name("");
  EXPECT_STREQ(app_name(), "Orvane");
  set_app_name("Studio Left");
  EXPECT_STREQ(app_name(), "Studio Left");
  set_app_name("Orvane");
}

}  // namespace
}  // namespace orvane
