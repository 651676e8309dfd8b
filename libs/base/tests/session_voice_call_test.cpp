// Voice calls.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/session/voice_call.h"
#include "wire_test_util.h"
#include "wyq_common/log.h"

namespace {

using namespace base::session;
using wire_test::encode_hex;

TEST(SessionVoiceCall, RequestBytes) {
  VoiceCallCaller caller;
  EXPECT_EQ(encode_hex(caller.request(1000)), "08 e8 07 10 01");
  EXPECT_EQ(encode_hex(VoiceCallCaller::hang_up(1000)), "08 e8 07");
  message::VoiceCallResponse refusal;
  refusal.req_timestamp = 1000;
  refusal.ack_timestamp = 1001;
  EXPECT_EQ(encode_hex(refusal), "10 e8 07 18 e9 07");
}

TEST(SessionVoiceCall, OnlyTheLatestRequestCanStartACall) {
  wyq_common::log::Capture logs;
  VoiceCallCaller caller;
  VoiceCallCallee callee;
  const auto first = caller.request(1000);
  callee.on_request(first, 5);
  const auto second = caller.request(2000);
  auto late = callee.answer(true, 3000);  // answers the first one
  ASSERT_TRUE(late);
  EXPECT_EQ(late->req_timestamp, 1000);
  EXPECT_EQ(caller.on_response(*late), VoiceCallCaller::Answer::Mismatch);
  EXPECT_EQ(logs.count("Possible encountering a voice call attack."), 1u);

  callee.on_request(second, 5);
  auto right = callee.answer(true, 3001);
  ASSERT_TRUE(right);
  EXPECT_EQ(caller.on_response(*right), VoiceCallCaller::Answer::Ignored);  // nothing pending any more
}

TEST(SessionVoiceCall, MatchingAnswerStartsOnce) {
  VoiceCallCaller caller;
  VoiceCallCallee callee;
  callee.on_request(caller.request(1000), 5);
  auto answer = callee.answer(true, 1200);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ack_timestamp, 1200);
  EXPECT_EQ(caller.on_response(*answer), VoiceCallCaller::Answer::Accepted);
  EXPECT_EQ(caller.on_response(*answer), VoiceCallCaller::Answer::Ignored);

  callee.on_request(caller.request(1500), 5);
  answer = callee.answer(false, 1600);
  ASSERT_TRUE(answer);
  EXPECT_EQ(caller.on_response(*answer), VoiceCallCaller::Answer::Refused);
}

TEST(SessionVoiceCall, DecisionWithoutRequestSendsNothing) {
  wyq_common::log::Capture logs;
  VoiceCallCallee callee;
  EXPECT_FALSE(callee.answer(true, 1));
  callee.on_request(VoiceCallCaller::hang_up(7), 5);  // a hang-up is no request
  EXPECT_FALSE(callee.answer(true, 1));
  message::VoiceCallRequest zero;
  zero.is_connect = true;
  callee.on_request(zero, 42);  // a 0 time is replaced by the receiver's clock
  EXPECT_EQ(callee.pending(), 42);
  EXPECT_TRUE(callee.answer(true, 50));
  EXPECT_FALSE(callee.answer(true, 51));
  EXPECT_EQ(logs.count("Possible a voice call attack."), 3u);
}

}  // namespace
