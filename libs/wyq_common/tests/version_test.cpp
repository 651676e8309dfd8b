#include "wyq_common/version.h"

#include <gtest/gtest.h>

namespace {

struct VersionCase {
  const char* text;
  int64_t number;
};

class VersionNumber : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionNumber, Folds) { EXPECT_EQ(wyq_common::version_to_number(GetParam().text), GetParam().number); }

INSTANTIATE_TEST_SUITE_P(
    Texts, VersionNumber,
    ::testing::Values(VersionCase{"1.2.3", 1002030}, VersionCase{"1.1.10", 1001100},
                      VersionCase{"1.2.3-1", 1002031}, VersionCase{"1.2.x", 1002000}, VersionCase{"", 0},
                      VersionCase{"2", 20}, VersionCase{"1.5.1", 1005010}, VersionCase{"1.4.0-beta", 1004000},
                      VersionCase{"1.+2.0", 1002000}, VersionCase{"1.-2.0", 1000},
                      VersionCase{"1. 2", 1000}, VersionCase{"1.2.3-4-5", 1002034}));

TEST(VersionNumber, KeepsTheOrderOfReleases) {
  using wyq_common::version_to_number;
  EXPECT_LT(version_to_number("1.4.0-rc"), version_to_number("1.5.1"));
  EXPECT_LT(version_to_number("1.1.9"), version_to_number("1.1.10"));
  EXPECT_LT(version_to_number("1.1.9"), version_to_number("1.2.0"));
  // A huge piece reads as 0 rather than overflowing.
  EXPECT_EQ(version_to_number("99999999999999999999"), 0);
}

}  // namespace
