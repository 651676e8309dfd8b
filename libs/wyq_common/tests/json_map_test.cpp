/*
 * Runs json_to_string_map over a table of texts and checks both the verdict and the resulting map.
 */
#include <gtest/gtest.h>

#include <string>

#include "wyq_common/config/json_map.h"

namespace {

using Map = std::map<std::string, std::string>;

// JSON white space may follow the object, but a vertical tab is not JSON white space and is
// refused. A repeated key keeps its last value. The 100000 open brackets must fail cleanly instead
// of exhausting the stack.
TEST(JsonToStringMap, OnlyAFlatObjectOfStrings) {
  struct Case {
    std::string json;
    bool ok;
    Map map;
  } cases[] = {
      {R"({"a":"1","b":""})", true, {{"a", "1"}, {"b", ""}}},
      {"{}", true, {}},
      {" {\"a\":\"x\"} \t\r\n", true, {{"a", "x"}}},
      {R"({"a":"1","a":"2"})", true, {{"a", "2"}}},
      {R"({"a":1})", false, {}},
      {R"({"a":null})", false, {}},
      {R"({"a":{"b":"c"}})", false, {}},
      {R"({"a":["x"]})", false, {}},
      {R"(["a"])", false, {}},
      {R"("a")", false, {}},
      {R"({"a":"1"} x)", false, {}},
      {R"({"a":"1"}{})", false, {}},
      {"{\"a\":\"1\"}\v", false, {}},
      {R"({"a":)", false, {}},
      {"", false, {}},
      {std::string(100000, '['), false, {}},
  };
  for (const auto& c : cases) {
    auto got = wyq_common::config::json_to_string_map(c.json);
    // Cut to 40 characters so that the bracket case does not flood the output.
    EXPECT_EQ(got.has_value(), c.ok) << c.json.substr(0, 40);
    if (got && c.ok) {
      EXPECT_EQ(*got, c.map) << c.json;
    }
  }
}

}  // namespace
