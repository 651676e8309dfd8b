// The WebRTC stream over the scripted stack: set-up and its cache, the handlers,
// the hand-over, and the data path's fragments, limits and failures. The
// stream's runtime is the test's own loop, so nothing here waits on a thread.

#include "wyq_common/webrtc/webrtc_stream.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gmock/gmock.h>

#include "asio_test_support.h"
#include "fake_webrtc_stack.h"
#include "temp_home.h"
#include "webrtc/stream_parts.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/stream/stream.h"
#include "wyq_common/timeout.h"
#include "wyq_common/webrtc/signalling.h"

namespace {

using namespace wyq_common::webrtc;
using test_support::FakeDataChannel;
using test_support::FakePeerConnection;
using wyq_common::Bytes;
using wyq_common::IoErrorKind;
namespace wstack = wyq_common::webrtc::stack;

// Builds 32 hex pairs joined by colons, the form of a SHA-256 fingerprint. n = 1 starts
// "25:26:27", as 37 is 0x25. Since 37 is odd, any two n below 256 differ in their first pair.
std::string fingerprint(int n) {
  std::string fp;
  for (int i = 0; i < 32; ++i) fp += fmt::format("{}{:02X}", i ? ":" : "", (n * 37 + i) & 0xff);
  return fp;
}

// An offer endpoint as a peer would send it, made by a peer outside the stream.
std::string peer_offer(int n, bool relay_only = false) {
  // The same `n` gives the same fingerprint, and so the same session, which is how tests reach a
  // cached answer a second time.
  FakePeerConnection peer(fingerprint(n));
  return *encode_endpoint({SdpType::Offer, peer.create_offer()->sdp}, relay_only);
}

// i * 7 alone repeats every 256 bytes; adding i / 251 shifts the later blocks. Byte 0 is 0 while
// byte 256 is 1, so fragments that are swapped or joined at the wrong place show up.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

wstack::Message message(Bytes data) { return {std::move(data), true}; }

// The streams run on io_ and get their peers from a factory that records each one, so a test can
// play the network by firing events on peers_ and channels. Nothing moves until the loop is run,
// mostly through test::run, which makes the order of events the test's own choice.
class WebRtcStreamTest : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    set_io_executor_for_tests(wyq_common::Result<asio::any_io_executor>(io_.get_executor()));
    set_peer_factory_for_tests(
        [this](const wstack::Configuration&) -> wyq_common::Result<std::shared_ptr<wstack::PeerConnection>> {
          // Numbers start at 100, away from the small ones that tests pass to peer_offer(), so a
          // local certificate cannot be mistaken for the remote one.
          auto p = std::make_shared<FakePeerConnection>(fingerprint(100 + made_++) + fingerprint_pad_);
          peers_.push_back(p);
          return std::static_pointer_cast<wstack::PeerConnection>(p);
        });
  }
  void TearDown() override {
    {
      // The cache outlives the fixture. Streams left in it would carry fake peers into the next
      // test, and the inner scope gives the lock back before the rest of the teardown.
      std::lock_guard lock(peer_cache().mutex);
      peer_cache().streams.clear();
    }
    // The factory captures `this`, so it has to go before the fixture does.
    set_peer_factory_for_tests(nullptr);
    // The fixture's loop goes with it: later tests build the real runtime.
    set_io_executor_for_tests(std::nullopt);
    TempHome::TearDown();
  }

  WebRtcStream make(const std::string& endpoint = "", bool relay_only = false, uint64_t timeout_ms = 18000) {
    auto s = test::run(io_, run_on_io_runtime(endpoint, timeout_ms, relay_only));
    EXPECT_TRUE(s) << s.error().what();
    return std::move(*s);
  }
  // An offering stream whose channel has opened.
  std::pair<WebRtcStream, std::shared_ptr<FakeDataChannel>> open_offer(uint64_t timeout_ms = 18000) {
    auto s = make("", false, timeout_ms);
    // An offering stream creates its channel during set-up, so it is already there; an answering
    // one has to be given its channel with fire_data_channel().
    auto ch = peers_.back()->created.at(0);
    ch->open();
    return {std::move(s), ch};
  }
  wyq_common::Result<void> send(WebRtcStream& s, size_t n) { return test::run(io_, s.send(pattern(n))); }
  wyq_common::NextItem recv(WebRtcStream& s) { return test::run(io_, s.recv()); }
  size_t cached(const std::string& key) {
    std::lock_guard lock(peer_cache().mutex);
    return peer_cache().streams.count(key);
  }

  // Declared before peers_ and therefore destroyed after them.
  asio::io_context io_;
  std::vector<std::shared_ptr<FakePeerConnection>> peers_;
  // Counts all peers made, also after a test clears peers_, so fingerprints do not repeat within a
  // test.
  int made_ = 0;
  std::string fingerprint_pad_;  // lengthens the next peers' descriptions
};

