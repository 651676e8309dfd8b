#include <gtest/gtest.h>

#include "wyq_common/config/config.h"

namespace {

using namespace wyq_common::config;

TEST(FixedSettings, OnlyTheExactYTurnsASwitchOn) {
  EXPECT_FALSE(is_fixed_setting_on("pt-test-switch"));  // absent
  for (const char* value : {"y", "Yes", "YY", "", "N"}) {
    FIXED_SETTINGS().set("pt-test-switch", value);
    EXPECT_FALSE(is_fixed_setting_on("pt-test-switch")) << value;
  }
  FIXED_SETTINGS().set("pt-test-switch", "Y");
  EXPECT_TRUE(is_fixed_setting_on("pt-test-switch"));
}

}  // namespace
