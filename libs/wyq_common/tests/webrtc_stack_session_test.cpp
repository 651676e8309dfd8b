// Data-channel sessions over a real veth between two network namespaces: our
// stack against itself and against an independent peer (aiortc), each side a
// child process driven in JSON lines. Needs root.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_process.h"
#include "veth_pair.h"
#include "webrtc_pattern.h"

namespace {

using test::FixtureProcess;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The peers report a received message as a length and a hash, so the expected hash is computed
// here from the length alone. It matches only if the sender builds the same bytes for that length.
std::string pattern_sha(size_t n) { return webrtc_test::sha256_hex(webrtc_test::pattern(n)); }

enum class Impl { Ours, Aiortc };

// The returned command begins with the prefix that runs it inside `ns`, followed by the peer
// program and its role. `options` reach our own peer alone; the aiortc branch drops them, so a
// test that depends on an option has to use Impl::Ours on that side.
std::vector<std::string> peer_args(Impl impl, bool offer, const std::string& ns,
                                   const std::vector<std::string>& options = {}) {
  std::vector<std::string> args = test_support::NatTopology::in(ns);
  if (impl == Impl::Ours) {
    args.push_back(PT_WEBRTC_PEER);
    args.push_back(offer ? "offer" : "answer");
    args.insert(args.end(), options.begin(), options.end());
  } else {
    for (auto& a : FixtureProcess::python("aiortc_peer.py", {offer ? "offer" : "answer"})) args.push_back(a);
  }
  return args;
}

// Both sides of one session; the test relays descriptions and candidates.
class Session {
 public:
  Session(const test_support::VethPair& net, Impl offerer, Impl answerer, const std::vector<std::string>& options = {})
      : offer_(peer_args(offerer, true, net.a(), options)), answer_(peer_args(answerer, false, net.b(), options)) {}

  // The answer reaches the offerer with another certificate's fingerprint.
  void forge_answer_fingerprint() { forge_ = true; }

