// The main of the test programs whose code logs through throttled sites: a site's
// throttle lives as long as the process, so it is reset before every test, and a test
// sees the same records whether it runs alone, shuffled or repeated.

#include <gtest/gtest.h>

#include "wyq_common/log_throttle.h"

namespace {

class LogThrottleResetter : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { wyq_common::reset_log_throttles(); }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new LogThrottleResetter);
  return RUN_ALL_TESTS();
}
