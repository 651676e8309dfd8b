// The controlled side's WebRTC answer: the answer decision, admission of at most
// 16 answerers, the candidate registry with its early buffer, the candidate
// sender (over a local TCP server and the rendezvous test server) and the
// applier's throttle. The answering stream is played by a scripted fake.

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "asio_test_support.h"
#include "eventually.h"
#include "rendezvous.pb.h"
#include "rendezvous_mediator/ice_candidates.h"
#include "rendezvous_mediator/webrtc_answer.h"
#include "rendezvous_test_server.h"
#include "start_host.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/socket_address.h"
#include "wyq_common/socket_client/socket_client.h"
#include "wyq_common/webrtc/signalling.h"
#include "wyq_common/webrtc/webrtc_stream.h"

namespace {

using namespace std::chrono_literals;
namespace rm = rendezvous_mediator;
using rm::PendingIceSessions;
using Routed = PendingIceSessions::Routed;
using wyq_common::Result;
using wyq_common::config::Config;

// The fake peer maker ignores the offer text, so what these strings hold matters only to the code
// that decides whether and how to answer.
constexpr std::string_view kOfferAll = "webrtc://eyJpY2VfcG9saWN5IjoiYWxsIiwic2RwIjoidj0wXHJcbiIsInR5cGUiOiJvZmZlciJ9";
constexpr std::string_view kOfferRelay =
    "webrtc://eyJpY2VfcG9saWN5IjoicmVsYXkiLCJzZHAiOiJ2PTBcclxuIiwidHlwZSI6Im9mZmVyIn0=";
constexpr std::string_view kOfferNoPolicy = "webrtc://eyJzZHAiOiJ2PTBcclxuIiwidHlwZSI6Im9mZmVyIn0=";
constexpr std::string_view kOfferUndecodable = "webrtc://%%%";

using Loop = test::SpawnLoop;

using test::eventually;

// ---- the answering stream, scripted ----

// Everything runs on the test loop; the test scripts it through Loop::call.
class FakePeer final : public rm::AnsweringPeer {
 public:
  // Both timers sit on the test loop and serve as gates that a cancel opens, so the script can end
  // a wait without waiting for real time.
  FakePeer(std::string key, asio::io_context& io) : key_(std::move(key)), io_(io), wait_(io), close_gate_(io) {}

  std::string local_endpoint() const override { return "webrtc://answer-" + key_; }
  std::string session_key() const override { return key_; }
  // Hands the local candidates over once: the first call clears the flag and a second one gets
  // nothing. The returned source ends at its first read, so the candidate sender started for a
  // fake peer has nothing to send.
  std::optional<rm::NextCandidate> take_local_candidates() override {
    if (!handoff) return std::nullopt;
    handoff = false;
    return rm::NextCandidate([]() -> asio::awaitable<std::optional<std::string>> { co_return std::nullopt; });
  }
  asio::awaitable<Result<void>> add_remote_candidate(std::string candidate) override {
    remote.push_back(std::move(candidate));
    co_return Result<void>{};
  }
  // Ends either when the script cancels the timer or when `ms` runs out. The timer's error code is
  // ignored because `outcome` alone tells the two apart: set means scripted, unset means a real
  // timeout.
  asio::awaitable<Result<void>> wait_connected(uint64_t ms) override {
    // Tests poll this before they call finish_wait. Cancelling a timer nobody waits on does
    // nothing, so a finish that came too early would leave the peer asleep for its whole limit.
    waiting = true;
    wait_.expires_after(std::chrono::milliseconds(ms));
    auto [ec] = co_await wait_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    if (outcome) co_return *outcome;
    co_return wyq_common::make_error("WebRTC wait_connected timeout");
  }
  wyq_common::Stream stream() override {
    // A stream whose far end is gone: the server's handshake fails at once.
    asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::tcp::socket s(io_);
    s.connect(acceptor.local_endpoint());
    { auto far = acceptor.accept(); }
    // Read before the socket is moved into the transport, since a moved-from socket has no
    // endpoint left to ask.
    const auto local = s.local_endpoint();
    return wyq_common::Stream(
        wyq_common::FramedStream(std::make_unique<wyq_common::TcpTransport>(std::move(s)), local));
  }
  asio::awaitable<Result<void>> close() override {
    if (hold_close) {
      // An expiry at the end of time means that only release_close() can end this wait.
      close_gate_.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await close_gate_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    // Counted after the gate, so a value of 1 means that the close has finished, not merely begun.
    ++closes;
    co_return Result<void>{};
  }
  std::optional<asio::any_io_executor> io_executor() override { return io_.get_executor(); }

  // Script (on the loop).
  void finish_wait(Result<void> r) {
    // Stored before the cancel, so that the woken wait finds it and does not report a timeout.
    outcome = std::move(r);
    wait_.cancel();
  }
  void release_close() { close_gate_.cancel(); }

  // A test that sets this to false before the first take plays a stream whose candidates were
  // already handed out.
  bool handoff = true;
  bool hold_close = false;
  // Stays true once the wait has begun, also after it ended, so finishing a peer a second time
  // passes the check and does no harm.
  bool waiting = false;
  int closes = 0;
  std::vector<std::string> remote;
  std::optional<Result<void>> outcome;

 private:
  std::string key_;
  asio::io_context& io_;
  asio::steady_timer wait_;
  asio::steady_timer close_gate_;
};

// A punch-hole request as the server would pass it on: the offer plus a mangled peer address. The
// parse result is used unchecked because the literal is a valid address.
rendezvous::PunchHole offer_request(std::string_view offer = kOfferAll) {
  rendezvous::PunchHole r;
  r.webrtc_sdp_offer = std::string(offer);
  const auto addr = wyq_common::AddrMangle::encode(*wyq_common::SocketAddr::parse("127.0.0.1:40000"));
  r.socket_addr = base::wire::Bytes(std::span<const uint8_t>(addr));
  return r;
}

// Plays the controlled side with fake peers. The count of answerers and the session registry
// outlive a test, so a test that starts answerers must wait until they have all ended before it
// returns.
class WebRtcAnswer : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    Config::set_options({});
    // Long enough that nothing ends on its own during a test.
    rm::set_webrtc_answer_timings({.answer_timeout_ms = 60000, .connect_wait_ms = 60000});
    // The key is read from next_key at the time of the call, so a test picks the key of the next
    // peer by setting that field before answer().
    rm::set_answering_peer_maker_for_tests(
        [this](std::string, uint64_t, bool) -> asio::awaitable<Result<rm::AnsweringPeerPtr>> {
          auto peer = std::make_shared<FakePeer>(next_key, loop.io());
          peers.push_back(peer);
          co_return peer;
        });
  }
  void TearDown() override {
    // The maker captures this fixture, so it has to be taken out before the fixture is destroyed.
    rm::set_answering_peer_maker_for_tests({});
    rm::set_webrtc_answer_timings({});
    test::TempHome::TearDown();
  }
  // Blocks until the answer text is there; an empty text means declined or failed. By then the
  // maker has run, so the test thread may look up the new entry in `peers`, while the accept goes
  // on in the loop and its fields need loop.call.
  std::string answer(std::string_view offer = kOfferAll) {
    auto r = offer_request(offer);
    return loop.spawn(rm::answer_webrtc_offer(mediator, conn_host, r)).get();
  }
  uint32_t in_flight() { return rm::WEBRTC_ANSWERERS_IN_FLIGHT().load(); }

