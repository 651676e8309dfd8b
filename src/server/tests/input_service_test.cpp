// The input service's poll thread.

#include <gtest/gtest.h>

#include "server/input/input_service.h"

namespace {

using namespace server::input_service;

TEST(InputPoll, OneThreadWhileTheFlagIsSetThatEndsWhenItIsCleared) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    start_input_poll();
    start_input_poll();
    EXPECT_TRUE(INPUT_POLL_RUNNING().load());
    EXPECT_TRUE(input_poll_thread_running());
    INPUT_POLL_RUNNING().store(false);  // as the connection teardown clears it
    ASSERT_TRUE(wait_input_poll_thread_stopped(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_FALSE(input_poll_thread_running());
  }
}

TEST(InputPoll, AStartRacingTheEndLeavesAThreadRunning) {
  for (int i = 0; i < 200; ++i) {
    start_input_poll();
    INPUT_POLL_RUNNING().store(false);
    start_input_poll();
    ASSERT_TRUE(input_poll_thread_running()) << i;
  }
  INPUT_POLL_RUNNING().store(false);
  ASSERT_TRUE(wait_input_poll_thread_stopped(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

}  // namespace
