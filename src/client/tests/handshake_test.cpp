// The controlling side's half of the peer handshake and the delay-probe echo,
// against the fake controlled device (PyNaCl, stock protobuf) and against the
// built `--server` with direct access.

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "asio_test_support.h"
#include "client/connect/handshake.h"
#include "client/connect/handshake_steps.h"
#include "fake_controlled.h"
#include "handshake.wyq.h"
#include "hex_util.h"
#include "message.wyq.h"
#include "rendezvous_test_server.h"
#include "server_box.h"
#include "wyq_common/base64.h"
#include "wyq_common/log.h"
#include "wyq_common/stream/stream.h"

namespace {

using Json = nlohmann::json;
using client::SignPublicKey;
using wyq_common::Stream;
namespace steps = client::handshake_steps;

constexpr const char* kBadRendezvousKey = "Handshake failed: invalid public key from rendezvous server";

struct SignPair {
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sk{};
  SignPair() { crypto_sign_keypair(pk.data(), sk.data()); }
  std::string pk_b64() const { return wyq_common::base64_encode(std::span<const uint8_t>(pk)); }
};

std::vector<uint8_t> record(const std::string& id, std::span<const uint8_t> pk, const std::string& fingerprint = "",
                            uint32_t kx = 0) {
  handshake::HandshakeIdentity r;
  r.id = id;
  r.pk = base::wire::Bytes(pk);
  r.dtls_fingerprint = base::wire::Bytes(std::string_view(fingerprint));
  r.kx_version = kx;
  return r.write_to_bytes();
}

std::vector<uint8_t> sign(std::span<const uint8_t> body, const SignPair& key) {
  std::vector<uint8_t> out(body.size() + crypto_sign_BYTES);
  unsigned long long len = 0;
  crypto_sign(out.data(), &len, body.data(), body.size(), key.sk.data());
  out.resize(len);
  return out;
}

std::vector<uint8_t> encode(const message::Message& m) {
  std::vector<uint8_t> out(m.compute_size());
  if (!out.empty()) m.write_to(out.data());
  return out;
}

std::vector<uint8_t> signed_id_frame(std::span<const uint8_t> signed_record) {
  message::Message m;
  m.mut_signed_id().id = base::wire::Bytes(signed_record);
  return encode(m);
}

SignPublicKey to_key(const std::vector<uint8_t>& bytes) {
  SignPublicKey k{};
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}
// ---- the record ----

TEST(HandshakeVerifySignedKey, OpensAndChecksTheRecord) {
  const SignPair signer, other;
  const std::array<uint8_t, 32> box{7};
  const auto good = sign(record("123", box, "sha-256 AB", 1), signer);
  auto opened = client::verify_signed_key(good, signer.pk);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->id, "123");
  EXPECT_EQ(opened->pk, box);
  EXPECT_EQ(opened->dtls_fingerprint, "sha-256 AB");
  EXPECT_EQ(opened->kx_version, 1u);