  // Relays signalling until `done` holds for the events seen, or the limit passes.
  bool relay_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // `done` is asked before the clock, so an event that is already stored satisfies the call at
    // once, without reading from either child.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // Each pump takes at most one line and waits at most 5 ms for it, so a silent side cannot
      // starve the other. The forging flag goes with the answerer's direction alone; the offer is
      // passed on as it is.
      pump(offer_, answer_, from_offer_);
      pump(answer_, offer_, from_answer_, forge_);
    }
    return true;
  }

  // The first event of a side matching `ev` (and label when given), waiting for it.
  std::optional<Json> take(bool offer_side, const std::string& ev, std::chrono::milliseconds limit = 20s) {
    // Both sides' events are gathered whichever side is asked for. An event of the other side that
    // arrives during this wait is kept for a later take().
    std::vector<Json>& seen = offer_side ? from_offer_ : from_answer_;
    std::optional<Json> found;
    // The result of relay_until is not needed: `found` stays empty exactly when the limit passed
    // without a match.
    relay_until(
        [&] {
          for (auto it = seen.begin(); it != seen.end(); ++it) {
            if (it->value("ev", "") == ev) {
              // The event is copied out before the erase invalidates the iterator. Erasing it
              // makes the next take() of the same kind return the following event, while events of
              // other kinds stay stored in their order.
              found = *it;
              seen.erase(it);
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  // Commands go straight to the chosen child. Its replies come back through take(), which also
  // keeps the signalling moving.
  FixtureProcess& side(bool offer_side) { return offer_side ? offer_ : answer_; }

 private:
  // Descriptions and candidates are turned into commands for the other side and are not stored, so
  // take() cannot wait for "desc" or "cand". Every other event ends up in `seen`.
  static void pump(FixtureProcess& from, FixtureProcess& to, std::vector<Json>& seen, bool forge = false) {
    auto text = from.line(5ms);
    if (!text) return;
    // With exceptions switched off, text that is not JSON gives a discarded value, which is not an
    // object. A stray log line on a child's output is therefore skipped instead of ending the
    // test.
    Json j = Json::parse(*text, nullptr, false);
    if (!j.is_object()) return;
    const std::string ev = j.value("ev", "");
    if (ev == "desc") {
      if (forge) {
        std::string sdp = j["sdp"];
        const size_t at = sdp.find("a=fingerprint:sha-256 ");
        // The searched text is 22 characters long, so at + 22 is the first hex digit of the
        // fingerprint. "3F:..." becomes "AF:..." and "AB:..." becomes "BB:...": the digit always
        // changes and stays valid hex, so the description still parses and only the comparison
        // with the certificate can fail.
        if (at != std::string::npos) sdp[at + 22] = sdp[at + 22] == 'A' ? 'B' : 'A';
        j["sdp"] = sdp;
      }
      to.send(Json{{"cmd", "desc"}, {"type", j["type"]}, {"sdp", j["sdp"]}});
    } else if (ev == "cand") {
      to.send(Json{{"cmd", "cand"}, {"candidate", j["candidate"]}});
    } else {
      seen.push_back(std::move(j));
    }
  }

  FixtureProcess offer_;
  FixtureProcess answer_;
  // Read on each pass of the relay, so it has to be set before the first take(), while the answer
  // cannot have been passed on yet.
  bool forge_ = false;
  std::vector<Json> from_offer_;
  std::vector<Json> from_answer_;
};

// `name` becomes the suffix of the generated test's name, so it has to be unique and made of
// letters, digits or underscores.
struct Pairing {
  const char* name;
  Impl offerer;
  Impl answerer;
};

class WebRtcStackSession : public ::testing::TestWithParam<Pairing> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies may dereference net_ without
    // checking it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    net_ = std::make_unique<test_support::VethPair>();
    if (!net_->ok()) GTEST_SKIP() << "cannot make network namespaces here";
  }
  // Built in SetUp after the root check. Each Session is a local of a test body and so is
  // destroyed before the namespaces it runs in.
  std::unique_ptr<test_support::VethPair> net_;
};

TEST_P(WebRtcStackSession, ChannelOpensAndCarriesMessagesBothWays) {
  Session s(*net_, GetParam().offerer, GetParam().answerer);
  // Waiting for the offerer relays for both sides. The answerer's "open" may already be stored
  // when the next take() asks for it.
  ASSERT_TRUE(s.take(true, "open")) << "the offerer's channel did not open";
  auto opened = s.take(false, "open");
  ASSERT_TRUE(opened) << "the answerer's channel did not open";
  EXPECT_EQ(opened->value("label", ""), "bootstrap");
  if (GetParam().offerer == Impl::Ours) {
    // Both ends on one veth: the pair is host to host, in the stack's text form.
    s.side(true).send(Json{{"cmd", "pair"}});
    auto pair = s.take(true, "pair");
    ASSERT_TRUE(pair);
    const std::string text = pair->value("text", "");
    EXPECT_TRUE(text.starts_with("(local) udp host 10.241.0.1:")) << text;
    EXPECT_NE(text.find(" <-> (remote) udp host 10.241.0.2:"), std::string::npos) << text;
  }
  for (const bool from_offer : {true, false}) {
    // The sizes cover the empty message, a single byte, 60000 and 60001 (a stream fragment's
    // payload without and with its header byte), and 65536, the largest message the receiver
    // takes. Each message is awaited before the next is sent, so a result cannot be matched to the
    // wrong size.
    for (const size_t n : {size_t{0}, size_t{1}, size_t{60000}, size_t{60001}, size_t{65536}}) {
      SCOPED_TRACE(::testing::Message() << (from_offer ? "offer->answer " : "answer->offer ") << n);
      s.side(from_offer).send(Json{{"cmd", "send"}, {"len", n}});
      auto got = s.take(!from_offer, "recv");
      ASSERT_TRUE(got);
      // The fallback 99 is none of the sizes sent, so an event without "len" fails for every n; a
      // fallback of 0 would hide it for the empty message.
      EXPECT_EQ(got->value("len", size_t{99}), n);
      EXPECT_EQ(got->value("sha", ""), pattern_sha(n));
    }
  }
}

TEST_P(WebRtcStackSession, UnorderedChannelIsRefusedAndASecondOneIgnored) {
  Session s(*net_, GetParam().offerer, GetParam().answerer);
  ASSERT_TRUE(s.take(true, "open"));
  ASSERT_TRUE(s.take(false, "open"));
  // The offerer asks for the channel and also sees it closed, so the refusal by the other side is
  // observed from the side that opened it.
  s.side(true).send(Json{{"cmd", "open"}, {"label", "loose"}, {"ordered", false}});
  auto closed = s.take(true, "channel-closed");
  ASSERT_TRUE(closed) << "the unordered channel was not closed";
  EXPECT_EQ(closed->value("label", ""), "loose");
  // This channel is ordered, so the reason for the first refusal does not apply: what is left is
  // that the session already has its channel.
  s.side(true).send(Json{{"cmd", "open"}, {"label", "second"}, {"ordered", true}});
  closed = s.take(true, "channel-closed");
  ASSERT_TRUE(closed) << "the second channel was not closed";
  EXPECT_EQ(closed->value("label", ""), "second");
  // The first channel still carries data.
  s.side(true).send(Json{{"cmd", "send"}, {"len", 1000}});
  auto got = s.take(false, "recv");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value("label", ""), "bootstrap");
  EXPECT_EQ(got->value("sha", ""), pattern_sha(1000));
}

TEST_P(WebRtcStackSession, ClosingOneSideClosesTheOther) {
  Session s(*net_, GetParam().offerer, GetParam().answerer);
  ASSERT_TRUE(s.take(true, "open"));
  ASSERT_TRUE(s.take(false, "open"));
  s.side(true).send(Json{{"cmd", "quit"}});
  auto closed = s.take(false, "channel-closed");
  ASSERT_TRUE(closed) << "the answerer's channel stayed open";
}

// The certificate a peer shows must be the one its description names.
TEST(WebRtcStackSessionOurs, ForgedFingerprintFailsTheConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  test_support::VethPair net;
  if (!net.ok()) GTEST_SKIP() << "cannot make network namespaces here";
  Session s(net, Impl::Ours, Impl::Ours);
  s.forge_answer_fingerprint();
  std::optional<Json> state;
  // Each take() removes one state event, so the loop walks through the states in order. It ends on
  // "failed", or with `state` empty when 20 s pass without another event, which the assertion
  // below then reports.
  while ((state = s.take(true, "state", 20s)) && state->value("state", "") != "failed") {
    EXPECT_NE(state->value("state", ""), "connected");
  }
  ASSERT_TRUE(state) << "the offerer did not fail";
  // An event that must not come costs the full wait, hence the short limit.
  EXPECT_FALSE(s.take(true, "open", 1s)) << "a channel opened to a forged peer";
}

// A UDP port nobody holds in the namespace, and whether one is taken there.
uint16_t free_udp_port(const std::string& ns) {
  // Ports belong to a network namespace, so the socket has to be made in the one where the server
  // will listen.
  const int fd = test_support::NatTopology::socket_in(ns, AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  // The port stays 0 from the initialiser, which makes the kernel choose a free one on bind;
  // getsockname then reads it back. The socket is closed so that the server can bind the same
  // number.
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}
bool udp_port_taken(const std::string& ns, const char* ip, uint16_t port) {
  const int fd = test_support::NatTopology::socket_in(ns, AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  // Only EADDRINUSE counts as taken; a bind that fails for another reason gives false. errno is
  // read before close(), which could overwrite it.
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

// Relay only, through a real TURN server (coturn) on the offerer's side.
TEST(WebRtcStackSessionOurs, RelayOnlySessionGoesThroughTurn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
  test_support::VethPair net;
  if (!net.ok()) GTEST_SKIP() << "cannot make network namespaces here";
  const uint16_t port = free_udp_port(net.a());
  std::vector<std::string> turn = test_support::NatTopology::in(net.a());
  for (const std::string& a : std::vector<std::string>{
           "/usr/bin/turnserver", "-n", "--listening-ip=10.241.0.1", "--relay-ip=10.241.0.1",
           "--listening-port=" + std::to_string(port), "--lt-cred-mech", "--user=pt:secret", "--realm=pt.test",
           "--no-tls", "--no-dtls", "--no-cli", "--no-stdout-log", "--log-file=/dev/null"}) {
    turn.push_back(a);
  }
  FixtureProcess server(turn, {}, true);
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The server gives no sign of being ready that is read here, so its port is probed every 20 ms.
  // The loop also ends at the deadline, which is why the port is checked again afterwards.
  while (!udp_port_taken(net.a(), "10.241.0.1", port) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(udp_port_taken(net.a(), "10.241.0.1", port)) << "the TURN server did not start";
  // Both peers get the same options: the address, port and login the server was started with. With
  // relay-only on both sides, a direct path over the veth cannot hide a relay that does not work.
  Session s(net, Impl::Ours, Impl::Ours, {"relay-only", "turn=10.241.0.1:" + std::to_string(port) + ":pt:secret"});
  ASSERT_TRUE(s.take(true, "open")) << "no channel through the relay";
  ASSERT_TRUE(s.take(false, "open"));
  s.side(true).send(Json{{"cmd", "pair"}});
  auto pair = s.take(true, "pair");
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->value("text", "").starts_with("(local) udp relay 10.241.0.1:")) << pair->value("text", "");
  // The answerer sends this time, so the payload reaches the offerer by way of the offerer's
  // relay.
  s.side(false).send(Json{{"cmd", "send"}, {"len", 60001}});
  auto got = s.take(true, "recv");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value("sha", ""), pattern_sha(60001));
}

// The receiver takes at most 65536 bytes a message: a larger one is invalid data
// that ends the channel. Our own sender refuses it before it goes out.
TEST_P(WebRtcStackSession, MessageOverTheLimitEndsTheChannel) {
  const Pairing p = GetParam();
  Session s(*net_, p.offerer, p.answerer);
  ASSERT_TRUE(s.take(true, "open"));
  ASSERT_TRUE(s.take(false, "open"));
  // Picks the aiortc side as sender whenever it takes part. Ours to aiortc gives false, so the
  // answerer sends; aiortc to ours gives true; ours to ours gives true, and our own sender is
  // tested.
  const bool from_offer = p.offerer == Impl::Aiortc || p.answerer == Impl::Ours;
  const bool sender_is_ours = (from_offer ? p.offerer : p.answerer) == Impl::Ours;
  s.side(from_offer).send(Json{{"cmd", "send"}, {"len", 65537}});
  if (sender_is_ours) {
    // The refusal is reported on the sending side, and the test ends here because no message
    // reaches the receiver.
    auto refused = s.take(from_offer, "send-error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value("len", 0), 65537);
    return;
  }
  auto failed = s.take(!from_offer, "read-error");
  ASSERT_TRUE(failed) << "the oversized message did not fail the read";
  EXPECT_EQ(failed->value("kind", -1), 2) << "not invalid data";
  EXPECT_TRUE(s.take(from_offer, "channel-closed")) << "the sender's channel stayed open";
}

// Each pairing has our stack on at least one side; aiortc against itself would test nothing of
// ours.
INSTANTIATE_TEST_SUITE_P(Pairings, WebRtcStackSession,
                         ::testing::Values(Pairing{"OursToOurs", Impl::Ours, Impl::Ours},
                                           Pairing{"OursToAiortc", Impl::Ours, Impl::Aiortc},
                                           Pairing{"AiortcToOurs", Impl::Aiortc, Impl::Ours}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
