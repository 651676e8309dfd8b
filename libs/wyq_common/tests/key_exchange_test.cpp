#include "wyq_common/tcp/key_exchange.h"

#include <sodium.h>

#include <string>

#include <gmock/gmock.h>

#include "hex_util.h"

namespace {

using namespace wyq_common;
using wyq_common::tcp::Encrypt;
using wyq_common::tcp::KeyExchangeTranscript;
using wyq_common::tcp::SessionKey;

using wire_test::bytes;

std::vector<uint8_t> marked(std::vector<uint8_t> body) {
  auto out = bytes("tnkx-params");
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

class KeyExchange : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(KeyExchange, TakesOnlyA32BytePublicKey) {
  std::vector<uint8_t> key(32, 0xab);
  auto taken = take_their_public_key(key);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(std::equal(taken->begin(), taken->end(), key.begin()));
  for (size_t len : {0u, 1u, 31u, 33u, 64u}) {
    auto r = take_their_public_key(std::vector<uint8_t>(len, 1));
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().message, "Wrong their public length in key exchange");
  }
  EXPECT_FALSE(key_exchange_error_wrong_public_length(std::nullopt));
}

TEST_F(KeyExchange, ParsesSignedParameters) {
  // field 1 (key) = 3 bytes, field 2 (version) = 1, then an unknown varint field 5 that is ignored.
  auto parsed = parse_key_exchange_params(marked({0x0a, 3, 'a', 'b', 'c', 0x10, 1, 0x28, 0x7f}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key, bytes("abc"));
  EXPECT_EQ(parsed->version, 1u);

  auto empty = parse_key_exchange_params(marked({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, KeyExchangeParams{});

  // A version encoded in 10 bytes (as a negative int would be) keeps its low 32 bits.
  auto wide = parse_key_exchange_params(marked({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->version, 0xffffffffu);
}

TEST_F(KeyExchange, RejectsAbsentOrMalformedParameters) {
  auto wrong_marker = marked({});
  wrong_marker[4] = '_';
  const std::vector<std::optional<std::vector<uint8_t>>> cases = {
      std::nullopt,
      bytes("tnkx-param"),
      wrong_marker,
      marked({0x0a, 5, 'a'}),                                                            // key longer than the rest
      marked({0x10}),                                                                    // truncated varint
      marked({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),  // 11-byte varint
      marked({0x00, 1}),                                                                 // field number 0
      marked({0x08, 1}),                                                                 // key sent as a varint
      marked({0x12, 1, 1}),  // version sent length-delimited
      marked({0x0b}),        // group start
      marked({0x2d, 1, 2}),  // unknown fixed32 cut short
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_FALSE(parse_key_exchange_params(cases[i])) << i;
}

TEST_F(KeyExchange, PeerOpensTheSealedSessionKey) {
  std::array<uint8_t, crypto_box_PUBLICKEYBYTES> peer_public{};
  std::array<uint8_t, crypto_box_SECRETKEYBYTES> peer_secret{};
  crypto_box_keypair(peer_public.data(), peer_secret.data());

  auto made_a = create_symmetric_key_msg(peer_public);
  auto made_b = create_symmetric_key_msg(peer_public);
  ASSERT_TRUE(made_a && made_b);
  SymmetricKeyMsg& a = *made_a;
  SymmetricKeyMsg& b = *made_b;
  EXPECT_NE(a.own_public_key, b.own_public_key);
  EXPECT_NE(a.sealed_key, b.sealed_key);
  EXPECT_NE(a.session_key, b.session_key);

  const std::array<uint8_t, crypto_box_NONCEBYTES> zero_nonce{};
  SessionKey opened{};
  ASSERT_EQ(crypto_box_open_easy(opened.data(), a.sealed_key.data(), a.sealed_key.size(), zero_nonce.data(),
                                 a.own_public_key.data(), peer_secret.data()),
            0);
  EXPECT_EQ(opened, a.session_key);

  auto tampered = a.sealed_key;
  tampered[20] ^= 1;
  EXPECT_NE(crypto_box_open_easy(opened.data(), tampered.data(), tampered.size(), zero_nonce.data(),
                                 a.own_public_key.data(), peer_secret.data()),
            0);

  SymmetricKeyMsg moved = std::move(a);
  EXPECT_EQ(a.session_key, SessionKey{});  // NOLINT(bugprone-use-after-move): the source is wiped
  EXPECT_NE(moved.session_key, SessionKey{});
}

TEST_F(KeyExchange, RefusesToSealToALowOrderKey) {
  auto r = create_symmetric_key_msg(BoxPublicKey{});  // the all-zero point
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid their public key in key exchange");
}

KeyExchangeTranscript transcript() {
  return {.ephemeral_public_key = std::vector<uint8_t>(32, 0x11),
          .responder_public_key = std::vector<uint8_t>(32, 0x22),
          .offered_version = 1,
          .chosen_version = 1};
}

TEST_F(KeyExchange, SplitKeyHashesTheTranscriptInOrder) {
  SessionKey session{};
  session.fill(0x5a);
  auto t = transcript();
  for (uint8_t step : {1, 2}) {
    std::vector<uint8_t> input = bytes("ptkxsplt");
    input.push_back(step);
    input.insert(input.end(), {1, 0, 0, 0, 1, 0, 0, 0});
    input.insert(input.end(), t.ephemeral_public_key.begin(), t.ephemeral_public_key.end());
    input.insert(input.end(), t.responder_public_key.begin(), t.responder_public_key.end());
    SessionKey expected{};
    crypto_generichash(expected.data(), expected.size(), input.data(), input.size(), session.data(), session.size());
    auto k = tcp::derive_split_key(session, step, t);
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, expected);
  }
}

TEST_F(KeyExchange, SplitKeysPairTheDirections) {
  SessionKey s1{};
  s1.fill(9);
  SessionKey s2 = s1;
  auto initiator = tcp::derive_split_keys(s1, true, transcript());
  auto responder = tcp::derive_split_keys(s2, false, transcript());
  ASSERT_TRUE(initiator && responder);
  EXPECT_EQ(s1, SessionKey{});
  EXPECT_EQ(s2, SessionKey{});
  EXPECT_EQ(initiator->send_key, responder->recv_key);
  EXPECT_EQ(initiator->recv_key, responder->send_key);
  EXPECT_NE(initiator->send_key, responder->send_key);

  auto frame = initiator->encrypt(bytes("to responder"));
  ASSERT_TRUE(responder->decrypt(frame));
  EXPECT_EQ(frame, bytes("to responder"));
  frame = responder->encrypt(bytes("to initiator"));
  ASSERT_TRUE(initiator->decrypt(frame));
  EXPECT_EQ(frame, bytes("to initiator"));

  // The responder's own frames do not open under its own receive key.
  frame = responder->encrypt(bytes("x"));
  EXPECT_FALSE(responder->decrypt(frame));
}

TEST_F(KeyExchange, SplitKeysRefuseAShortTranscriptKey) {
  SessionKey session{};
  session.fill(3);
  auto t = transcript();
  t.responder_public_key.resize(31);
  auto r = tcp::derive_split_keys(session, true, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "key exchange transcript has a public key of the wrong length");
  EXPECT_EQ(session, SessionKey{});
}

TEST_F(KeyExchange, SealedFramesOpenInOrderOnly) {
  SessionKey key{};
  key.fill(4);
  Encrypt sender(key);
  Encrypt receiver(key);
  auto empty = sender.encrypt({});
  EXPECT_EQ(empty.size(), 16u);
  auto second = sender.encrypt(bytes("hello"));
  EXPECT_EQ(second.size(), 21u);
  EXPECT_EQ(sender.send_counter, 2u);

  ASSERT_TRUE(receiver.decrypt(empty));
  EXPECT_TRUE(empty.empty());
  auto tampered = second;
  tampered.back() ^= 1;
  EXPECT_FALSE(receiver.decrypt(tampered));  // takes counter 2
  auto third = sender.encrypt(bytes("again"));
  ASSERT_TRUE(receiver.decrypt(third));
  EXPECT_EQ(third, bytes("again"));
  EXPECT_FALSE(receiver.decrypt(second));  // a replay under the next counter fails
}

}  // namespace
