#include <gtest/gtest.h>

#include "ui_session_interface/session.h"

namespace {

using ui_session_interface::ConnectionRound;

// A command with no loop running is dropped, never queued for a later round.
TEST(SessionSlot, CommandsWithoutALoopAreDropped) {
  auto s = ui_session_interface::Session::create(nullptr, "123", client::ConnType::DefaultConn, std::nullopt,
                                                 std::nullopt, std::nullopt);
  s.send(client::cmd::Close{});
  ui_session_interface::CommandReceiver rx;
  s.set_sender(rx.sender());
  s.send(client::cmd::Close{});
  EXPECT_TRUE(rx.try_pop().has_value());
  EXPECT_FALSE(rx.try_pop().has_value());
}

TEST(ConnectionRound, WrappedRoundIsOld) {
  EXPECT_TRUE(ConnectionRound::is_current(5, 5));
  EXPECT_FALSE(ConnectionRound::is_current(4, 5));
  EXPECT_FALSE(ConnectionRound::is_current(4294967295u, 0));
  ConnectionRound r;
  r.generation = 4294967295u;
  EXPECT_EQ(r.begin(), 0u);
  EXPECT_FALSE(r.finish(4294967295u));
  EXPECT_EQ(r.state, 0);
  EXPECT_TRUE(r.finish(0));
  EXPECT_EQ(r.state, 2);
}

}  // namespace