TEST_F(WebRtcStreamTest, OfferAndAnswerSetUp) {
  auto offer = make();
  ASSERT_EQ(peers_.size(), 1u);
  EXPECT_EQ(wyq_common::webrtc::last_configuration_for_tests().max_binding_requests, 7u);
  ASSERT_EQ(peers_[0]->created.size(), 1u);
  EXPECT_EQ(peers_[0]->created[0]->label(), "bootstrap");
  EXPECT_EQ(offer.session_key(), "sha-256 " + fingerprint(100));
  EXPECT_EQ(*offer.sdp_fingerprint(Description::Local), offer.session_key());
  EXPECT_EQ(offer.sdp_fingerprint(Description::Remote).error().what(), "PeerConnection description is not set");
  // The key starts with the role. Both ends of a session share one session key, so without the
  // role an offer and its answer in the same process would take each other's place in the cache.
  EXPECT_EQ(cached("offer:" + offer.session_key()), 1u);
  auto json = decode_endpoint(offer.local_endpoint());
  ASSERT_TRUE(json);
  EXPECT_EQ(read_session_description(*json)->type, SdpType::Offer);

  // The answering side names the session by the peer's offer.
  auto answer = make(offer.local_endpoint(), true);
  ASSERT_EQ(peers_.size(), 2u);
  const auto cfg = wyq_common::webrtc::last_configuration_for_tests();
  EXPECT_EQ(cfg.max_binding_requests, 74u);
  EXPECT_TRUE(cfg.relay_only);
  ASSERT_TRUE(cfg.local_address_filter);
  EXPECT_TRUE(cfg.local_address_filter("10.0.0.1"));
  EXPECT_TRUE(cfg.local_address_filter("2001:db8::1"));
  EXPECT_FALSE(cfg.local_address_filter("fe80::1"));
  // The IPv6 link-local range is fe80::/10, which runs up to febf. A filter that compared only the
  // text "fe80" would let this address through.
  EXPECT_FALSE(cfg.local_address_filter("febf::1"));
  // The answering side makes no channel of its own; it waits for the one the offerer creates.
  EXPECT_TRUE(peers_[1]->created.empty());
  EXPECT_EQ(answer.session_key(), offer.session_key());
  EXPECT_EQ(cached("answer:" + answer.session_key()), 1u);
  auto answer_json = *decode_endpoint(answer.local_endpoint());
  // The policy is left out of an answer even though this stream was made relay-only.
  EXPECT_EQ(answer_json.find("ice_policy"), std::string::npos);
  EXPECT_EQ(read_session_description(answer_json)->type, SdpType::Answer);

  // The offerer applies the answer.
  ASSERT_TRUE(offer.set_remote_endpoint(answer.local_endpoint()));
  // The answer came from the second peer the factory made, hence number 101.
  EXPECT_EQ(*offer.sdp_fingerprint(Description::Remote), "sha-256 " + fingerprint(101));
  EXPECT_FALSE(offer.set_remote_endpoint("webrtc:/x"));

  // Every offer has its own certificate.
  EXPECT_NE(make().session_key(), offer.session_key());
}

TEST_F(WebRtcStreamTest, BadRemoteEndpointsFailBeforeAnyPeer) {
  // Decodes well but has no fingerprint. Without one there is no session key to look up or to
  // store under, so set-up has to stop here.
  const std::string no_fingerprint =
      *encode_endpoint({SdpType::Offer, "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"}, false);
  const struct {
    std::string endpoint;
    std::string error;
  } cases[] = {
      {"x", "Invalid WebRTC endpoint format"},
      {"webrtc://%%%", "Failed to decode Base64 SDP"},
      {no_fingerprint, "SDP fingerprint attribute not found"},
  };
  for (const auto& c : cases) {
    auto s = test::run(io_, run_on_io_runtime(c.endpoint, 18000, false));
    ASSERT_FALSE(s) << c.endpoint;
    EXPECT_EQ(s.error().what(), c.error);
  }
  // All three endpoints are rejected before the factory is called, so there is no peer left to
  // close.
  EXPECT_TRUE(peers_.empty());
}

