#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ipc/switch_sides.h"

namespace {

using namespace std::chrono_literals;
using ipc::SwitchSidesCode;
using Mode = ipc::SwitchSidesUuidMode;

constexpr SwitchSidesCode kA{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr SwitchSidesCode kB{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
const auto t0 = ipc::SwitchSidesClock::time_point{} + 1000s;

TEST(SwitchSidesCodes, ATakenCodeIsGoneAndOldOrReplacedCodesAreNotFound) {
  const struct {
    const char* what;
    std::chrono::milliseconds taken_at;
    bool replaced;
    std::optional<SwitchSidesCode> first_take;
  } cases[] = {
      {"taken at once", 0ms, false, kA},
      {"taken 9.999 s later", 9999ms, false, kA},
      {"taken 10 s later", 10000ms, false, std::nullopt},
      {"taken 11 s later", 11000ms, false, std::nullopt},
      {"a second request replaced it", 1000ms, true, kB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ipc::SwitchSidesCodes store;
    store.insert("peer", kA, t0);
    if (c.replaced) store.insert("peer", kB, t0 + 500ms);
    EXPECT_EQ(store.take("peer", t0 + c.taken_at), c.first_take);
    // Taken out whether it matched or not.
    EXPECT_EQ(store.take("peer", t0 + c.taken_at), std::nullopt);
  }
  ipc::SwitchSidesCodes store;
  store.insert("peer", kA, t0);
  EXPECT_EQ(store.take("other", t0), std::nullopt);
  EXPECT_EQ(store.take("peer", t0), kA);
}

TEST(SwitchSidesRequests, CheckLeavesTheEntryConsumeMarksItUsedUntilItExpires) {
  ipc::SwitchSidesRequests store;
  ASSERT_TRUE(store.accept("peer", kA, t0));
  const struct {
    const char* what;
    std::string peer;
    SwitchSidesCode code;
    Mode mode;
    std::chrono::milliseconds at;
    bool ok;
  } steps[] = {
      {"another code", "peer", kB, Mode::Check, 0ms, false},
      {"another peer", "other", kA, Mode::Consume, 0ms, false},
      {"check", "peer", kA, Mode::Check, 1s, true},
      {"check again", "peer", kA, Mode::Check, 2s, true},
      {"consume", "peer", kA, Mode::Consume, 3s, true},
      {"consume again", "peer", kA, Mode::Consume, 4s, false},
      {"check after consume", "peer", kA, Mode::Check, 5s, false},
  };
  for (const auto& s : steps) EXPECT_EQ(store.check(s.peer, s.code, s.mode, t0 + s.at), s.ok) << s.what;
  // The used entry stays and still refuses the same request, until 10 s have passed.
  EXPECT_FALSE(store.accept("peer", kA, t0 + 9s));
  store.with_entries(t0 + 9s, [](auto& entries) { EXPECT_TRUE(entries.at("peer").used); });
  store.with_entries(t0 + 10s, [](auto& entries) { EXPECT_TRUE(entries.empty()); });
  EXPECT_TRUE(store.accept("peer", kA, t0 + 10s));
  EXPECT_TRUE(store.check("peer", kA, Mode::Consume, t0 + 10s));
}

TEST(SwitchSidesRequests, CodeTextThatIsNotAUuidIsAnError) {
  for (const char* text : {"", "not-a-uuid", "01020304-0506-0708-090a-0b0c0d0e0fzz", "01020304+0506-0708-090a-0b0c0d0e0f10"}) {
    auto r = ipc::check_switch_sides_uuid(text, "nobody", Mode::Check);
    EXPECT_FALSE(r) << text;
  }
  auto r = ipc::check_switch_sides_uuid("01020304-0506-0708-090a-0b0c0d0e0f10", "nobody", Mode::Check);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