  // Declared first and so destroyed last: the timers of the peers below are bound to its
  // io_context and must go before it.
  Loop loop;
  rm::RendezvousMediator mediator;
  incoming::ConnectionHostPtr conn_host;  // none: an accepted stream is closed after its handshake
  std::string next_key = "sha-256 AA";
  std::vector<std::shared_ptr<FakePeer>> peers;  // touched on the loop only, but for reads after answers
};

// ---- whether to answer ----

TEST(WebRtcOffer, AllowsAllCandidatesOnlyForTheAllPolicyOfAnObject) {
  // One row allows all candidates. Whatever cannot be read as an object with exactly that policy
  // counts as not allowing them, so a damaged offer gets the strict treatment instead of an error.
  const struct {
    std::string_view offer;
    bool all;
  } cases[] = {
      {kOfferAll, true},
      {kOfferRelay, false},
      {kOfferNoPolicy, false},
      {kOfferUndecodable, false},
      {"", false},
      {"webrtc:/", false},
      {"eyJpY2VfcG9saWN5IjoiYWxsIn0=", false},               // no prefix
      {"webrtc://WyJhbGwiXQ==", false},                      // ["all"]
      {"webrtc://eyJpY2VfcG9saWN5IjoiQUxMIn0=", false},      // "ALL"
      {"webrtc://eyJpY2VfcG9saWN5IjoiYWxsIn0geA==", false},  // trailing text after the object
      {"webrtc:////4=", false},                              // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(rm::offer_allows_all_candidates(c.offer), c.all) << c.offer;
}

// The rows give this order: a proxy or an empty offer means no answer; without force_relay the
// offer is answered with no restriction; with it, an offer that allows all candidates is answered
// as it is, and any other needs a TURN server and is then answered relay-only. For example
// force_relay, kOfferRelay and TURN give an answer with relay_only set, while the same row without
// TURN gives none.
TEST_F(WebRtcAnswer, DecisionTable) {
  const struct {
    bool force_relay;
    std::string_view offer;
    bool turn;
    bool proxy;
    bool answer;
    bool relay_only;
  } cases[] = {
      {false, kOfferRelay, false, false, true, false},  // not inspected without force_relay
      {false, kOfferUndecodable, false, false, true, false},
      {true, kOfferAll, false, false, true, false},
      {true, kOfferRelay, false, false, false, true},
      {true, kOfferNoPolicy, false, false, false, true},
      {true, kOfferUndecodable, false, false, false, true},
      {true, kOfferRelay, true, false, true, true},
      {true, kOfferUndecodable, true, false, true, true},
      {false, kOfferAll, false, true, false, false},  // a proxy: never
      {true, kOfferRelay, true, true, false, false},
      {false, "", true, false, false, false},  // no offer
  };
  for (const auto& c : cases) {
    Config::set_option("ice-servers", c.turn ? "turns://user:pw@turn.example.net:5349" : "stun:stun.example.net");
    // Set in both directions for each row, as the proxy of the row before would otherwise decide
    // this one.
    Config::set_socks(c.proxy ? std::optional(wyq_common::config::Socks5Server{"127.0.0.1:1080", "", ""})
                              : std::nullopt);
    const auto plan = rm::plan_webrtc_answer(c.offer, c.force_relay);
    EXPECT_EQ(plan.answer, c.answer) << c.force_relay << " " << c.offer << " turn " << c.turn << " proxy " << c.proxy;
    // For a declined offer relay_only has no effect, so the value in such rows is not compared.
    if (plan.answer) {
      EXPECT_EQ(plan.relay_only, c.relay_only) << c.offer;
    }
  }
  // Leaves no proxy behind for later tests, whichever row comes last.
  Config::set_socks(std::nullopt);
}

// ---- admission and the accept ----

TEST_F(WebRtcAnswer, SeventeenthOfferDeclinedUntilOneEndsAndAFailedSlotIsFreedOnlyAfterItsClose) {
  wyq_common::log::Capture logs;
  conn_host = test::start_host([](incoming::IncomingStream) -> asio::awaitable<Result<void>> {
    co_return wyq_common::make_error("session over");
  });
  ASSERT_EQ(in_flight(), 0u);
  for (int i = 0; i < 16; ++i) {
    // Every offer needs its own key here, because a repeated key would take over the route of an
    // earlier answerer.
    next_key = "sha-256 K" + std::to_string(i);
    EXPECT_EQ(answer(), "webrtc://answer-" + next_key);
  }
  // None of the sixteen has ended yet: their connect wait is 60 seconds and the script has not
  // touched them.
  EXPECT_EQ(in_flight(), 16u);
  next_key = "sha-256 LATE";
  EXPECT_EQ(answer(), "");
  EXPECT_EQ(peers.size(), 16u) << "no stream is made for a declined offer";
  EXPECT_EQ(logs.count("declined a WebRTC offer: 16 answerers already in flight"), 1u);

  // One fails: its route goes, and its slot comes back only once its close is done.
  auto failing = peers[3];
  ASSERT_TRUE(eventually([&] { return loop.call([&] { return failing->waiting; }); }));
  loop.call([&] {
    // Set in the same loop call as the end of the wait, so the close cannot slip through before
    // the gate is shut.
    failing->hold_close = true;
    failing->finish_wait(wyq_common::make_error("WebRTC wait_connected timeout"));
  });
  ASSERT_TRUE(
      eventually([&] { return logs.count("webrtc wait_connected failed: WebRTC wait_connected timeout") == 1u; }));
  // The route goes before the close is done, so candidates are no longer led to a peer that is
  // shutting down, although its slot is still taken.
  EXPECT_FALSE(rm::PENDING_ICE_SESSIONS().contains("sha-256 K3"));
  EXPECT_EQ(in_flight(), 16u) << "the slot is held until the peer is closed";
  EXPECT_EQ(answer(), "");
  loop.call([&] { failing->release_close(); });
  ASSERT_TRUE(eventually([&] { return in_flight() == 15u; }));
  EXPECT_EQ(loop.call([&] { return failing->closes; }), 1);
  // Takes the freed slot, which brings the count back from 15 to 16 and makes this the seventeenth
  // peer.
  EXPECT_EQ(answer(), "webrtc://answer-sha-256 LATE");

  // One connects: the slot comes back at once; the server connection ends (with an
  // error here) and then the peer is closed.
  auto connecting = peers[5];
  ASSERT_TRUE(eventually([&] { return loop.call([&] { return connecting->waiting; }); }));
  loop.call([&] { connecting->finish_wait({}); });
  ASSERT_TRUE(eventually([&] { return loop.call([&] { return connecting->closes; }) == 1; }));
  // 16 less the one that connected. Connected sessions do not count against the limit, which
  // covers answerers still on their way.
  EXPECT_EQ(in_flight(), 15u);
  EXPECT_EQ(logs.count_containing("failed to create WebRTC server connection: "), 1u);
  EXPECT_FALSE(rm::PENDING_ICE_SESSIONS().contains("sha-256 K5"));

  // Goes over all seventeen peers, including the two that have ended; for those the cancel finds
  // no wait and changes nothing. The other fifteen fail and bring the count to zero for the next
  // test.
  for (auto& p : peers) {
    ASSERT_TRUE(eventually([&] { return loop.call([&] { return p->waiting; }); }));
    loop.call([&] { p->finish_wait(wyq_common::make_error("test over")); });
  }
  ASSERT_TRUE(eventually([&] { return in_flight() == 0u; }));
}

TEST_F(WebRtcAnswer, PeerThatNeverConnectsEndsAtTheWaitLimit) {
  wyq_common::log::Capture logs;
  // Must be set before the offer is answered, as the peer's wait is started with the limit in
  // force at that time. TearDown puts the timings back.
  rm::set_webrtc_answer_timings({.answer_timeout_ms = 60000, .connect_wait_ms = 50});
  next_key = "sha-256 STUCK";
  EXPECT_FALSE(answer().empty());
  ASSERT_TRUE(eventually([&] { return in_flight() == 0u; }));
  EXPECT_EQ(logs.count("webrtc wait_connected failed: WebRTC wait_connected timeout"), 1u);
  EXPECT_FALSE(rm::PENDING_ICE_SESSIONS().contains("sha-256 STUCK"));
  // The slot of a failed peer is returned after its close, so a count of zero in flight already
  // implies that the close is complete.
  EXPECT_EQ(loop.call([&] { return peers[0]->closes; }), 1);
}

TEST_F(WebRtcAnswer, CreationFailureAndMissingHandOffGiveTheSlotBack) {
  wyq_common::log::Capture logs;
  rm::set_answering_peer_maker_for_tests(
      [](std::string, uint64_t, bool) -> asio::awaitable<Result<rm::AnsweringPeerPtr>> {
        // Admission comes before the stream is made, so a failure at this point has to hand back
        // the slot that was just taken.
        co_return wyq_common::make_error("SDP fingerprint attribute not found");
      });
  EXPECT_EQ(answer(), "");
  EXPECT_EQ(logs.count("failed to create WebRTC answer: SDP fingerprint attribute not found"), 1u);
  EXPECT_EQ(in_flight(), 0u);

  // A stream reused for a repeated offer: its answer, but no second set of tasks.
  rm::set_answering_peer_maker_for_tests(
      [this](std::string, uint64_t, bool) -> asio::awaitable<Result<rm::AnsweringPeerPtr>> {
        auto peer = std::make_shared<FakePeer>("sha-256 CACHED", loop.io());
        // With no hand-off to take, the answer text is still returned, but no accept is started,
        // no route registered and no slot kept. Otherwise each repeat of an offer would use up
        // another slot for the same stream.
        peer->handoff = false;
        co_return peer;
      });
  EXPECT_EQ(answer(), "webrtc://answer-sha-256 CACHED");
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_FALSE(rm::PENDING_ICE_SESSIONS().contains("sha-256 CACHED"));
}

TEST_F(WebRtcAnswer, SecondOfferWithTheSameKeyTakesTheRouteAndTheFirstAcceptLeavesIt) {
  rm::install_request_handlers();
  rm::RendezvousMediator record;
  // Sends a candidate the way a server message travels, through the request handlers. It waits for
  // the hand-off to finish, so each candidate is routed before the next answer() can change the
  // route.
  const auto deliver = [&](const std::string& candidate) {
    rendezvous::RendezvousMessage msg;
    msg.mut_ice_candidate().session_key = "sha-256 SAME";
    msg.mut_ice_candidate().candidate = candidate;
    loop.spawn(rm::hand_off_server_request(record, msg, nullptr)).get();
  };
  next_key = "sha-256 SAME";
  // A candidate that comes before the answer is registered waits for it.
  deliver("early");
  answer();
  ASSERT_TRUE(eventually([&] { return loop.call([&] { return peers[0]->remote.size(); }) == 1u; }));
  deliver("to-first");
  // Another offer text but the same next_key: the registry goes by the session key and not by the
  // offer.
  answer(kOfferNoPolicy);
  deliver("to-second");
  ASSERT_TRUE(eventually([&] { return loop.call([&] { return peers[1]->remote.size(); }) == 1u; }));
  // "to-first" was queued before the second answer took the route, and the replaced queue is still
  // drained, so it reaches the first peer and is not lost.
  EXPECT_EQ(loop.call([&] { return peers[0]->remote; }), (std::vector<std::string>{"early", "to-first"}));
  EXPECT_EQ(loop.call([&] { return peers[1]->remote; }), (std::vector<std::string>{"to-second"}));

  loop.call([&] { peers[0]->finish_wait(wyq_common::make_error("closed")); });
  ASSERT_TRUE(eventually([&] { return loop.call([&] { return peers[0]->closes; }) == 1; }));
  // The first accept cleans up with its own token, which no longer matches. Removing by key alone
  // would cut off the second session here.
  EXPECT_TRUE(rm::PENDING_ICE_SESSIONS().contains("sha-256 SAME"));
  deliver("still-second");
  ASSERT_TRUE(eventually([&] { return loop.call([&] { return peers[1]->remote.size(); }) == 2u; }));

  loop.call([&] { peers[1]->finish_wait(wyq_common::make_error("closed")); });
  ASSERT_TRUE(eventually([&] { return !rm::PENDING_ICE_SESSIONS().contains("sha-256 SAME"); }));
  ASSERT_TRUE(eventually([&] { return in_flight() == 0u; }));
}

// ---- the registry ----

TEST(PendingIceSessions, ReplacedQueueClosesAndOnlyTheOwnTokenRemoves) {
  PendingIceSessions reg;
  rm::RemoteCandidateQueue first, second;
  // The token names this registration and not the key, so the owner can later remove its own entry
  // without touching a successor's.
  const auto t1 = reg.insert("k", std::move(first.tx));
  EXPECT_EQ(reg.route("k", "a"), Routed::Queued);
  const auto t2 = reg.insert("k", std::move(second.tx));
  // Queued before the replacement and still readable after it: replacing drops the sending end,
  // not what is already in the queue.
  EXPECT_EQ(first.rx.try_pop(), "a");
  EXPECT_TRUE(first.rx.closed()) << "the replaced queue ends once drained";
  // The entry belongs to t2 by now, so the old token removes nothing and says so.
  EXPECT_FALSE(reg.remove("k", t1));
  EXPECT_TRUE(reg.contains("k"));
  EXPECT_EQ(reg.route("k", "b"), Routed::Queued);
  EXPECT_EQ(second.rx.try_pop(), "b");
  EXPECT_TRUE(reg.remove("k", t2));
  EXPECT_FALSE(reg.contains("k"));
  // The registry held the sending end, so removing the entry closes the queue, and that is how the
  // applier learns that its session is over.
  EXPECT_TRUE(second.rx.closed());
}

TEST(PendingIceSessions, FullOrClosedQueueRefuses) {
  PendingIceSessions reg;
  rm::RemoteCandidateQueue q;
  reg.insert("k", std::move(q.tx));
  // Nothing pops here, so the queue fills up to its bound. The next candidate is refused at once
  // instead of blocking the caller or pushing out an older one.
  for (size_t i = 0; i < rm::REMOTE_CANDIDATE_QUEUE; ++i) ASSERT_EQ(reg.route("k", "c"), Routed::Queued);
  EXPECT_EQ(reg.route("k", "one too many"), Routed::Refused);
  { auto gone = std::move(q.rx); }
  // The receiving end was destroyed by the scope above. A registered key with a dead queue
  // refuses; it does not fall back to the early buffer, which is for keys without a session.
  EXPECT_EQ(reg.route("k", "c"), Routed::Refused);
}

TEST(PendingIceSessions, EarlyCandidatesAreBufferedWithinTheirLimits) {
  PendingIceSessions reg;
  // The time is passed in, so the ten-second limit can be tested to the millisecond without
  // sleeping.
  const auto t0 = rm::Clock::now();
  for (size_t i = 0; i < rm::EARLY_CANDIDATES_PER_KEY; ++i) {
    ASSERT_EQ(reg.route("k", "c" + std::to_string(i), t0), Routed::Buffered);
  }
  EXPECT_EQ(reg.route("k", "c16", t0), Routed::Unknown);
  // Starts at 1 because "k" already takes one of the places; the loop fills the rest, with
  // candidates one second younger than those of "k".
  for (size_t i = 1; i < rm::EARLY_CANDIDATE_KEYS; ++i) {
    ASSERT_EQ(reg.route("key" + std::to_string(i), "c", t0 + 1s), Routed::Buffered);
  }
  EXPECT_EQ(reg.route("one key too many", "c", t0 + 1s), Routed::Unknown);

  // Handed to the session when it registers, in their order.
  rm::RemoteCandidateQueue q;
  // At nine seconds the candidates of "k" are still within the limit of ten.
  reg.insert("k", std::move(q.tx), t0 + 9s);
  EXPECT_EQ(q.rx.size(), rm::EARLY_CANDIDATES_PER_KEY);
  EXPECT_EQ(q.rx.try_pop(), "c0");
  // Registering moves the candidates out of the buffer, so a later session with the same key
  // cannot receive them again.
  EXPECT_EQ(reg.early_candidates("k", t0 + 9s), 0u);

  // Forgotten after ten seconds, which makes room for other keys.
  EXPECT_EQ(reg.early_keys(t0 + 10s + 999ms), rm::EARLY_CANDIDATE_KEYS - 1);
  EXPECT_EQ(reg.early_keys(t0 + 11s), 0u);
  rm::RemoteCandidateQueue late;
  reg.insert("key1", std::move(late.tx), t0 + 11s);
  EXPECT_EQ(late.rx.size(), 0u) << "stale candidates are not handed over";
  // The same key was turned away at t0 + 1s when the buffer was full.
  EXPECT_EQ(reg.route("one key too many", "c", t0 + 11s), Routed::Buffered);
}

TEST(PendingIceSessions, DropLinesAreThrottledPerReason) {
  const auto t0 = rm::Clock::now() + 1h;  // clear of any earlier line of this process
  // The first drop of a reason is reported at once; those that follow within the minute are only
  // counted.
  EXPECT_EQ(rm::route_drop_text_at(Routed::Unknown, "k1", t0),
            "dropped 1 ICE candidate(s) for unknown WebRTC session key, last: k1");
  for (int i = 0; i < 99; ++i) EXPECT_FALSE(rm::route_drop_text_at(Routed::Unknown, "k1", t0 + 1s));
  // Each reason has its own clock: this line comes out two seconds after the other reason's line,
  // while that one is still silent.
  EXPECT_EQ(rm::route_drop_text_at(Routed::Refused, "k1", t0 + 2s), "dropped 1 ICE candidate(s): queue full or closed");
  // The 99 silent drops and this one make 100. The key shown is the one of the current drop.
  EXPECT_EQ(rm::route_drop_text_at(Routed::Unknown, "k2", t0 + 61s),
            "dropped 100 ICE candidate(s) for unknown WebRTC session key, last: k2");
  // A buffered candidate is not a drop, so it gives no text however much time has passed.
  EXPECT_FALSE(rm::route_drop_text_at(Routed::Buffered, "k2", t0 + 200s));
}

// ---- the applier ----

TEST(RemoteIceCandidates, FailuresAreCountedAndLoggedOncePerMinute) {
  wyq_common::log::Capture logs;
  Loop loop;
  rm::RemoteCandidateQueue q;
  std::vector<std::string> added;
  // The adder takes anything that starts with a brace and fails the rest. One failure must not end
  // the applier, which the last good candidate shows.
  auto done = loop.spawn(rm::apply_remote_ice_candidates(
      [&](std::string c) -> asio::awaitable<Result<void>> {
        if (c.starts_with("{")) {
          added.push_back(c);
          co_return Result<void>{};
        }
        co_return wyq_common::make_error("invalid candidate JSON");
      },
      std::move(q.rx)));
  ASSERT_TRUE(q.tx.push("{\"candidate\":\"first\"}"));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.tx.push("not json"));
  ASSERT_TRUE(q.tx.push("{\"candidate\":\"last\"}"));
  { auto closing = std::move(q.tx); }
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the applier ends when its queue closes";
  // Read without a lock, which is fine only because the applier has ended by now.
  EXPECT_EQ(added, (std::vector<std::string>{"{\"candidate\":\"first\"}", "{\"candidate\":\"last\"}"}));
  // Of ten failures the first is logged with a count of 1 and the other nine are held back. This
  // needs an applier that has not logged a failure in the past minute, since the throttle is not
  // tied to one queue.
  EXPECT_EQ(logs.count("failed to add 1 remote WebRTC ICE candidate(s), last: invalid candidate JSON"), 1u);
  EXPECT_EQ(logs.count_containing("remote WebRTC ICE candidate(s)"), 1u);
  // Moves the time past the minute: the nine held back and this one make 10.
  EXPECT_EQ(rm::remote_candidate_failure_text_at("bad", rm::Clock::now() + 61s),
            "failed to add 10 remote WebRTC ICE candidate(s), last: bad");
}