TEST_F(WebRtcStreamTest, CachedAnswerIsReusedOnlyWhileUsable) {
  const std::string offer = peer_offer(1);
  auto first = make(offer);
  {
    wyq_common::log::Capture log;
    auto again = make(offer);
    EXPECT_EQ(log.count("Start webrtc with cached peer"), 1u);
    EXPECT_EQ(peers_.size(), 1u);
    EXPECT_EQ(again.peer_connection(), first.peer_connection());
    EXPECT_EQ(again.local_endpoint(), first.local_endpoint());
  }
  // A different relay setting: a new peer, and the old one is closed.
  {
    wyq_common::log::Capture log;
    auto relayed = make(offer, true);
    EXPECT_EQ(log.count("Ignoring cached webrtc peer (relay_only false, wanted true)"), 1u);
    ASSERT_EQ(peers_.size(), 2u);
    EXPECT_EQ(peers_[0]->closes, 1);
    std::lock_guard lock(peer_cache().mutex);
    // Both streams answer the same offer and so share a key. The close of the old peer must not
    // remove the entry that now belongs to the new one.
    EXPECT_EQ(peer_cache().streams.at("answer:" + relayed.session_key()).peer_connection(), peers_[1]);
  }
  // Disconnected, closed or abandoned: never reused.
  const std::function<void(WebRtcStream&, FakePeerConnection&)> spoil[] = {
      [](WebRtcStream&, FakePeerConnection& p) { p.fire_state(wstack::PeerState::Disconnected); },
      [](WebRtcStream& s, FakePeerConnection&) {
        s.shared().state->publish({StreamState::Kind::Closed, "closed"});
      },
      [](WebRtcStream& s, FakePeerConnection&) { s.shared().handoff.abandoned = true; },
  };
  // Every case uses an offer of its own, numbers 2 to 4, so the entry spoiled in one round cannot
  // affect the next. After spoiling, the same offer has to lead to exactly one new peer.
  for (size_t i = 0; i < std::size(spoil); ++i) {
    auto current = make(peer_offer(2 + static_cast<int>(i)));
    const size_t made = peers_.size();
    spoil[i](current, *peers_.back());
    auto next = make(peer_offer(2 + static_cast<int>(i)));
    EXPECT_EQ(peers_.size(), made + 1) << i;
    EXPECT_NE(next.peer_connection(), current.peer_connection()) << i;
  }
}

TEST_F(WebRtcStreamTest, CongestionSwitchAndIceServers) {
  // Only the exact text "Y" turns congestion control on; "y", "yes" and an empty value leave it
  // off. The option takes effect when a stream is made, so the flag is read after make().
  for (const char* value : {"Y", "y", "yes", ""}) {
    ASSERT_TRUE(wyq_common::config::Config::set_option("allow-webrtc-congestion-control", value));
    make();
    EXPECT_EQ(wstack::congestion_control_off(), std::string(value) != "Y") << value;
  }
  const auto servers = stack_ice_servers({{{"stun:stun.example:3478", "stuns:[2001:db8::1]:5349"}, "", ""},
                                          {{"turn:relay.example:3478"}, "u", "p"},
                                          {{"turns:relay.example:443"}, "u2", "p2"}});
  // The three entries hold four URLs, and each URL becomes a server of its own. The brackets
  // around the IPv6 address are taken off, so the host can be used as a plain address.
  ASSERT_EQ(servers.size(), 4u);
  EXPECT_FALSE(servers[0].turn);
  EXPECT_EQ(servers[1].host, "2001:db8::1");
  EXPECT_EQ(servers[1].port, 5349);
  EXPECT_TRUE(servers[2].turn);
  EXPECT_EQ(servers[2].transport, wstack::IceTransport::Udp);
  EXPECT_EQ(servers[2].username, "u");
  EXPECT_EQ(servers[3].transport, wstack::IceTransport::Tls);
  EXPECT_EQ(servers[3].credential, "p2");
}

TEST(EndpointSizeWarning, OnlyPastTheUdpBudget) {
  // The budget itself is still fine: 1024 gives no warning and 1025 is the first size that does.
  const struct {
    size_t bytes;
    bool warned;
  } cases[] = {{0, false}, {1024, false}, {1025, true}, {kMaxEndpointBytes, true}};
  for (const auto& c : cases) {
    const auto warning = endpoint_size_warning(c.bytes);
    ASSERT_EQ(warning.has_value(), c.warned) << c.bytes;
    if (c.warned) {
      EXPECT_EQ(*warning, fmt::format("WebRTC endpoint is {} bytes, over the 1024 byte UDP budget; a peer reached "
                                      "over UDP may never receive it",
                                      c.bytes));
    }
  }
}

// Base64 makes every endpoint 9 + 4k bytes long: 1021 and 1025 are the lengths
// on either side of the budget.
TEST_F(WebRtcStreamTest, EndpointPastTheUdpBudgetIsWarnedOfAndStillMade) {
  // Measures an unpadded endpoint first. Later peers differ in their fingerprint but not in its
  // length, so the padding can be worked out from this size.
  const size_t json_bytes = decode_endpoint(make().local_endpoint())->size();
  const struct {
    size_t endpoint;
    size_t warnings;
  } cases[] = {{1021, 0}, {1025, 1}};
  for (const auto& c : cases) {
    // Each byte of padding is one byte of JSON; 3 bytes of JSON, 4 of Base64.
    const size_t wanted_json = (c.endpoint - 9) / 4 * 3;
    // Guards the subtraction below, which is unsigned and would wrap round to a huge padding.
    ASSERT_LT(json_bytes, wanted_json);
    fingerprint_pad_ = std::string(wanted_json - json_bytes, 'A');
    wyq_common::log::Capture cap;
    auto s = make();
    EXPECT_EQ(s.local_endpoint().size(), c.endpoint);
    EXPECT_EQ(cap.count_containing("over the 1024 byte UDP budget"), c.warnings) << c.endpoint;
  }
}

