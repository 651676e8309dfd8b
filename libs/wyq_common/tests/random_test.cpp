#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "wyq_common/random.h"

using wyq_common::random_string_from_charset;

TEST(RandomString, HasTheLengthAndOnlyCharactersOfTheAlphabet) {
  constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";
  for (size_t length : {0u, 1u, 6u, 1000u}) {
    auto text = random_string_from_charset(length, kAlphabet);
    EXPECT_EQ(text.size(), length);
    EXPECT_EQ(text.find_first_not_of(kAlphabet), std::string::npos) << text;
  }
  EXPECT_EQ(random_string_from_charset(5, std::string_view("x")), "xxxxx");
  EXPECT_EQ(random_string_from_charset(5, std::string_view()), "");
}

TEST(RandomString, UsesTheWholeAlphabet) {
  constexpr std::string_view kAlphabet = "0123456789";
  auto text = random_string_from_charset(2000, kAlphabet);
  std::set<char> seen(text.begin(), text.end());
  // The chance that a digit is missing from 2000 fair draws is below 1e-90.
  EXPECT_EQ(seen.size(), kAlphabet.size());
  EXPECT_NE(random_string_from_charset(32, kAlphabet), random_string_from_charset(32, kAlphabet));
}