// The server's runtime is one io_context run by several threads. Each candidate is
// pushed the moment the one before is applied, when the applier goes back to its
// wait: a wake-up run on another thread in that instant must not be lost, else the
// rest of the session's candidates stay queued.
TEST(RemoteIceCandidates, EveryOneIsAppliedOnARuntimeOfSeveralThreads) {
  // Declared before what the coroutine refers to, so its destructor would run only after `applied`
  // and `ended` are gone; that is why the test stops it by hand at the end.
  test::ThreadedLoop loop;
  auto& io = loop.io();
  rm::RemoteCandidateQueue q;
  std::atomic<int> applied{0};
  std::promise<void> ended;
  asio::co_spawn(io,
                 rm::apply_remote_ice_candidates(
                     [&](std::string) -> asio::awaitable<Result<void>> {
                       applied.fetch_add(1);
                       co_return Result<void>{};
                     },
                     std::move(q.rx)),
                 [&](std::exception_ptr) { ended.set_value(); });
  constexpr int kCandidates = 3000;
  int stalled_at = -1;
  // One candidate is in flight at a time, and the first stall ends the loop, since a lost wake-up
  // would hold up all that follow.
  for (int i = 0; i < kCandidates && stalled_at < 0; ++i) {
    if (!q.tx.push("candidate " + std::to_string(i))) {
      ADD_FAILURE() << "the applier's queue closed at candidate " << i;
      break;
    }
    const auto until = std::chrono::steady_clock::now() + 2s;
    // Candidate i is applied once the count reaches i + 1: for i = 0 the loop leaves at 1.
    while (applied.load() <= i) {
      if (std::chrono::steady_clock::now() > until) {
        stalled_at = i;
        break;
      }
      // Yields instead of sleeping, so that the next push falls close to the moment when the
      // applier returns to its wait.
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(stalled_at, -1) << "candidate " << stalled_at << " was never applied";
  { auto closing = std::move(q.tx); }
  EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  loop.stop();
}

// ---- the sender ----

// The rendezvous server's end, plain frames decoded with the stock classes; a
// connection may be reset after a number of messages.
class CandidateServer {
 public:
  // Port 0 lets the system choose a free one. The acceptor listens from here on, so clients may
  // connect before the thread has reached its first accept.
  CandidateServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // Started in the constructor's body, when the members declared after thread_, such as the
    // mutex, exist as well.
    thread_ = std::thread([this] { serve(); });
  }
  ~CandidateServer() {
    // Set before the accept is woken, and the join comes last because the thread uses the members.
    // Only the accept is woken: a client still connected must hang up first, or the join waits for
    // its read.
    stop_ = true;
    // Wakes the blocking accept, which a close alone does not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    asio::error_code ec;
    acceptor_.close(ec);
    if (thread_.joinable()) thread_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Call before the first client connects: serve() reads the value on its own thread without the
  // lock.
  void reset_first_after(size_t n) { reset_after_ = n; }
  // (connection number, message) of every message read.
  std::vector<std::pair<int, wyq::IceCandidate>> wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return got_.size() >= n; });
    return got_;
  }
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Waits until `n` connections have ended.
  bool wait_ended(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return ended_ >= n; });
  }
  bool was_reset() const { return reset_done_; }

 private:
  // Serves one connection at a time; a second client is held in the listen queue until the first
  // has ended. Any read failure or unexpected message ends the connection, not the server.
  void serve() {
    while (!stop_) {
      asio::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      int number = 0;
      {
        std::lock_guard lock(mu_);
        number = ++connections_;
      }
      for (size_t read = 0;; ++read) {
        // Checked before each read. With a limit of 1 the first message is read at read = 0, and
        // at read = 1 the connection is reset; later connections are left alone.
        if (number == 1 && reset_after_ && read == *reset_after_) {
          // A zero linger makes the close send a reset instead of an orderly end, after which the
          // client's first write could still seem to succeed.
          s.set_option(asio::socket_base::linger(true, 0), ec);
          s.close(ec);
          // Raised after the close, so a test that waits for it pushes its next candidate onto a
          // connection that is already reset.
          reset_done_ = true;
          break;
        }
        auto frame = read_frame(s);
        if (!frame) break;
        wyq::RendezvousMessage m;
        if (!m.ParseFromString(*frame) || !m.has_ice_candidate()) break;
        // Taken after the blocking read, so waiting tests can look at the results while the server
        // sits idle on a socket.
        std::lock_guard lock(mu_);
        got_.emplace_back(number, m.ice_candidate());
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      ++ended_;
      cv_.notify_all();
    }
  }
  // The low two bits of the first byte tell how many header bytes follow; the header is
  // little-endian and the length sits above those two bits. A body of 100 bytes has the header
  // 0x91 0x01: 0x91 & 3 is 1 extra byte, the value is 0x191 = 401, and 401 >> 2 is 100.
  static std::optional<std::string> read_frame(asio::ip::tcp::socket& s) {
    asio::error_code ec;
    uint8_t head[4] = {};
    // A client that hung up between frames ends here, which is the normal end of a connection.
    if (asio::read(s, asio::buffer(head, 1), ec) != 1) return std::nullopt;
    const size_t extra = head[0] & 3;
    if (extra && asio::read(s, asio::buffer(head + 1, extra), ec) != extra) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i <= extra; ++i) v |= uint32_t(head[i]) << (8 * i);
    std::string body(v >> 2, '\0');
    if (!body.empty() && asio::read(s, asio::buffer(body), ec) != body.size()) return std::nullopt;
    return body;
  }

  // Never run: the server uses blocking calls only, and the context is there because the sockets
  // need one.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::optional<size_t> reset_after_;
  std::atomic<bool> reset_done_{false};
  // Guards the two counters and the list of messages, which the server thread writes and the test
  // thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  int connections_ = 0;
  int ended_ = 0;
  std::vector<std::pair<int, wyq::IceCandidate>> got_;
};