TEST_F(WebRtcStreamTest, AnswerTakesTheFirstOrderedReliableChannel) {
  auto s = make(peer_offer(1));
  auto& peer = *peers_[0];
  auto loose = std::make_shared<FakeDataChannel>("loose", wstack::ChannelOptions{.ordered = false});
  auto limited = std::make_shared<FakeDataChannel>("limited", wstack::ChannelOptions{.max_retransmits = 3});
  auto good = std::make_shared<FakeDataChannel>("good");
  auto extra = std::make_shared<FakeDataChannel>("extra");
  // The first channel is unordered and the second may give up after three retransmissions. Either
  // could lose or reorder fragments, and a frame can only be joined from a complete, ordered
  // sequence.
  for (const auto& ch : {loose, limited}) {
    peer.fire_data_channel(ch);
    ch->open();
    EXPECT_TRUE(ch->closed()) << ch->label();
  }
  // Refused channels must not use up the stream's one place: it is still waiting when the good
  // channel arrives.
  EXPECT_EQ(s.state().kind, StreamState::Kind::Pending);
  // Both channels arrive before either opens, and `good` is first in both steps.
  peer.fire_data_channel(good);
  peer.fire_data_channel(extra);
  good->open();
  extra->open();
  EXPECT_TRUE(extra->closed());
  EXPECT_FALSE(good->closed());
  EXPECT_EQ(s.state().kind, StreamState::Kind::Open);
  ASSERT_TRUE(send(s, 3));
  ASSERT_EQ(good->written.size(), 1u);
}

TEST_F(WebRtcStreamTest, FailedPeerWakesWaitersAndLeavesTheCache) {
  auto s = make();
  const std::string key = "offer:" + s.session_key();
  auto waiting = s.clone();
  std::optional<wyq_common::Result<void>> woke;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { woke = co_await waiting.wait_connected(0); }, asio::detached);
  // An io_context that ran out of work stays stopped until restart(). poll() then runs just what
  // is ready, which takes the waiter to its suspension point without blocking the test.
  io_.restart();
  io_.poll();
  // A limit of 0 means no limit here: the waiter is still suspended and has not timed out.
  EXPECT_FALSE(woke);
  {
    wyq_common::log::Capture log;
    peers_[0]->fire_state(wstack::PeerState::Failed);
    EXPECT_EQ(log.count("WebRTC session removed key: " + key), 1u);
  }
  io_.restart();
  io_.run();
  ASSERT_TRUE(woke);
  EXPECT_EQ(woke->error().what(), "WebRTC connection closed: failed");
  EXPECT_EQ(cached(key), 0u);
  EXPECT_TRUE(peers_[0]->created[0]->closed());
  EXPECT_EQ(send(s, 1).error().what(), "WebRTC connection closed: failed");
  auto item = recv(s);
  // The failure arrives as an item that holds an error, not as the plain end of the stream, so a
  // reader can tell the two apart.
  ASSERT_TRUE(item && !*item);
  EXPECT_EQ(item->error().message, "WebRTC connection closed: failed");
  // A later close replaces the reason.
  peers_[0]->fire_state(wstack::PeerState::Closed);
  EXPECT_EQ(s.state().reason, "closed");
}

TEST_F(WebRtcStreamTest, WaitConnectedTimesOutAndWakesOnOpen) {
  auto s = make();
  // Running out of time leaves the stream usable, as the second wait on the same stream shows.
  EXPECT_EQ(test::run(io_, s.wait_connected(20)).error().what(), "WebRTC wait_connected timeout");
  peers_[0]->created[0]->open();
  EXPECT_TRUE(test::run(io_, s.wait_connected(20)));
}

TEST_F(WebRtcStreamTest, LocalCandidatesEndWithGathering) {
  auto s = make();
  auto rx = s.take_candidate_rx();
  ASSERT_TRUE(rx);
  EXPECT_FALSE(s.take_candidate_rx());
  auto& peer = *peers_[0];
  peer.fire_candidate("candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host");
  peer.fire_candidate(std::nullopt);
  // This candidate comes after the end of gathering and is dropped: the receiver gives the first
  // one and then its end.
  peer.fire_candidate("candidate:2 1 udp 2130706431 10.0.0.2 5000 typ host");
  auto first = test::run(io_, rx->next());
  ASSERT_TRUE(first);
  EXPECT_EQ(*read_candidate_json(*first), local_candidate_init("candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host"));
  EXPECT_FALSE(test::run(io_, rx->next()));

  // The peer's candidates reach the stack.
  ASSERT_TRUE(add_remote_ice_candidates(s, *first));
  ASSERT_EQ(peer.remote_candidates.size(), 1u);
  EXPECT_EQ(peer.remote_candidates[0].candidate, "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host");
  // Broken JSON is an error, while empty text is accepted and adds nothing, so the stack still
  // holds one candidate at the end.
  EXPECT_FALSE(add_remote_ice_candidates(s, "{"));
  // An empty text is nothing to add, and no error.
  EXPECT_TRUE(add_remote_ice_candidates(s, ""));
  EXPECT_EQ(peer.remote_candidates.size(), 1u);
}

