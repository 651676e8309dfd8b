/*
 * Checks which windows may call which commands, and how the argument helpers answer a bad call.
 * RecordingCall stands in for a page's call and keeps the answer, so a test can compare the
 * refusal text word for word. The helpers both return nothing and reject the call on a bad
 * argument, and the tests look at the two results separately.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "webview/webview.h"

namespace webview {
namespace {

// Keeps the last answer of each sort. Both fields start empty, which lets a test tell "not
// answered" from an answer with an empty value.
class RecordingCall : public Call {
 public:
  RecordingCall(std::string name, Json args) : name_(std::move(name)), args_(std::move(args)) {}
  const std::string& name() const override { return name_; }
  const Json& args() const override { return args_; }
  const std::string& window() const override { return window_; }
  void resolve(Json value) override { resolved = std::move(value); }
  void reject(std::string error) override { rejected = std::move(error); }
  std::optional<Json> resolved;
  std::optional<std::string> rejected;

 private:
  std::string name_;
  Json args_;
  std::string window_ = "main";
};

TEST(Grants, AllowsOnlyListedWindowsOfListedCommands) {
  Grants grants;
  // Maps each command to the windows that may call it.
  grants.commands = {{"window.close", {"cm", "main"}}, {"dialog.open", {"viewer"}}};
  EXPECT_TRUE(grants.allows("window.close", "cm"));
  EXPECT_TRUE(grants.allows("window.close", "main"));
  EXPECT_FALSE(grants.allows("window.close", "viewer"));
  EXPECT_TRUE(grants.allows("dialog.open", "viewer"));
  // A command that is not listed is refused for a window that has other grants, even one with the
  // same "dialog." prefix.
  EXPECT_FALSE(grants.allows("dialog.save", "viewer"));
  EXPECT_FALSE(grants.allows("window.set_title", "cm"));
  EXPECT_FALSE(Grants{}.allows("window.close", "main"));
}

// The texts are compared whole, so a change in wording, quoting or number format fails here.
TEST(ArgumentChecks, RefusalTextsNameKeyCommandAndReason) {
  struct Case {
    const char* kind;
    Json args;
    const char* expected;
  };
  // 3000000000 is a whole number but above 2147483647, so it is an invalid value, while 1.5 is an
  // invalid type. Arguments that are an array count as a missing key.
  const Case cases[] = {
      {"i32", Json::object(), "invalid args `n` for command `cmd`: missing required key n"},
      {"i32", Json::parse(R"({"n":"x"})"),
       "invalid args `n` for command `cmd`: invalid type: string \"x\", expected i32"},
      {"i32", Json::parse(R"({"n":1.5})"),
       "invalid args `n` for command `cmd`: invalid type: floating point `1.5`, expected i32"},
      {"i32", Json::parse(R"({"n":3000000000})"),
       "invalid args `n` for command `cmd`: invalid value: integer `3000000000`, expected i32"},
      {"i32", Json::parse(R"({"n":null})"), "invalid args `n` for command `cmd`: invalid type: null, expected i32"},
      {"string", Json::parse(R"({"n":7})"),
       "invalid args `n` for command `cmd`: invalid type: integer `7`, expected a string"},
      {"string", Json::parse(R"({"n":[1]})"),
       "invalid args `n` for command `cmd`: invalid type: sequence, expected a string"},
      {"string", Json::array(), "invalid args `n` for command `cmd`: missing required key n"},
      {"bool", Json::parse(R"({"n":"true"})"),
       "invalid args `n` for command `cmd`: invalid type: string \"true\", expected a boolean"},
      {"bool", Json::parse(R"({"n":{}})"), "invalid args `n` for command `cmd`: invalid type: map, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto call = std::make_shared<RecordingCall>("cmd", c.args);
    std::string kind = c.kind;
    // Only whether a value came back matters here, so the three result types are reduced to one
    // bool.
    bool got = kind == "i32"      ? i32_arg(call, "n").has_value()
               : kind == "string" ? string_arg(call, "n").has_value()
                                  : bool_arg(call, "n").has_value();
    EXPECT_FALSE(got) << c.args.dump();
    EXPECT_EQ(call->rejected.value_or("<none>"), c.expected) << c.args.dump();
  }
}

TEST(ArgumentChecks, GoodValuesPassWithoutAnswer) {
  auto call =
      std::make_shared<RecordingCall>("cmd", Json::parse(R"({"s":"x","i":-5,"d":7.0,"b":true,"u":2147483647})"));
  EXPECT_EQ(string_arg(call, "s"), "x");
  EXPECT_EQ(i32_arg(call, "i"), -5);
  // Pages send numbers as doubles: a whole one is an integer.
  EXPECT_EQ(i32_arg(call, "d"), 7);
  // The largest i32 must still pass; the limit is inclusive.
  EXPECT_EQ(i32_arg(call, "u"), 2147483647);
  EXPECT_EQ(bool_arg(call, "b"), true);
  // A good value leaves the call open: answering it stays with the command's own code.
  EXPECT_FALSE(call->rejected);
  EXPECT_FALSE(call->resolved);
}

TEST(ArgumentChecks, ChannelOfAFakeCallIsNothing) {
  auto call = std::make_shared<RecordingCall>("cmd", Json::parse(R"({"c":{"__channel":3}})"));
  // The argument has the right shape, yet a RecordingCall has no page behind it that a channel
  // could lead to, so the result is null.
  EXPECT_EQ(channel_arg(call, "c"), nullptr);
  auto bad = std::make_shared<RecordingCall>("cmd", Json::parse(R"({"c":"x"})"));
  EXPECT_EQ(channel_arg(bad, "c"), nullptr);
  // A wrong shape is rejected with the same pattern of text as the other argument kinds.
  EXPECT_EQ(bad->rejected.value_or(""),
            "invalid args `c` for command `cmd`: invalid type: string \"x\", expected a channel");
}

}  // namespace
}  // namespace webview
