#include "ipc/switch_sides.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wyq_common/log.h"

namespace {

using namespace std::chrono_literals;
using ipc::SwitchSidesCode;
using Mode = ipc::SwitchSidesUuidMode;

constexpr SwitchSidesCode kA{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr SwitchSidesCode kB{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
const auto t0 = ipc::SwitchSidesClock::time_point{} + 1000s;

message::SwitchSidesResponse response(std::vector<uint8_t> code) {
  message::SwitchSidesResponse r;
  r.uuid = base::wire::Bytes(std::span<const uint8_t>(code));
  r.lr.mut().username = "123456789";
  return r;
}

TEST(SwitchSidesCode, MustBe16Bytes) {
  const std::vector<uint8_t> raw(kA.begin(), kA.end());
  EXPECT_EQ(ipc::switch_code_from(raw), kA);
  const std::string text = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(ipc::switch_code_from({reinterpret_cast<const uint8_t*>(text.data()), text.size()}), std::nullopt);
  EXPECT_EQ(ipc::switch_code_from({}), std::nullopt);
}

TEST(SwitchSidesResponse, Verdicts) {
  using ipc::SwitchSidesVerdict;
  const std::vector<uint8_t> code(kA.begin(), kA.end());
  wyq_common::log::Capture logs;
  EXPECT_EQ(ipc::check_switch_sides_response(response(code), "987654321", kA), SwitchSidesVerdict::Accept);
  EXPECT_EQ(logs.count("switch sides response from 987654321, code pending: true"), 1u);

  auto other = code;
  other[7] ^= 1;
  EXPECT_EQ(ipc::check_switch_sides_response(response(other), "987654321", kA), SwitchSidesVerdict::Drop);
  EXPECT_EQ(ipc::check_switch_sides_response(response({1, 2, 3}), "987654321", kA), SwitchSidesVerdict::Drop);
  EXPECT_EQ(ipc::check_switch_sides_response(response(code), "987654321", std::nullopt), SwitchSidesVerdict::Drop);
  EXPECT_EQ(logs.count("switch sides response from 987654321, code pending: false"), 1u);

  auto terminal = response(code);
  terminal.lr.mut().mut_terminal();
  EXPECT_EQ(ipc::check_switch_sides_response(terminal, "987654321", kA), SwitchSidesVerdict::RejectKind);
  EXPECT_EQ(logs.count("Rejected switch sides response for non-remote-desktop session; closing connection"), 1u);
}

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

TEST(SwitchSidesRequests, RepeatedRequestsWithinTenSecondsStartOnce) {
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
  ipc::SwitchSidesRequests table;
  for (const auto& s : steps) {
    EXPECT_EQ(table.accept(s.peer, s.code, t0 + s.at), s.accepted) << s.what;
  }
}

TEST(SwitchSidesRequests, RecordsAFreshUnusedEntryAndKeepsEntriesFromAhead) {
  ipc::SwitchSidesRequests table;
  ASSERT_TRUE(table.accept("p", kA, t0));
  table.with_entries(t0, [](auto& entries) { entries.at("p").used = true; });
  // A used entry still refuses the same request until it expires.
  EXPECT_FALSE(table.accept("p", kA, t0 + 5s));
  EXPECT_TRUE(table.accept("p", kB, t0 + 5s));
  table.with_entries(t0 + 5s, [&](auto& entries) {
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.at("p").code, kB);
    EXPECT_EQ(entries.at("p").received, t0 + 5s);
    EXPECT_FALSE(entries.at("p").used);
  });
  // Seen from a reading behind the one that stamped it, the entry stays.
  EXPECT_FALSE(table.accept("p", kB, t0 - 60s));
  // The purge drops entries of other peers too.
  table.with_entries(t0 + 16s, [](auto& entries) { EXPECT_TRUE(entries.empty()); });
}

}  // namespace
