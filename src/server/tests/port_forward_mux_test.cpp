// The multiplexed port forward's state.

#include <gtest/gtest.h>

#include "server/connection/port_forward_mux.h"

namespace {

using namespace server;
using namespace server::port_forward_mux;

TEST(MuxState, NeedsTheMainQueueAndClosesItsWatchWhenReleased) {
  EXPECT_FALSE(MuxState::make(std::nullopt, "127.0.0.1:22").has_value());

  QueueReceiver main;
  auto made = MuxState::make(main.sender(), "127.0.0.1:22");
  ASSERT_TRUE(made.has_value());
  auto state = *made;
  EXPECT_EQ(state->target(), "127.0.0.1:22");
  EXPECT_EQ(state->channel_count(), 0u);
  EXPECT_TRUE(state->main_sender().receiver_alive());

  auto watch = state->changes();
  const uint64_t seen = watch->version();
  EXPECT_FALSE(watch->closed());
  state.reset();
  made.reset();
  EXPECT_TRUE(watch->closed());
  EXPECT_TRUE(watch->wait_past(seen, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_TRUE(main.closed());  // the state held the last sender of the main queue
}

}  // namespace
