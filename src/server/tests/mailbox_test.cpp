#include "channel/mailbox.h"

#include <string>

#include <gtest/gtest.h>

#include "wyq_common/log.h"

namespace {

using channel::MailboxReceiver;

TEST(Mailbox, ABoundedChannelRefusesWhileFullAndWarnsOncePerBurst) {
  wyq_common::log::Capture logs;
  channel::MailboxReceiver<int> rx(2, "test");
  auto tx = rx.sender();
  const std::string warning = "test queue full (2 items): dropping until it drains";
  const struct {
    const char* what;
    int push_count;
    int pops_after;
    size_t warnings;  // in total so far
  } steps[] = {
      {"fills up", 2, 0, 0},
      {"a burst of three refusals", 3, 1, 1},
      {"one fits again, the next is refused: a new burst", 2, 2, 2},
      {"room again", 2, 0, 2},
  };
  uint64_t refused = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    for (int i = 0; i < s.push_count; ++i) {
      auto r = tx.push(i);
      if (!r) {
        ++refused;
        EXPECT_EQ(r.error().message, channel::kMailboxFull);
      }
    }
    EXPECT_LE(rx.size(), 2u);
    EXPECT_EQ(logs.count(warning), s.warnings);
    for (int i = 0; i < s.pops_after; ++i) EXPECT_TRUE(rx.try_pop());
  }
  EXPECT_EQ(rx.dropped(), refused);
  EXPECT_EQ(refused, 4u);
}

TEST(Mailbox, UnboundedByDefaultAndClosedBeatsFull) {
  channel::MailboxReceiver<int> unbounded;
  auto tx = unbounded.sender();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.push(i));
  EXPECT_EQ(unbounded.dropped(), 0u);

  std::optional<channel::MailboxReceiver<int>> bounded{std::in_place, 1, "gone"};
  auto tx2 = bounded->sender();
  ASSERT_TRUE(tx2.push(1));
  bounded.reset();
  auto r = tx2.push(2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "channel closed");
}

}  // namespace