TEST_F(WebRtcStreamTest, FramesAreCutIntoFragmentsAndJoinedAgain) {
  auto [tx, out] = open_offer();
  auto rx = make(peer_offer(1));
  auto in = std::make_shared<FakeDataChannel>("bootstrap");
  peers_.back()->fire_data_channel(in);
  in->open();
  const struct {
    size_t frame;
    // Sizes on the wire include one header byte for up to 60000 bytes of payload. An empty frame
    // is still sent, as a lone header; 120000 fills two fragments with no empty third; 180001 is
    // three full ones and one byte, sent as 2.
    std::vector<size_t> fragments;
  } cases[] = {
      {0, {1}},
      {1, {2}},
      {60000, {60001}},
      {60001, {60001, 2}},
      {120000, {60001, 60001}},
      {180001, {60001, 60001, 60001, 2}},
  };
  uint64_t read = 0;
  for (const auto& c : cases) {
    out->written.clear();
    ASSERT_TRUE(send(tx, c.frame)) << c.frame;
    ASSERT_EQ(out->written.size(), c.fragments.size()) << c.frame;
    for (size_t i = 0; i < c.fragments.size(); ++i) {
      EXPECT_EQ(out->written[i].data.size(), c.fragments[i]) << c.frame;
      EXPECT_EQ(out->written[i].data[0], i + 1 == c.fragments.size() ? kFragEnd : kFragMore) << c.frame;
      in->push(out->written[i]);
      // Header bytes are part of the count that bytes_received() keeps, and the sum runs over all
      // cases because they share one receiver.
      read += c.fragments[i];
    }
    auto got = recv(rx);
    ASSERT_TRUE(got && *got) << c.frame;
    EXPECT_EQ(**got, pattern(c.frame)) << c.frame;
  }
  EXPECT_EQ(rx.bytes_received(), read);
}

TEST_F(WebRtcStreamTest, OneFragmentFrameKeepsTheChannelsBuffer) {
  auto [s, ch] = open_offer();
  Bytes data = pattern(1001);
  data[0] = kFragEnd;
  // Taken before the moves, which hand the buffer on without copying it. If the address is the
  // same at the end, the header byte was removed in place and the frame was not copied into a new
  // buffer.
  const uint8_t* where = data.data();
  ch->push(message(std::move(data)));
  auto got = recv(s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size(), 1000u);
  EXPECT_EQ((*got)->data(), where);
}

TEST_F(WebRtcStreamTest, ReceiveFailuresAndLimits) {
  const struct {
    std::vector<Bytes> messages;
    // The limit applies to the payload without headers. 3 + 2 bytes pass a limit of 5 and 3 + 3
    // fail; a single fragment with 6 bytes fails too, so the check does not depend on joining.
    size_t limit;
    std::optional<size_t> frame;  // the frame's size, or an error
    std::string error;
  } cases[] = {
      {{{0}}, kMaxFrame, 0, ""},
      {{{2, 9}}, kMaxFrame, std::nullopt, "WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE"},
      {{{1}}, kMaxFrame, std::nullopt, "WebRTC FRAG_MORE fragment carries no payload"},
      {{{1, 1, 2, 3}, {0, 4, 5}}, 5, 5, ""},
      {{{1, 1, 2, 3}, {0, 4, 5, 6}}, 5, std::nullopt, "WebRTC reassembled message exceeded maximum frame size"},
      {{{0, 1, 2, 3, 4, 5, 6}}, 5, std::nullopt, "WebRTC reassembled message exceeded maximum frame size"},
  };
  for (const auto& c : cases) {
    // Makes peers_[0] the peer of the current case, so its close count starts from 0.
    peers_.clear();
    auto [s, ch] = open_offer();
    s.set_frame_limit(c.limit);
    for (const auto& m : c.messages) ch->push(message(m));
    auto got = recv(s);
    ASSERT_TRUE(got) << c.error;
    if (c.frame) {
      ASSERT_TRUE(*got) << got->error().message;
      EXPECT_EQ((*got)->size(), *c.frame);
      EXPECT_EQ(peers_[0]->closes, 0);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().kind, IoErrorKind::InvalidData);
      EXPECT_EQ(got->error().message, c.error);
      EXPECT_EQ(peers_[0]->closes, 1);
    }
  }
  // An empty message, the channel's end and a read error end the connection.
  for (int i = 0; i < 3; ++i) {
    peers_.clear();
    auto [s, ch] = open_offer();
    if (i == 0) ch->push(message({}));
    if (i == 1) ch->end();
    if (i == 2) ch->end(wstack::ChannelError{wstack::ChannelErrorKind::Closed, "reset"});
    auto got = recv(s);
    // An empty message and the channel's end both look like a normal end to the reader; a read
    // error is handed over with its text. In all three cases the peer is closed once.
    if (i < 2) {
      EXPECT_FALSE(got) << i;
    } else {
      ASSERT_TRUE(got && !*got);
      EXPECT_EQ(got->error().message, "data channel read error: reset");
    }
    EXPECT_EQ(peers_[0]->closes, 1) << i;
  }
}

