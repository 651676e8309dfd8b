#include "wyq_common/bounded_json.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using wyq_common::JsonLimits;
using wyq_common::parse_bounded_json;
using Unique = JsonLimits::UniqueKeys;

std::string arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// `depth` objects, each the value of "a" in the one around it.
std::string objects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += i + 1 < depth ? R"({"a":)" : "{}";
  return s + std::string(depth - 1, '}');
}

TEST(BoundedJson, LimitsAndErrors) {
  const JsonLimits everywhere64{.max_depth = 64, .unique_keys = Unique::Everywhere};
  const JsonLimits top64{.max_depth = 64, .unique_keys = Unique::TopLevel};
  const JsonLimits everywhere128{.max_depth = 128, .unique_keys = Unique::Everywhere};
  const std::string_view named[] = {"id"};
  const JsonLimits top_named{.max_depth = 64, .unique_keys = Unique::TopLevel, .unique_names = named};
  const JsonLimits second_named{.max_depth = 64, .unique_keys = Unique::SecondLevel, .unique_names = named};
  struct Case {
    const char* what;
    std::string text;
    JsonLimits limits;
    std::optional<json> expected;  // none: refused with `error`
    std::string error = {};
  };
  const Case cases[] = {
      {"64 arrays deep", arrays(64), everywhere64, json::parse(arrays(64))},
      {"65 arrays deep", arrays(65), everywhere64, std::nullopt, "nested too deeply"},
      {"64 objects deep", objects(64), top64, json::parse(objects(64))},
      {"65 objects deep", objects(65), top64, std::nullopt, "nested too deeply"},
      {"128 deep", arrays(128), everywhere128, json::parse(arrays(128))},
      {"129 deep", arrays(129), everywhere128, std::nullopt, "nested too deeply"},
      {"scalars do not count", "[[1]]", {.max_depth = 2}, json::array({json::array({1})})},
      {"no container at depth 0", "[]", {.max_depth = 0}, std::nullopt, "nested too deeply"},
      {"a scalar at depth 0", "7", {.max_depth = 0}, json(7)},
      {"top-level repeat, everywhere", R"({"a":1,"b":2,"a":3})", everywhere64, std::nullopt, "repeated field `a`"},
      {"top-level repeat, top level", R"({"a":1,"b":2,"a":3})", top64, std::nullopt, "repeated field `a`"},
      {"nested repeat, everywhere", R"({"x":{"k":1,"k":2}})", everywhere64, std::nullopt, "repeated field `k`"},
      {"nested repeat, top level: the last wins", R"({"x":{"k":1,"k":{"v":2}}})", top64,
       json::parse(R"({"x":{"k":{"v":2}}})")},
      {"an object in a top-level array is nested", R"([{"k":1,"k":2}])", top64, json::parse(R"([{"k":2}])")},
      {"named keys: another key may repeat, the last wins", R"({"a":1,"id":2,"a":3})", top_named,
       json::parse(R"({"a":3,"id":2})")},
      {"named keys: a named key may not", R"({"a":1,"id":2,"id":3})", top_named, std::nullopt, "repeated field `id`"},
      {"second level: a repeat in an entry", R"([{"x":1},{"id":1,"x":2,"x":3,"id":2}])", second_named, std::nullopt,
       "repeated field `id`"},
      {"second level: the top level and deeper objects are not checked", R"({"id":1,"id":{"x":{"id":1,"id":2}}})",
       second_named, json::parse(R"({"id":{"x":{"id":2}}})")},
      {"nowhere: a repeat at any level, the last wins",
       R"({"a":1,"x":{"k":1,"k":2},"a":3})",
       {.max_depth = 8, .unique_keys = Unique::Nowhere},
       json::parse(R"({"a":3,"x":{"k":2}})")},
      {"nowhere: the depth still counts",
       arrays(9),
       {.max_depth = 8, .unique_keys = Unique::Nowhere},
       std::nullopt,
       "nested too deeply"},
      {"the same key in two objects", R"({"a":{"k":1},"b":{"k":2}})", everywhere64,
       json::parse(R"({"a":{"k":1},"b":{"k":2}})")},
      {"number kinds kept", R"([18446744073709551615,-1,1.5,"s",true,null])", everywhere64,
       json::parse(R"([18446744073709551615,-1,1.5,"s",true,null])")},
      {"whitespace around", " \n\t{\"a\":[]}\r\n ", everywhere64, json::parse(R"({"a":[]})")},
      {"a byte-order mark is skipped", "\xEF\xBB\xBF{}", everywhere64, json::object()},
      // Counted from 1: the byte where reading stopped, one past the end for a text cut short.
      {"cut short", R"({"a":)", everywhere64, std::nullopt, "not JSON (at byte 6)"},
      {"a second value", R"({} {})", everywhere64, std::nullopt, "not JSON (at byte 4)"},
      {"a trailing comma", R"([1,])", everywhere64, std::nullopt, "not JSON (at byte 4)"},
      {"empty", "", everywhere64, std::nullopt, "not JSON (at byte 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parse_bounded_json(c.text, c.limits);
    if (!c.expected) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, *c.expected);
    // Integers stay integers of their own sign.
    EXPECT_EQ(got->dump(), c.expected->dump());
  }
}

TEST(BoundedJson, DeepInputFailsWithoutExhaustingTheStack) {
  for (size_t depth : {1000u, 100000u}) {
    auto got = parse_bounded_json(arrays(depth), {.max_depth = 128});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "nested too deeply");
  }
}

}  // namespace