  auto tampered = good;
  tampered.back() ^= 1;
  const std::vector<uint8_t> not_a_record = {0xff, 0xff};
  const std::array<uint8_t, 31> short_pk{};
  struct Case {
    const char* name;
    std::vector<uint8_t> signed_record;
    std::span<const uint8_t> key;
    std::string error;  // empty: the decoder's own text
  } cases[] = {
      {"another signer", good, other.pk, "Signature mismatch"},
      {"altered message", tampered, signer.pk, "Signature mismatch"},
      {"shorter than a signature", std::vector<uint8_t>(good.begin(), good.begin() + 63), signer.pk,
       "Signature mismatch"},
      {"key of 31 bytes", good, std::span<const uint8_t>(signer.pk).first(31), "Signature mismatch"},
      {"pk of 31 bytes", sign(record("123", short_pk), signer), signer.pk, "Wrong their public length"},
      {"no pk", sign(record("123", {}), signer), signer.pk, "Wrong their public length"},
      {"not a record", sign(not_a_record, signer), signer.pk, ""},
  };
  for (const auto& c : cases) {
    auto r = client::verify_signed_key(c.signed_record, c.key);
    ASSERT_FALSE(r) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(r.error().message.empty()) << c.name;
      EXPECT_NE(r.error().message, "Signature mismatch") << c.name;
    } else {
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

// ---- the decisions, both columns of the failure table ----

TEST(HandshakeSteps, FirstFrameOnEveryTransport) {
  const SignPair device, other;
  const std::array<uint8_t, 32> box{9};
  const std::string fp = "sha-256 AB:CD:EF";
  const auto frame_for = [&](const std::string& id, const SignPair& key, const std::string& f) {
    return signed_id_frame(sign(record(id, box, f, 1), key));
  };
  message::Message hash;
  hash.mut_hash().salt = "s";
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    std::optional<std::string> remote;  // over WebRTC
    std::string tcp;                    // fall-back log, or "proceed"
    std::string webrtc;                 // error, or "proceed"
  } cases[] = {
      {"not a Message", std::vector<uint8_t>(16, 0xff), fp, "Handshake failed: invalid message format",
       "WebRTC handshake received a malformed message"},
      {"a Hash", encode(hash), fp, "Handshake failed: invalid message type",
       "WebRTC handshake received an unexpected message type"},
      {"an empty message", {}, fp, "Handshake failed: invalid message type",
       "WebRTC handshake received an unexpected message type"},
      {"another signer", frame_for("dev", other, fp), fp, "pk mismatch, fall back to non-secure",
       "WebRTC peer identity could not be verified (refusing unbound channel)"},
      {"another id", frame_for("dev2", device, fp), fp, "Handshake failed: sign failure",
       "WebRTC handshake id mismatch (possible MITM)"},
      {"no remote fingerprint", frame_for("dev", device, fp), std::nullopt, "proceed",
       "WebRTC DTLS fingerprint unavailable"},
      {"nothing signed", frame_for("dev", device, ""), fp, "proceed",
       "WebRTC DTLS fingerprint not bound to peer identity (possible MITM)"},
      {"letter case differs", frame_for("dev", device, "sha-256 ab:cd:ef"), fp, "proceed",
       "WebRTC DTLS fingerprint not bound to peer identity (possible MITM)"},
      {"a prefix", frame_for("dev", device, "sha-256 AB:CD"), fp, "proceed",
       "WebRTC DTLS fingerprint not bound to peer identity (possible MITM)"},
      {"bound", frame_for("dev", device, fp), fp, "proceed", "proceed"},
  };
  for (const auto& c : cases) {
    const auto tcp = steps::judge_first_frame(c.frame, device.pk, "dev", false, std::nullopt);
    if (c.tcp == "proceed") {
      ASSERT_TRUE(std::holds_alternative<steps::Proceed>(tcp)) << c.name;
      EXPECT_EQ(std::get<steps::Proceed>(tcp).identity.pk, box) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<steps::FallBack>(tcp)) << c.name;
      const auto& f = std::get<steps::FallBack>(tcp);
      EXPECT_EQ(f.log, c.tcp) << c.name;
      // Only the signature mismatch answers with an empty PublicKey, at info level.
      const bool mismatch = c.tcp.starts_with("pk mismatch");
      EXPECT_EQ(f.empty_public_key, mismatch) << c.name;
      EXPECT_EQ(f.info_level, mismatch) << c.name;
    }
    const auto rtc = steps::judge_first_frame(c.frame, device.pk, "dev", true, c.remote);
    if (c.webrtc == "proceed") {
      EXPECT_TRUE(std::holds_alternative<steps::Proceed>(rtc)) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<wyq_common::Error>(rtc)) << c.name;
      EXPECT_EQ(std::get<wyq_common::Error>(rtc).message, c.webrtc) << c.name;
    }
  }
}

TEST(HandshakeSteps, KeyExchangeVersionAndVouchedKey) {
  struct {
    bool webrtc;
    uint32_t offered, chosen;
  } versions[] = {{false, 0, 0}, {false, 1, 1}, {false, 7, 1}, {true, 0, 0}, {true, 1, 0}};
  for (const auto& v : versions) {
    EXPECT_EQ(steps::choose_kx_version(v.webrtc, v.offered), v.chosen) << v.webrtc << " " << v.offered;
  }

  const SignPair rendezvous, device;
  const auto signed_key = sign(record("dev", device.pk), rendezvous);
  const std::string key = rendezvous.pk_b64();
  EXPECT_EQ(steps::vouched_key(signed_key, "dev", key), std::optional<SignPublicKey>(device.pk));
  struct {
    const char* name;
    std::string peer_id, key;
  } none[] = {
      {"another device", "dev2", key},
      {"id is a prefix", "de", key},
      {"key not Base64", "dev", "not base64!"},
      {"key of 31 bytes", "dev", wyq_common::base64_encode(std::span<const uint8_t>(rendezvous.pk).first(31))},
      {"another rendezvous key", "dev", SignPair().pk_b64()},
  };
  for (const auto& c : none) EXPECT_FALSE(steps::vouched_key(signed_key, c.peer_id, c.key)) << c.name;
  EXPECT_FALSE(steps::vouched_key({}, "dev", key));
}