TEST_F(WebRtcStreamTest, AbandonedReceiveKeepsThePartialFrame) {
  auto [s, ch] = open_offer();
  Bytes head = pattern(60001);
  head[0] = kFragMore;
  ch->push(message(head));
  // The timeout cancels recv() after it has consumed the first fragment. That part has to be kept
  // in the stream and not in the cancelled coroutine, or the next frame would start in the middle.
  auto early = test::run(io_, wyq_common::timeout(20, s.recv()));
  EXPECT_FALSE(early);
  ch->push(message({kFragEnd, 7}));
  auto got = recv(s);
  ASSERT_TRUE(got && *got);
  // 60000 bytes from the first receive and one from the second.
  ASSERT_EQ((*got)->size(), 60001u);
  EXPECT_TRUE(std::equal(head.begin() + 1, head.end(), (*got)->begin()));
  EXPECT_EQ((*got)->back(), 7);
}

TEST_F(WebRtcStreamTest, SendFailuresAndThePermit) {
  // Nothing went out: the connection stays.
  {
    auto [s, ch] = open_offer();
    ch->fail_writes({wstack::ChannelErrorKind::InvalidInput, "too big"});
    EXPECT_EQ(send(s, 10).error().what(), "too big");
    EXPECT_EQ(peers_.back()->closes, 0);
    EXPECT_FALSE(s.shared().send_gate->taken());
  }
  // The second fragment failed: the connection goes.
  {
    auto [s, ch] = open_offer();
    // The second argument lets one write through before the failure. 60001 bytes need two
    // fragments, so the peer has already been given the start of a frame that will not be
    // finished.
    ch->fail_writes({wstack::ChannelErrorKind::Closed, "gone"}, 1);
    EXPECT_EQ(send(s, 60001).error().what(), "gone");
    EXPECT_EQ(peers_.back()->closes, 1);
  }
  // A stalled write passes the limit: the close holds the permit until done.
  {
    auto [s, ch] = open_offer(30);
    ch->hold_writes();
    bool held_during_close = false;
    // Keeps a handle on the gate that the on_close callback can use. If the permit were given back
    // before the close, another send could put its fragments behind the unfinished frame.
    auto gate = s.shared().send_gate;
    peers_.back()->on_close = [&] { held_during_close = gate->taken(); };
    EXPECT_EQ(send(s, 120000).error().what(), "WebRTC send timeout");
    EXPECT_TRUE(held_during_close);
    EXPECT_FALSE(gate->taken());
    EXPECT_EQ(send(s, 1).error().what(), "WebRTC connection closed: closed");
  }
  // Not open within the limit.
  {
    auto s = make("", false, 20);
    // The wait for the channel has a message of its own, which tells this case from a write that
    // stalled.
    EXPECT_EQ(send(s, 1).error().what(), "WebRTC connect timeout");
  }
  // The gate is held elsewhere past the limit.
  {
    auto [s, ch] = open_offer(20);
    // The permit has to stay in a variable: the gate is held for as long as it lives.
    auto permit = test::run(io_, s.shared().send_gate->acquire(0));
    EXPECT_EQ(send(s, 1).error().what(), "WebRTC send gate timeout");
  }
}

