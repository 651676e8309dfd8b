// The registry of terminal services.

#include "server/connection/terminal_service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/core/session_hooks.h"
#include "wyq_common/log.h"

namespace {

using namespace server;
using namespace server::terminal_service;

class TerminalRegistry : public ::testing::Test {
 protected:
  void SetUp() override { clear_for_test(); }
  void TearDown() override { clear_for_test(); }
};

TEST_F(TerminalRegistry, TheHundredAndFirstIdIsRefusedWhileKnownIdsStillWork) {
  wyq_common::log::Capture logs;
  for (size_t i = 0; i < MAX_TERMINAL_SERVICES; ++i) {
    ASSERT_TRUE(get_or_create_service(fmt::format("ts_{}", i), i % 2 == 0).has_value()) << i;
  }
  EXPECT_EQ(logs.count("Creating new terminal service: ts_0 (persistent: true)"), 1u);
  EXPECT_EQ(logs.count("Creating new terminal service: ts_1 (persistent: false)"), 1u);

  auto refused = get_or_create_service("ts_new", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Maximum number of terminal services (100) reached");
  EXPECT_EQ(find_service("ts_new"), nullptr);

  auto known = get_or_create_service("ts_7", true);
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(*known, find_service("ts_7"));
  EXPECT_FALSE((*known)->persistent);  // the caller sets the flags of a found record
  EXPECT_EQ(service_count(), MAX_TERMINAL_SERVICES);
  EXPECT_EQ(logs.count_containing("Creating new terminal service"), MAX_TERMINAL_SERVICES);
}

TEST_F(TerminalRegistry, UserFlagOfKnownAndUnknownServices) {
  auto service = get_or_create_service("ts_a", false);
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(service_is_user("ts_a"), false);
  {
    std::lock_guard lock((*service)->mu);
    (*service)->is_user = true;
  }
  EXPECT_EQ(service_is_user("ts_a"), true);
  EXPECT_EQ(service_is_user("ts_b"), std::nullopt);
}

TEST_F(TerminalRegistry, CleanUpDropsOnlyNonPersistentRecordsIdleForTwoPasses) {
  ASSERT_TRUE(get_or_create_service("kept", true).has_value());
  ASSERT_TRUE(get_or_create_service("served", false).has_value());
  ASSERT_TRUE(get_or_create_service("orphan", false).has_value());
  auto served = new_terminal_service("served");
  EXPECT_EQ(served->name(), "served");
  QueueReceiver main;
  served->subscribe(ConnSubscriber{3, main.sender(), std::nullopt});

  EXPECT_TRUE(cleanup_pass().empty());  // a record just made gets a full period
  EXPECT_EQ(cleanup_pass(), std::vector<std::string>{"orphan"});
  EXPECT_TRUE(cleanup_pass().empty());

  served.reset();  // the connection let its service go, which ends the thread
  EXPECT_TRUE(cleanup_pass().empty());
  EXPECT_EQ(cleanup_pass(), std::vector<std::string>{"served"});
  EXPECT_NE(find_service("kept"), nullptr);
  EXPECT_EQ(service_count(), 1u);
}

TEST_F(TerminalRegistry, CleanUpThreadStartsOnce) {
  ensure_cleanup_thread();
  ensure_cleanup_thread();
  EXPECT_TRUE(cleanup_thread_started());
}

}  // namespace

namespace {

using namespace server::terminal_service;

TEST(TerminalRunner, RequestsGoOnlyToServicesThatLoginMade) {
  clear_for_test();
  message::TerminalAction open;
  open.mut_open().terminal_id = 1;
  open.mut_open().rows = 24;
  open.mut_open().cols = 80;
  auto missing = run_action("ts_missing", open);
  ASSERT_TRUE(missing.has_value() && missing->has_value());
  ASSERT_TRUE((*missing)->has_error());
  EXPECT_EQ((*missing)->error().message, "Terminal service ts_missing not found");
  EXPECT_EQ(find_service("ts_missing"), nullptr);

  ASSERT_TRUE(get_or_create_service("ts_made", false).has_value());
  install_terminal_runner();
  auto opened = server::run_terminal_action("ts_made", false, open);
  ASSERT_TRUE(opened.has_value() && opened->has_value());
  ASSERT_TRUE((*opened)->has_opened());
  EXPECT_EQ((*opened)->opened().message, "Terminal opened");
  EXPECT_EQ((*opened)->opened().service_id, "ts_made");
  server::set_terminal_action_runner({});
  clear_for_test();  // the record's teardown ends the shell
}

}  // namespace

namespace {

TEST(TerminalOwner, AnotherOwnerGetsAFreshServiceNeverTheShellOfTheFirst) {
  using namespace server::terminal_service;
  clear_for_test();
  std::string id = "ts_shared";
  auto first = claim_service(id, true, "peer-a\nalice");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(id, "ts_shared");
  auto same = claim_service(id, true, "peer-a\nalice");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, *first);

  std::string other = "ts_shared";
  auto fresh = claim_service(other, true, "peer-b\nalice");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(other, "ts_shared");
  EXPECT_TRUE(other.starts_with("ts_"));
  EXPECT_NE(*fresh, *first);
  EXPECT_EQ((*first)->owner, "peer-a\nalice");
  clear_for_test();
}

}  // namespace