// Local candidates the test hands over one by one.
struct LocalCandidates {
  rm::RemoteCandidateQueue q;
  std::shared_ptr<rm::QueueReader> reader;
  // Call once, as it moves the receiving end out of `q`. The test keeps the sending end: pushing
  // there hands over a candidate, and destroying it ends the gathering and with it the sender.
  rm::NextCandidate next(asio::io_context& io) {
    reader = std::make_shared<rm::QueueReader>(std::move(q.rx), io.get_executor());
    // The closure shares ownership of the reader, so the sender can go on reading whatever becomes
    // of this struct.
    return [r = reader] { return r->next(); };
  }
};

// The default connect, counted; a key exchange that only counts and answers `secured`.
struct CountedIo {
  std::atomic<int> connects{0};
  std::atomic<int> exchanges{0};
  // Read when the exchange runs. False is a successful result that says the connection is not
  // secured, which differs from an error.
  Result<bool> secured = true;
  rm::IceSenderIo io() {
    auto io = rm::default_ice_sender_io();
    // Copied before the member is replaced, so that the wrapper calls the default connect and not
    // itself.
    auto inner = io.connect;
    io.connect = [this, inner](std::string host, uint64_t ms) {
      ++connects;
      return inner(std::move(host), ms);
    };
    // Puts nothing on the wire and sets no key, so the frames stay plain and CandidateServer can
    // read them.
    io.secure = [this](wyq_common::Stream&, std::string) -> asio::awaitable<Result<bool>> {
      ++exchanges;
      co_return secured;
    };
    io.server_key = []() -> asio::awaitable<std::string> { co_return std::string("server key"); };
    io.connect_timeout_ms = 2000;
    return io;
  }
};