TEST_F(WebRtcStreamTest, FragmentsGoOutTogetherUpToTheWindow) {
  const size_t fragments = kFragmentsInFlight + 4;
  // An exact multiple of the payload, four fragments more than the window, so the window has to
  // move on and the last fragment is a full one too.
  const Bytes frame = pattern(fragments * kFragmentPayload);
  for (const bool fail_one : {false, true}) {
    peers_.clear();
    // A time limit of 0 keeps the held writes from ending the send while the test steps through
    // them.
    auto [s, ch] = open_offer(0);
    ch->hold_writes();
    std::optional<wyq_common::Result<void>> result;
    asio::co_spawn(io_, s.send(frame), [&](std::exception_ptr, auto r) { result = r; });
    io_.restart();
    io_.poll();
    // A full window is handed over before the stack took any of it.
    EXPECT_EQ(ch->written.size(), kFragmentsInFlight);
    // Each write that completes admits one more fragment: after the first, one more than the
    // window has gone out, after the fourth all of them, and from then on the count stays the
    // same.
    for (size_t taken = 0; taken < fragments; ++taken) {
      auto done = std::move(ch->held.at(taken));
      if (fail_one && taken == 2) {
        done(std::unexpected(wstack::ChannelError{wstack::ChannelErrorKind::Closed, "gone"}));
      } else {
        done({});
      }
      io_.poll();
      // Leaves the loop before the count check, because after a failure the window must not move
      // on.
      if (fail_one && taken >= 2) break;
      EXPECT_EQ(ch->written.size(), std::min(fragments, kFragmentsInFlight + taken + 1)) << taken;
    }
    if (fail_one) {
      // No fragment follows a failure; the frame was cut short, so the peer goes.
      EXPECT_EQ(ch->written.size(), kFragmentsInFlight + 2);
      // Completes the writes that were still pending. None of them may bring out another fragment,
      // as the same count below confirms.
      for (size_t i = 3; i < ch->held.size(); ++i) ch->held[i]({});
      io_.poll();
      ASSERT_TRUE(result && !*result);
      EXPECT_EQ(result->error().what(), "gone");
      EXPECT_EQ(ch->written.size(), kFragmentsInFlight + 2);
      EXPECT_EQ(peers_.back()->closes, 1);
      continue;
    }
    ASSERT_TRUE(result && *result);
    ASSERT_EQ(ch->written.size(), fragments);
    for (size_t i = 0; i < fragments; ++i) {
      EXPECT_EQ(ch->written[i].data[0], i + 1 == fragments ? kFragEnd : kFragMore) << i;
      const auto& data = ch->written[i].data;
      ASSERT_EQ(data.size(), kFragmentPayload + 1) << i;
      EXPECT_TRUE(
          std::equal(data.begin() + 1, data.end(), frame.begin() + static_cast<ptrdiff_t>(i * kFragmentPayload)))
          << i;
    }
    EXPECT_FALSE(s.shared().send_gate->taken());
  }
}

TEST_F(WebRtcStreamTest, CancelledSendClosesOnlyAfterAPartialFrame) {
  // 100 bytes go out as one message and 120000 as two. The stream has no limit of its own here, so
  // the cancellation comes from the outer timeout alone.
  for (const size_t frame : {size_t{100}, size_t{120000}}) {
    auto [s, ch] = open_offer(0);
    ch->hold_writes();
    bool held_during_close = false;
    auto gate = s.shared().send_gate;
    peers_.back()->on_close = [&] { held_during_close = gate->taken(); };
    auto r = test::run(io_, wyq_common::timeout(20, s.send(pattern(frame))));
    EXPECT_EQ(r.error().what(), wyq_common::kDeadlineElapsed);
    EXPECT_FALSE(gate->taken()) << frame;
    // A whole frame in one message cannot be joined to the next one.
    EXPECT_EQ(peers_.back()->closes, frame > kFragmentPayload ? 1 : 0) << frame;
    // When the connection has to go, the permit is still held during the close, so no other send
    // can slip in between. For the small frame no close happens and the flag stays false.
    EXPECT_EQ(held_during_close, frame > kFragmentPayload) << frame;
  }
}

TEST_F(WebRtcStreamTest, AbandonedSetUpClosesItsPeer) {
  // The set-up runs on a loop of its own, started only after the asker gave up.
  asio::io_context runtime;
  set_io_executor_for_tests(wyq_common::Result<asio::any_io_executor>(runtime.get_executor()));
  const std::string offer = peer_offer(1);
  asio::cancellation_signal cancel;
  bool asker_done = false;
  auto asker = [&]() -> asio::awaitable<void> { (void)co_await run_on_io_runtime(offer, 18000, false); };
  asio::co_spawn(io_, asker(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { asker_done = true; }));
  // Takes the asker to the point where it waits for the other loop, which has not run yet, so the
  // cancellation arrives before any set-up work has been done.
  io_.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io_.poll();
  EXPECT_TRUE(asker_done);
  // The set-up is not withdrawn by the cancellation. It still makes its peer, finds nobody to take
  // the stream, and closes it.
  runtime.run();
  ASSERT_EQ(peers_.size(), 1u);
  EXPECT_EQ(peers_[0]->closes, 1);
  {
    std::lock_guard lock(peer_cache().mutex);
    ASSERT_EQ(peer_cache().streams.size(), 0u);  // its close ended the session
  }

  // Released while another guard still holds it: no close until the last goes.
  set_io_executor_for_tests(wyq_common::Result<asio::any_io_executor>(io_.get_executor()));
  // Calls make_stream directly to get the guard itself, which run_on_io_runtime does not hand out.
  auto guard = make_stream(peer_offer(2), 18000, false);
  ASSERT_TRUE(guard);
  { HandoffGuard second(guard->get()->clone()); }
  // The second guard has been destroyed by now while the first still holds the stream. Running the
  // loop gives a close that was started by mistake the chance to show.
  io_.restart();
  io_.run();
  EXPECT_EQ(peers_.back()->closes, 0);
  *guard = HandoffGuard();
  io_.restart();
  io_.run();
  EXPECT_EQ(peers_.back()->closes, 1);

  // A delivered stream is never abandoned, whatever guards come and go.
  auto delivered = make();
  { HandoffGuard later(delivered.clone()); }
  io_.restart();
  io_.run();
  EXPECT_EQ(peers_.back()->closes, 0);
}

