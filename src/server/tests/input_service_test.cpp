// The input service's poll thread.

#include <gtest/gtest.h>

#include "server/input/input_service.h"
#include "server/input/input_state.h"

namespace {

using namespace server::input_service;
using namespace std::chrono_literals;

TEST(InputPoll, OneThreadWhileTheFlagIsSetThatEndsWhenItIsCleared) {
  const server::input_service::InputStatePtr input_record = std::make_shared<server::input_service::InputState>();
  server::input_service::InputState& input_state = *input_record;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    start_input_poll(input_record);
    start_input_poll(input_record);
    EXPECT_TRUE(INPUT_POLL_RUNNING().load());
    EXPECT_TRUE(input_poll_thread_running(input_state));
    INPUT_POLL_RUNNING().store(false);  // as the connection teardown clears it
    ASSERT_TRUE(wait_input_poll_thread_stopped(input_state, std::chrono::steady_clock::now() + 10s));
    EXPECT_FALSE(input_poll_thread_running(input_state));
  }
}

TEST(InputPoll, AStartRacingTheEndLeavesAThreadRunning) {
  const server::input_service::InputStatePtr input_record = std::make_shared<server::input_service::InputState>();
  server::input_service::InputState& input_state = *input_record;
  for (int i = 0; i < 200; ++i) {
    start_input_poll(input_record);
    INPUT_POLL_RUNNING().store(false);
    start_input_poll(input_record);
    ASSERT_TRUE(input_poll_thread_running(input_state)) << i;
  }
  INPUT_POLL_RUNNING().store(false);
  ASSERT_TRUE(wait_input_poll_thread_stopped(input_state, std::chrono::steady_clock::now() + 10s));
}

}  // namespace
