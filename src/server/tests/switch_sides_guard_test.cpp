#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/connection/switch_sides_guard.h"

namespace {

using namespace std::chrono_literals;
using server::SwitchSidesCode;
using server::SwitchSidesRequests;

constexpr SwitchSidesCode kA{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr SwitchSidesCode kB{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

TEST(SwitchSidesGuard, RepeatedRequestsWithinTenSecondsStartOnce) {
  const auto t0 = SwitchSidesRequests::Clock::time_point{} + 1000s;
  struct Step {
    const char* what;
    std::string peer;
    SwitchSidesCode code;
    std::chrono::milliseconds at;  // from t0
    bool accepted;
  } steps[] = {
      {"first request", "123456789", kA, 0ms, true},
      {"same request at once", "123456789", kA, 0ms, false},
      {"same request 9.999 s later", "123456789", kA, 9999ms, false},
      {"another peer, same code", "987654321", kA, 9999ms, true},
      {"same request 10 s later", "123456789", kA, 10000ms, true},
      {"another code replaces it", "123456789", kB, 10500ms, true},
      {"the replaced code is new again", "123456789", kA, 11000ms, true},
      {"and now kB is gone", "123456789", kB, 11000ms, true},
  };
  SwitchSidesRequests table;
  for (const auto& s : steps) {
    EXPECT_EQ(server::accept_switch_sides_request(table, s.peer, s.code, t0 + s.at), s.accepted) << s.what;
  }
}

TEST(SwitchSidesGuard, RecordsAFreshUnusedEntryAndKeepsEntriesFromAhead) {
  const auto t0 = SwitchSidesRequests::Clock::time_point{} + 1000s;
  SwitchSidesRequests table;
  ASSERT_TRUE(server::accept_switch_sides_request(table, "p", kA, t0));
  table.with_entries(t0, [](auto& entries) { entries.at("p").used = true; });
  // A used entry still refuses the same request until it expires.
  EXPECT_FALSE(server::accept_switch_sides_request(table, "p", kA, t0 + 5s));
  EXPECT_TRUE(server::accept_switch_sides_request(table, "p", kB, t0 + 5s));
  table.with_entries(t0 + 5s, [&](auto& entries) {
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.at("p").code, kB);
    EXPECT_EQ(entries.at("p").received, t0 + 5s);
    EXPECT_FALSE(entries.at("p").used);
  });
  // Seen from a reading behind the one that stamped it, the entry stays.
  EXPECT_FALSE(server::accept_switch_sides_request(table, "p", kB, t0 - 60s));
  // The purge drops entries of other peers too.
  table.with_entries(t0 + 16s, [](auto& entries) { EXPECT_TRUE(entries.empty()); });
}

}  // namespace