class IceSender : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    Config::set_options({});
  }
  // Expected to arrive byte for byte as the socket address of each candidate.
  std::vector<uint8_t> addr = {1, 2, 3, 4};
};

TEST_F(IceSender, CandidatesTravelInOrderOverOneSecuredConnection) {
  CandidateServer server;
  CountedIo counted;
  Loop loop;
  LocalCandidates local;
  auto done =
      loop.spawn(rm::send_ice_candidates("sha-256 S", server.host(), local.next(loop.io()), addr, counted.io()));
  for (const char* c : {"c1", "c2", "c3"}) ASSERT_TRUE(local.q.tx.push(c));
  const auto got = server.wait(3);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].first, 1);
    EXPECT_EQ(got[i].second.candidate(), "c" + std::to_string(i + 1));
    EXPECT_EQ(got[i].second.session_key(), "sha-256 S");
    EXPECT_EQ(got[i].second.socket_addr(), std::string("\x01\x02\x03\x04"));
    EXPECT_TRUE(got[i].second.id().empty());
  }
  EXPECT_EQ(counted.connects.load(), 1);
  EXPECT_EQ(counted.exchanges.load(), 1);
  { auto end_of_gathering = std::move(local.q.tx); }
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(IceSender, SendErrorReconnectsAndResendsOnce) {
  wyq_common::log::Capture logs;
  CandidateServer server;
  server.reset_first_after(1);
  CountedIo counted;
  Loop loop;
  LocalCandidates local;
  auto done = loop.spawn(rm::send_ice_candidates("k", server.host(), local.next(loop.io()), addr, counted.io()));
  ASSERT_TRUE(local.q.tx.push("c1"));
  ASSERT_EQ(server.wait(1).size(), 1u);
  // Reset by the server: the next send fails and goes out again on a new connection.
  ASSERT_TRUE(eventually([&] { return server.was_reset(); }));
  // Pushed only once the reset has gone out. The first write of c2 then fails, and the sender
  // connects again and resends it, so it appears on connection 2.
  ASSERT_TRUE(local.q.tx.push("c2"));
  const auto got = server.wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].first, 2);
  EXPECT_EQ(got[1].second.candidate(), "c2");
  EXPECT_EQ(counted.connects.load(), 2);
  EXPECT_EQ(logs.count_containing("WebRTC ICE candidate send failed, reconnecting: "), 1u);
  { auto end_of_gathering = std::move(local.q.tx); }
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // Both connections have to be over before the final count, or a second copy of c2 still on its
  // way would be missed.
  ASSERT_TRUE(server.wait_ended(2));
  EXPECT_EQ(server.wait(0).size(), 2u) << "c2 was sent once on the new connection";
}

