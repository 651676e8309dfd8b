#include "platform/privacy_mode.h"

#include <gtest/gtest.h>

namespace pm = platform::privacy_mode;

namespace {

TEST(PrivacyMode, AlwaysOffOnLinux) {
  int reads = 0;
  pm::set_option_reader([&](const std::string& key) {
    ++reads;
    EXPECT_EQ(key, "privacy-mode-impl-key");
    return std::string("some-other-impl");
  });
  for (int i = 0; i < 3; ++i) {
    auto on = pm::turn_on(7);
    ASSERT_TRUE(on.has_value());
    EXPECT_FALSE(on->has_value());
    EXPECT_FALSE(pm::is_privacy_mode_on());
    EXPECT_FALSE(pm::current_impl_key().has_value());
  }
  EXPECT_EQ(reads, 3);
  EXPECT_FALSE(pm::turn_off(7, std::nullopt).has_value());
  EXPECT_FALSE(pm::turn_off(7, uint8_t{2}).has_value());
  EXPECT_FALSE(pm::check_current_impl().has_value());
  pm::apply_impl_key_option("some-other-impl");
  EXPECT_FALSE(pm::is_current_impl_key("some-other-impl"));
  EXPECT_FALSE(pm::is_current_impl_key(""));
  EXPECT_TRUE(pm::PRIVACY_MODE_CREATOR().empty());
  EXPECT_EQ(pm::DEFAULT_PRIVACY_MODE_IMPL(), "");
  pm::set_option_reader(nullptr);
}

}  // namespace
