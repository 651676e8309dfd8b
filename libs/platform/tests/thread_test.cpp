#include "platform/thread.h"

#include <pthread.h>

#include <climits>

#include <gtest/gtest.h>

namespace {

TEST(ThreadStackSize, TheSettingIsDecimalBytesWithAnOptionalPlus) {
  const size_t mib = 1024 * 1024;
  const struct {
    const char* text;
    size_t expected;
  } cases[] = {
      {nullptr, platform::kDefaultThreadStack},
      {"", platform::kDefaultThreadStack},
      {"1048576", mib},
      {"+1048576", mib},
      {"1MiB", platform::kDefaultThreadStack},
      {" 1048576", platform::kDefaultThreadStack},
      {"-1048576", platform::kDefaultThreadStack},  // would wrap to a huge stack
      {"99999999999999999999999", platform::kDefaultThreadStack},
      {"16", platform::kDefaultThreadStack},  // below what a thread can run on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    EXPECT_EQ(platform::parse_stack_size(c.text), c.expected);
  }
}

}  // namespace