TEST_F(IceSender, FailedConnectOrKeyExchangeDropsTheCandidateWithoutRetry) {
  wyq_common::log::Capture logs;
  std::string dead;
  {
    // Started only to get a port that was free a moment ago; once it is destroyed, connecting
    // there fails.
    CandidateServer gone;
    dead = gone.host();
  }
  CountedIo counted;
  Loop loop;
  LocalCandidates local;
  auto done = loop.spawn(rm::send_ice_candidates("k", dead, local.next(loop.io()), addr, counted.io()));
  ASSERT_TRUE(local.q.tx.push("c1"));
  ASSERT_TRUE(local.q.tx.push("c2"));
  { auto end_of_gathering = std::move(local.q.tx); }
  // Each connect may use up its two-second limit, so two candidates can take four seconds, more
  // time than the other tests need.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // c1 and c2 cost one attempt each. A retry belongs to a failed send on an open connection, not
  // to a failed connect.
  EXPECT_EQ(counted.connects.load(), 2) << "one connect per candidate";
  EXPECT_EQ(logs.count_containing("failed to connect for WebRTC ICE candidate: "), 2u);

  // A server that does not complete the key exchange gets nothing.
  CandidateServer server;
  CountedIo refusing;
  refusing.secured = false;
  LocalCandidates local2;
  auto done2 = loop.spawn(rm::send_ice_candidates("k", server.host(), local2.next(loop.io()), addr, refusing.io()));
  ASSERT_TRUE(local2.q.tx.push("c1"));
  { auto end_of_gathering = std::move(local2.q.tx); }
  ASSERT_EQ(done2.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(refusing.connects.load(), 1);
  EXPECT_EQ(logs.count("failed to secure the WebRTC ICE candidate connection: the rendezvous server did not "
                       "complete the key exchange"),
            1u);
  // The count of messages is final only once the connection has ended; an unsecured connection is
  // dropped without sending the candidate in the clear.
  ASSERT_TRUE(server.wait_ended(1));
  EXPECT_TRUE(server.wait(0).empty());
}

TEST_F(IceSender, WebSocketOptionSkipsTheKeyExchange) {
  Config::set_option("allow-websocket", "Y");
  CandidateServer server;
  CountedIo counted;
  auto io = counted.io();
  // The WebSocket road itself is the transport's; here it is the plain server.
  io.connect = [&](std::string host, uint64_t ms) -> asio::awaitable<Result<wyq_common::Stream>> {
    ++counted.connects;
    auto framed = co_await wyq_common::socket_client::connect_tcp_from(host, std::nullopt, ms);
    if (!framed) co_return std::unexpected(framed.error());
    co_return wyq_common::Stream(std::move(*framed));
  };
  Loop loop;
  LocalCandidates local;
  auto done = loop.spawn(rm::send_ice_candidates("k", server.host(), local.next(loop.io()), addr, io));
  ASSERT_TRUE(local.q.tx.push("c1"));
  ASSERT_EQ(server.wait(1).size(), 1u);
  // c1 arrived although the exchange was never called, so with this option the sender goes
  // straight from connecting to sending.
  EXPECT_EQ(counted.exchanges.load(), 0);
  { auto end_of_gathering = std::move(local.q.tx); }
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(IceSender, RealKeyExchangeWithTheRendezvousTestServer) {
  test::RendezvousTestServer server;
  // The client side needs the test server's key to complete the exchange.
  Config::set_option("key", server.key());
  Loop loop;
  LocalCandidates local;
  // No io is passed, so the default connect and the real key exchange are used.
  auto done = loop.spawn(rm::send_ice_candidates("k", server.host(), local.next(loop.io()), addr));
  for (const char* c : {"c1", "c2", "c3"}) ASSERT_TRUE(local.q.tx.push(c));
  const auto got = server.wait_for(test::RendezvousTestServer::is("tcp", "ice_candidate"), 3);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& e : got) {
    EXPECT_TRUE(e.value("encrypted", false));
    // The defaults differ on purpose: if the field were missing on both sides, 0 and -1 would not
    // compare equal and the check would fail.
    EXPECT_EQ(e.value("conn", 0), got[0].value("conn", -1));
  }
  { auto end_of_gathering = std::move(local.q.tx); }
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

}  // namespace

namespace {

// ---- over the real stack ----

// A real offer made in this process and answered with nothing carrying the
// candidates between the two: the answer is made and registered, and at the
// (shortened) limit the answerer is closed and its slot comes back.
TEST_F(IceSender, RealStackAnswerOfAnOfferThatNeverConnects) {
  test::RendezvousTestServer server;
  Config::set_option("key", server.key());
  // No name to resolve: the built-in STUN servers would need the network.
  Config::set_option("ice-servers", "stun:127.0.0.1:9");
  // Leaves plenty of time to make the answer but only 300 milliseconds to connect, which cannot
  // happen as no candidate is carried across.
  rm::set_webrtc_answer_timings({.answer_timeout_ms = 18000, .connect_wait_ms = 300});
  wyq_common::log::Capture logs;
  // The stream's close is answered from the WebRTC thread, which lets go of the
  // waiter's executor a moment after the waiter went on: this loop is never destroyed.
  static Loop& loop = *new Loop;
  auto make_offer = []() -> asio::awaitable<Result<std::shared_ptr<wyq_common::webrtc::WebRtcStream>>> {
    auto made = co_await wyq_common::webrtc::run_on_io_runtime("", 18000, false);
    if (!made) co_return std::unexpected(made.error());
    co_return std::make_shared<wyq_common::webrtc::WebRtcStream>(std::move(*made));
  };
  auto made = loop.spawn(make_offer()).get();
  ASSERT_TRUE(made) << made.error().message;
  auto& offer = *made;

  rm::RendezvousMediator mediator;
  mediator.host = server.host();
  auto request = offer_request(offer->local_endpoint());
  const std::string answer = loop.spawn(rm::answer_webrtc_offer(mediator, nullptr, request)).get();
  ASSERT_TRUE(answer.starts_with("webrtc://")) << answer;
  auto json = wyq_common::webrtc::decode_endpoint(answer);
  ASSERT_TRUE(json);
  auto description = wyq_common::webrtc::read_session_description(*json);
  ASSERT_TRUE(description);
  EXPECT_EQ(description->sdp.find("a=candidate"), std::string::npos) << "candidates travel on their own";
  // The answerer registers under the offer's session key, so both ends name the session alike and
  // the server's candidates find it.
  EXPECT_TRUE(rm::PENDING_ICE_SESSIONS().contains(offer->session_key()));
  EXPECT_EQ(rm::WEBRTC_ANSWERERS_IN_FLIGHT().load(), 1u);

  // Allows far more than the 300 milliseconds, because the slot returns only after the real stream
  // has been closed.
  ASSERT_TRUE(eventually([] { return rm::WEBRTC_ANSWERERS_IN_FLIGHT().load() == 0u; }, 10s));
  EXPECT_EQ(logs.count("webrtc wait_connected failed: WebRTC wait_connected timeout"), 1u);
  EXPECT_FALSE(rm::PENDING_ICE_SESSIONS().contains(offer->session_key()));
  loop.spawn(offer->close()).get();
  // This fixture does not restore the timings itself, and the short limit would carry over to
  // later tests.
  rm::set_webrtc_answer_timings({});
}

}  // namespace