// ---- against the fake controlled device ----

class HandshakeFixture : public ::testing::Test {
 protected:
  void TearDown() override { client::set_handshake_timeout_ms(client::kHandshakeTimeoutMs); }

  // A fresh TCP stream to the fixture, accepted there and greeted with `hello`.
  Stream connect(Json hello = nullptr) {
    auto framed = test::run(io_, wyq_common::FramedStream::connect(
                                     wyq_common::TcpEndpoint(asio::ip::make_address("127.0.0.1"),
                                                             static_cast<uint16_t>(device_.port())),
                                     std::nullopt, 5000));
    if (!framed) throw std::runtime_error(framed.error().message);
    const Json accepted = device_.accept(hello);
    if (accepted.value("ev", "") != "accepted") throw std::runtime_error(accepted.dump());
    return Stream(std::move(*framed));
  }
  Json hello(const std::string& mode, Json kx = 1) { return {{"mode", mode}, {"kx", kx}}; }

  std::vector<uint8_t> signed_key() const {
    return sign(record(device_.device_id(), wire_test::hex(device_.sign_pk_hex())), rendezvous_);
  }
  client::Result<std::optional<SignPublicKey>> handshake(Stream& s, std::vector<uint8_t> key,
                                                         std::optional<std::string> key_text = std::nullopt) {
    return test::run(io_, client::secure_peer_handshake(std::move(key), device_.device_id(),
                                                        key_text.value_or(rendezvous_.pk_b64()), s));
  }
  // The next message on our side, decoded (with the session key when installed).
  std::optional<message::Message> receive(Stream& s) {
    auto item = test::run(io_, s.next_timeout(5000));
    if (!item || !*item) return std::nullopt;
    auto m = message::Message::parse_from_bytes(**item);
    if (!m) return std::nullopt;
    return std::move(*m);
  }

  asio::io_context io_;
  test::FakeControlled device_;
  SignPair rendezvous_;
};

TEST_F(HandshakeFixture, VerifiedDeviceGetsTheSessionKeyOfItsVersion) {
  struct {
    Json kx;
    int sent;
  } cases[] = {{0, 0}, {1, 1}, {nullptr, 0}, {5, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kx.dump());
    Stream s = connect(hello("signed", c.kx));
    auto r = handshake(s, signed_key());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, std::optional<SignPublicKey>(to_key(wire_test::hex(device_.sign_pk_hex()))));
    const Json pk = device_.next();
    ASSERT_EQ(pk.value("ev", ""), "public_key") << pk.dump();
    EXPECT_EQ(pk["asymmetric_len"], 32);
    EXPECT_EQ(pk["symmetric_len"], 48);
    EXPECT_EQ(pk["kx_version"], c.sent);
    EXPECT_EQ(pk["keyed"], true) << pk.dump();
    EXPECT_TRUE(s.is_secured());

    // Both directions open with the keys the device installed.
    ASSERT_EQ(device_.call({{"cmd", "hash"}, {"salt", "salt-1"}, {"challenge", "ch-1"}})["ev"], "sent");
    auto got = receive(s);
    ASSERT_TRUE(got && got->has_hash());
    EXPECT_EQ(got->hash().challenge, "ch-1");
    message::Message misc;
    misc.mut_misc().set_close_reason("bye");
    ASSERT_TRUE(test::run(io_, s.send(misc)));
    const Json back = device_.next();
    EXPECT_EQ(back.value("type", ""), "misc") << back.dump();
  }
}

TEST_F(HandshakeFixture, UnverifiedDeviceFallsBackUnencrypted) {
  struct {
    const char* mode;
    const char* log;
    bool empty_public_key;
  } cases[] = {
      {"wrong_signer", "pk mismatch, fall back to non-secure", true},
      {"foreign_id", "Handshake failed: sign failure", false},
      {"hash", "Handshake failed: invalid message type", false},
      {"public_key", "Handshake failed: invalid message type", false},
      {"malformed", "Handshake failed: invalid message format", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    wyq_common::log::Capture logs;
    Stream s = connect(hello(c.mode));
    auto r = handshake(s, signed_key());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->has_value()) << "the vouched key is kept";
    EXPECT_FALSE(s.is_secured());
    EXPECT_EQ(logs.count(c.log), 1u);
    const Json got = device_.next();
    if (c.empty_public_key) {
      EXPECT_EQ(got.value("ev", ""), "public_key") << got.dump();
      EXPECT_EQ(got["asymmetric_len"], 0);
      EXPECT_EQ(got["symmetric_len"], 0);
      EXPECT_EQ(got["kx_version"], 0);
    } else {
      EXPECT_EQ(got.value("type", ""), "none") << got.dump();
      EXPECT_EQ(got.value("hex", "?"), "");
    }
    // The session goes on in the clear.
    ASSERT_EQ(device_.call({{"cmd", "hash"}, {"salt", "s"}, {"challenge", "plain"}})["ev"], "sent");
    auto hash = receive(s);
    ASSERT_TRUE(hash && hash->has_hash());
    EXPECT_EQ(hash->hash().challenge, "plain");
  }
}

