// The controlling side's WebRTC leg on a scripted offer: the candidates buffered
// before the answer, the leg's direct flag, and who closes an offer nobody used
// (a failed wait, a lost race).

#include "client/connect/webrtc_leg.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "asio_test_support.h"
#include "client/connect/connect.h"
#include "fake_offer.h"
#include "stream_pair.h"

namespace {

using namespace std::chrono_literals;
using client::PendingIceCandidates;
using test::FakeOffer;
using test::owner_of;
using test::Script;

constexpr const char* kKey = "sha-256 AA:BB";

rendezvous::IceCandidate ice(std::string key, std::string text) {
  rendezvous::IceCandidate c;
  c.session_key = std::move(key);
  c.candidate = std::move(text);
  return c;
}

TEST(PendingIceCandidates, OnlyOurSessionsTextsAndTheOldestGoesFirst) {
  struct Case {
    const char* ours;
    rendezvous::IceCandidate candidate;
    PendingIceCandidates::Taken taken;
  } cases[] = {
      {kKey, ice(kKey, "c"), PendingIceCandidates::Taken::Buffered},
      {kKey, ice("sha-256 AA:BC", "c"), PendingIceCandidates::Taken::Foreign},
      {kKey, ice(kKey, ""), PendingIceCandidates::Taken::Foreign},
      // Without an offer no candidate is ours, not even one with an empty key.
      {"", ice("", "c"), PendingIceCandidates::Taken::Foreign},
  };
  for (const auto& c : cases) {
    PendingIceCandidates p(c.ours);
    EXPECT_EQ(p.offer(c.candidate), c.taken) << c.candidate.session_key << "/" << c.candidate.candidate;
    EXPECT_EQ(p.size(), c.taken == PendingIceCandidates::Taken::Buffered ? 1u : 0u);
  }

  PendingIceCandidates p(kKey);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p.offer(ice(kKey, std::to_string(i))), PendingIceCandidates::Taken::Buffered);
  EXPECT_EQ(p.offer(ice(kKey, "64")), PendingIceCandidates::Taken::Evicted);
  auto held = p.take();
  ASSERT_EQ(held.size(), 64u);
  EXPECT_EQ(held.front(), "1");
  EXPECT_EQ(held.back(), "64");
  EXPECT_EQ(p.size(), 0u);
}

TEST(WebRtcRoute, DirectOnlyWhenTheSelectedPairIsNoRelay) {
  EXPECT_TRUE(client::webrtc_route_direct(false));
  EXPECT_FALSE(client::webrtc_route_direct(true));
  EXPECT_FALSE(client::webrtc_route_direct(std::nullopt));
}

TEST(WebRtcAttempt, LabelsTheWinnerAndClosesWhatNobodyTook) {
  struct Case {
    const char* name;
    std::optional<bool> relayed;
    bool direct;
  } cases[] = {{"direct pair", false, true}, {"relayed pair", true, false}, {"no pair", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto s = std::make_shared<Script>();
    s->connected = client::Result<void>{};
    s->relayed = c.relayed;
    auto owner = owner_of(s, io);
    auto rec = test::run(io, client::webrtc_attempt(owner, 18000));
    ASSERT_TRUE(rec) << rec.error().message;
    EXPECT_STREQ(rec->transport, "WebRTC");
    EXPECT_EQ(rec->direct, c.direct);
    EXPECT_EQ(s->closes, 0);
    // The session took the stream: its owner lets go without closing.
    owner->hand_on();
    owner.reset();
    EXPECT_EQ(s->closes, 0);
  }

  asio::io_context io;
  auto s = std::make_shared<Script>();
  s->connected = client::make_error("WebRTC wait_connected timeout");
  auto rec = test::run(io, client::webrtc_attempt(owner_of(s, io), 18000));
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message, "WebRTC wait_connected timeout");
  EXPECT_EQ(s->closes, 1);
}

TEST(WebRtcAttempt, ALegThatLosesTheRaceClosesItsOffer) {
  asio::io_context io;
  auto s = std::make_shared<Script>();  // never connects
  std::vector<client::Attempt> fallbacks;
  fallbacks.push_back([&io]() -> asio::awaitable<client::Result<client::ConnectionRecord>> {
    client::ConnectionRecord rec(std::move(test::stream_pair(io).first));
    rec.direct = true;
    co_return rec;
  });
  client::Attempt leg = [owner = owner_of(s, io)] { return client::webrtc_attempt(owner, 18000); };
  auto won = test::run(io, client::race_webrtc_with_fallback(std::move(fallbacks), std::move(leg), 2500));
  ASSERT_TRUE(won);
  EXPECT_STREQ(won->transport, "TCP");
  EXPECT_TRUE(s->waiting);
  EXPECT_EQ(s->closes, 1);
}

}  // namespace