TEST_F(WebRtcStreamTest, RelayedRouteTable) {
  // A relay-only stream counts as relayed even before a candidate pair is chosen, as it has no
  // other way to connect.
  auto relay_only = make("", true);
  EXPECT_EQ(relay_only.is_relayed_route(), true);
  auto s = make();
  // Without a chosen pair the answer is unknown, which is different from false.
  EXPECT_EQ(s.is_relayed_route(), std::nullopt);
  // A relay on either side makes the route relayed, while srflx and prflx do not. The last row has
  // "relayed" as its type, so the word has to match as a whole and not by its beginning.
  const struct {
    const char* text;
    bool relayed;
  } cases[] = {
      {"(local) udp host 10.0.0.1:5000 <-> (remote) udp host 10.0.0.2:5000", false},
      {"(local) udp srflx 1.2.3.4:5000 (10.0.0.1:5000) <-> (remote) udp prflx 5.6.7.8:9", false},
      {"(local) udp relay 1.2.3.4:5000 (10.0.0.1:5000) <-> (remote) udp host 10.0.0.2:5000", true},
      {"(local) udp host 10.0.0.1:5000 <-> (remote) udp relay 5.6.7.8:3478 (1.1.1.1:1)", true},
      {"(local) udp relayed 1.2.3.4:5 <-> (remote) udp host 1.2.3.4:6", false},
  };
  for (const auto& c : cases) {
    peers_.back()->pair = wstack::CandidatePairInfo{"", "", c.text};
    EXPECT_EQ(s.is_relayed_route(), c.relayed) << c.text;
    EXPECT_EQ(s.route_text(), c.text);
  }
}

TEST_F(WebRtcStreamTest, TransportStreamReachesTheWebRtcStream) {
  auto [s, ch] = open_offer();
  wyq_common::Stream stream(std::make_unique<WebRtcStream>(s.clone()));
  stream.set_frame_limit(131072);
  // The limit was set through a clone inside the wrapper and is read from the original: clones
  // share one state.
  EXPECT_EQ(s.frame_limit(), 131072u);
  EXPECT_EQ(test::run(io_, stream.await_webrtc()), std::nullopt);
  ASSERT_TRUE(test::run(io_, stream.send_bytes(pattern(5))));
  ASSERT_EQ(ch->written.size(), 1u);
  // The zero in front is the header of a last fragment, which leaves 131073 bytes of payload, one
  // more than the limit.
  Bytes big(131074, 0);
  ch->push(message(big));
  auto got = test::run(io_, stream.next());
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().message, "WebRTC reassembled message exceeded maximum frame size");
}

TEST(WebRtcRuntime, AnUnavailableRuntimeIsBuiltOnceAndSkipsCloses) {
  set_io_executor_for_tests(wyq_common::Result<asio::any_io_executor>(wyq_common::make_error("no threads")));
  // The next test of the process builds the real runtime.
  struct RealRuntimeAfter {
    // A destructor does this so that the real runtime comes back even when an ASSERT leaves the
    // test early.
    ~RealRuntimeAfter() { set_io_executor_for_tests(std::nullopt); }
  } real_runtime_after;
  wyq_common::log::Capture log;
  asio::io_context io;
  // The failure is remembered: the second request gets the same error without another build or
  // another log line.
  for (int i = 0; i < 2; ++i) {
    auto s = test::run(io, run_on_io_runtime("", 18000, false));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().what(), "WebRTC I/O runtime unavailable");
  }
  EXPECT_EQ(log.count("failed to build the WebRTC I/O runtime: no threads"), 1u);
  EXPECT_EQ(runtime_builds_for_tests(), 1);
  auto gate = std::make_shared<SendGate>();
  auto permit = test::run(io, gate->acquire(0));
  ASSERT_TRUE(permit);
  auto peer = std::make_shared<FakePeerConnection>(fingerprint(1));
  // The permit moves into the call. With no runtime to close on, it has to be given back all the
  // same, or later senders would wait for a gate that nobody holds.
  close_peer_in_background(peer, std::move(*permit));
  EXPECT_FALSE(gate->taken());
  EXPECT_EQ(peer->closes, 0);
}

}  // namespace