TEST_F(HandshakeFixture, NoVouchedKeySendsAnEmptyMessageWithoutReading) {
  const SignPair other_rendezvous;
  struct {
    const char* name;
    std::vector<uint8_t> signed_key;
    std::optional<std::string> key_text;
    bool logged;
  } cases[] = {
      {"no signed key", {}, std::nullopt, false},
      {"key not Base64", signed_key(), "#not-base64#", true},
      {"key of 31 bytes", signed_key(), wyq_common::base64_encode(std::span<const uint8_t>(rendezvous_.pk).first(31)),
       true},
      {"signed by another server", sign(record(device_.device_id(), wire_test::hex(device_.sign_pk_hex())), other_rendezvous),
       std::nullopt, true},
      {"another device", sign(record("987654321", wire_test::hex(device_.sign_pk_hex())), rendezvous_), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wyq_common::log::Capture logs;
    Stream s = connect(hello("signed"));
    auto r = handshake(s, c.signed_key, c.key_text);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(logs.count(kBadRendezvousKey), c.logged ? 1u : 0u);
    EXPECT_EQ(logs.count_containing("Handshake failed"), c.logged ? 1u : 0u);
    const Json got = device_.next();
    EXPECT_EQ(got.value("type", ""), "none") << got.dump();
    // The device's hello is still unread.
    auto first = receive(s);
    EXPECT_TRUE(first && first->has_signed_id());
  }
}

TEST_F(HandshakeFixture, SilenceAndCloseAreErrors) {
  client::set_handshake_timeout_ms(200);
  {
    Stream s = connect(hello("silence"));
    auto r = handshake(s, signed_key());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, wyq_common::kDeadlineElapsed);
  }
  {
    Stream s = connect();
    ASSERT_EQ(device_.call({{"cmd", "close"}})["ev"], "closed");
    auto r = handshake(s, signed_key());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Reset by the peer");
  }
  {
    Stream s = connect();
    ASSERT_EQ(device_.call({{"cmd", "close"}})["ev"], "closed");
    auto r = test::run(io_, client::address_peer_handshake(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Reset by the peer");
  }
}

TEST_F(HandshakeFixture, AddressPeerIsEncryptedWithItsUnvouchedKey) {
  struct {
    Json hello;
    bool keyed;
    int kx;
  } cases[] = {
      {{{"mode", "signed"}, {"kx", 1}}, true, 1},
      {{{"mode", "wrong_signer"}, {"kx", 0}}, true, 0},  // nothing vouches for an address
      {{{"mode", "hash"}}, false, 0},
      {{{"mode", "malformed"}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hello.dump());
    Stream s = connect(c.hello);
    auto r = test::run(io_, client::address_peer_handshake(s));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(s.is_secured(), c.keyed);
    const Json got = device_.next();
    if (c.keyed) {
      EXPECT_EQ(got.value("ev", ""), "public_key") << got.dump();
      EXPECT_EQ(got["kx_version"], c.kx);
      EXPECT_EQ(got["keyed"], true);
    } else {
      EXPECT_EQ(got.value("type", ""), "none") << got.dump();
    }
    ASSERT_EQ(device_.call({{"cmd", "hash"}, {"salt", "s"}, {"challenge", "c"}})["ev"], "sent");
    auto hash = receive(s);
    EXPECT_TRUE(hash && hash->has_hash());
  }
}

TEST_F(HandshakeFixture, DelayProbeComesBackUnchanged) {
  Stream s = connect(hello("signed"));
  ASSERT_TRUE(handshake(s, signed_key()));
  ASSERT_EQ(device_.next().value("ev", ""), "public_key");

  const Json sent = device_.call({{"cmd", "test_delay"},
                                  {"fields", {{"time", "1234567890123"}, {"last_delay", 42}, {"target_bitrate", 900}}},
                                  {"unknown", true}});
  ASSERT_EQ(sent.value("ev", ""), "sent") << sent.dump();
  auto probe = receive(s);
  ASSERT_TRUE(probe && probe->has_test_delay());
  test::run(io_, client::send_and_log(s, probe->test_delay()));
  const Json echoed = device_.next();
  EXPECT_EQ(echoed.value("type", ""), "test_delay") << echoed.dump();
  EXPECT_EQ(echoed.value("hex", ""), sent["hex"].get<std::string>()) << "byte-identical, the unknown field included";

  // Our own probe coming back is not answered: the marker after it arrives first.
  ASSERT_EQ(device_.call({{"cmd", "test_delay"}, {"fields", {{"time", "5"}, {"from_client", true}}}})["ev"], "sent");
  auto own = receive(s);
  ASSERT_TRUE(own && own->has_test_delay());
  test::run(io_, client::send_and_log(s, own->test_delay()));
  message::Message marker;
  marker.mut_misc().set_close_reason("marker");
  ASSERT_TRUE(test::run(io_, s.send(marker)));
  const Json next = device_.next();
  EXPECT_EQ(next.value("type", ""), "misc") << next.dump();
}

// ---- against the built server ----

class HandshakeServer : public ::testing::Test {
 protected:
  static constexpr const char* kDeviceId = "123456789";

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the server gets a private /tmp in a mount namespace";
    port_ = test::HeldTcpPort();
    device_pk_ = wire_test::hex(box_.seed_device(kDeviceId));
    box_.set_options({{"custom-rendezvous-server", rv_.host()},
                      {"key", rv_.key()},
                      {"direct-server", "Y"},
                      {"direct-access-port", std::to_string(port_.port())}});
    box_.start();
    ASSERT_TRUE(box_.wait_log("Direct server listening on")) << box_.log_text();
  }

  Stream connect() {
    auto framed = test::run(io_, wyq_common::FramedStream::connect(
                                     wyq_common::TcpEndpoint(asio::ip::make_address("127.0.0.1"),
                                                             static_cast<uint16_t>(port_.port())),
                                     std::nullopt, 5000));
    if (!framed) throw std::runtime_error(framed.error().message);
    return Stream(std::move(*framed));
  }
  std::optional<message::Message> receive(Stream& s) {
    auto item = test::run(io_, s.next_timeout(10000));
    if (!item || !*item) return std::nullopt;
    auto m = message::Message::parse_from_bytes(**item);
    if (!m) return std::nullopt;
    return std::move(*m);
  }

  asio::io_context io_;
  test::RendezvousTestServer rv_;
  test::ServerBox box_;
  test::HeldTcpPort port_;
  std::vector<uint8_t> device_pk_;
  SignPair rendezvous_;
};

TEST_F(HandshakeServer, CasesAgainstTheDirectAccessServer) {
  const SignPair stranger;
  struct Case {
    const char* name;
    std::vector<uint8_t> signed_key;
    bool secured;
    bool logged;
  } cases[] = {
      {"vouched", sign(record(kDeviceId, device_pk_), rendezvous_), true, false},
      {"wrong signer", sign(record(kDeviceId, device_pk_), stranger), false, true},
      {"foreign id", sign(record("987654321", device_pk_), rendezvous_), false, true},
      {"no signed key", {}, false, false},
  };
  size_t unencrypted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wyq_common::log::Capture logs;
    Stream s = connect();
    auto r = test::run(io_, client::secure_peer_handshake(c.signed_key, kDeviceId, rendezvous_.pk_b64(), s));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->has_value(), c.secured);
    EXPECT_EQ(s.is_secured(), c.secured);
    EXPECT_EQ(logs.count(kBadRendezvousKey), c.logged ? 1u : 0u);
    if (c.secured) {
      // The server offers version 1; its Hash opens only with the derived keys.
      auto hash = receive(s);
      ASSERT_TRUE(hash && hash->has_hash()) << box_.log_text();
    } else {
      // The server's SignedId is left unread; the server goes on in the clear.
      auto first = receive(s);
      ASSERT_TRUE(first && first->has_signed_id());
      auto hash = receive(s);
      ASSERT_TRUE(hash && hash->has_hash()) << box_.log_text();
      ++unencrypted;
      EXPECT_EQ(box_.wait_log_count("is not encrypted", unencrypted), unencrypted) << box_.log_text();
    }
  }
}

TEST_F(HandshakeServer, AddressPeerIsEncrypted) {
  Stream s = connect();
  auto r = test::run(io_, client::address_peer_handshake(s));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(s.is_secured());
  auto hash = receive(s);
  ASSERT_TRUE(hash && hash->has_hash()) << box_.log_text();
  EXPECT_EQ(box_.log_text().find("is not encrypted"), std::string::npos);
}

}  // namespace
