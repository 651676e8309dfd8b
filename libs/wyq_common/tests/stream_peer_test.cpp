// A keyed, compressed framed stream against a responder in another process that is
// written from the wire format alone (Python with PyNaCl).

#include <sodium.h>

#include <cstdio>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "asio_test_support.h"
#include "wyq_common/compress/compress.h"
#include "wyq_common/tcp/key_exchange.h"
#include "wyq_common/stream/stream.h"

namespace {

using wyq_common::Bytes;

Bytes from_hex(const std::string& hex) {
  Bytes out(hex.size() / 2);
  size_t len = 0;
  EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, nullptr), 0);
  out.resize(len);
  return out;
}

// The version-1 key of one direction, computed here with libsodium directly.
wyq_common::tcp::SessionKey expected_split_key(const wyq_common::tcp::SessionKey& session, uint8_t step,
                                               const Bytes& eph, const Bytes& responder) {
  Bytes data = {'p', 't', 'k', 'x', 's', 'p', 'l', 't', step, 1, 0, 0, 0, 1, 0, 0, 0};
  data.insert(data.end(), eph.begin(), eph.end());
  data.insert(data.end(), responder.begin(), responder.end());
  wyq_common::tcp::SessionKey out{};
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), session.data(), session.size());
  return out;
}

struct Outcome {
  std::string first_reply_error;
  std::string peer_log;
};

Outcome exchange(int version, bool flip_initiator) {
  const std::string cmd = std::string(PT_PYTHON3) + " " + PT_FIXTURES + "/stream_peer.py " + std::to_string(version);
  FILE* peer = ::popen(cmd.c_str(), "r");
  EXPECT_NE(peer, nullptr);
  char line[65536];
  EXPECT_NE(std::fgets(line, sizeof line, peer), nullptr);
  int port = 0;
  EXPECT_EQ(std::sscanf(line, "port %d", &port), 1);

  Outcome outcome;
  wyq_common::tcp::SessionKey session_copy{};
  Bytes eph, responder;
  const Bytes payload = [] {
    Bytes b(20000);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i % 97);
    return b;
  }();
  {
    asio::io_context io;
    auto connected =
        test::run(io, wyq_common::tcp::FramedStream::connect("127.0.0.1:" + std::to_string(port), std::nullopt, 3000));
    EXPECT_TRUE(connected) << connected.error().message;
    wyq_common::Stream stream(std::move(*connected));

    auto their = test::run(io, stream.next());
    EXPECT_TRUE(their && *their);
    responder = **their;
    wyq_common::BoxPublicKey pk{};
    std::copy_n(responder.begin(), 32, pk.begin());
    auto msg = wyq_common::create_symmetric_key_msg(pk);
    EXPECT_TRUE(msg);
    eph.assign(msg->own_public_key.begin(), msg->own_public_key.end());
    Bytes hello = eph;
    hello.insert(hello.end(), msg->sealed_key.begin(), msg->sealed_key.end());
    EXPECT_TRUE(test::run(io, stream.send_bytes(hello)));

    session_copy = msg->session_key;
    wyq_common::tcp::KeyExchangeTranscript transcript{eph, responder, uint32_t(version), version};
    EXPECT_TRUE(wyq_common::check_key_exchange_version(stream, msg->session_key, transcript, !flip_initiator));
    EXPECT_TRUE(std::all_of(msg->session_key.begin(), msg->session_key.end(), [](uint8_t b) { return b == 0; }));

    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(test::run(io, stream.send_raw(wyq_common::compress::compress(payload))));
      auto reply = test::run(io, stream.next());
      EXPECT_TRUE(reply.has_value());
      if (!*reply) {
        if (round == 0) outcome.first_reply_error = reply->error().message;
        continue;
      }
      auto plain = wyq_common::compress::decompress(**reply);
      EXPECT_TRUE(plain);
      if (plain) {
        EXPECT_EQ(*plain, payload);
      }
    }
  }
  std::ostringstream log;
  while (std::fgets(line, sizeof line, peer)) log << line;
  EXPECT_EQ(::pclose(peer), 0);
  outcome.peer_log = log.str();

  // Check the first sealed frame with libsodium and the key as the peer must hold it.
  std::istringstream lines(outcome.peer_log);
  std::string word, hex;
  int counter = 0;
  lines >> word >> counter >> hex;
  EXPECT_EQ(word, "frame");
  EXPECT_EQ(counter, 1);
  const Bytes sealed = from_hex(hex);
  const auto key = version == 0 ? session_copy : expected_split_key(session_copy, 1, eph, responder);
  std::array<uint8_t, 24> nonce{};
  nonce[0] = 1;
  Bytes plain(sealed.size() - crypto_secretbox_MACBYTES);
  const bool opens =
      crypto_secretbox_open_easy(plain.data(), sealed.data(), sealed.size(), nonce.data(), key.data()) == 0;
  EXPECT_EQ(opens, !flip_initiator);
  if (opens) {
    EXPECT_EQ(plain, wyq_common::compress::compress(payload));
  }
  return outcome;
}

TEST(StreamPeer, SealedCompressedFramesOpenOnTheOtherSide) {
  for (int version : {0, 1}) {
    SCOPED_TRACE(version);
    auto outcome = exchange(version, false);
    EXPECT_EQ(outcome.first_reply_error, "");
    // zstd frames start with their magic number.
    EXPECT_NE(outcome.peer_log.find("opened 28b52ffd"), std::string::npos) << outcome.peer_log;
    EXPECT_EQ(outcome.peer_log.find("open failed"), std::string::npos) << outcome.peer_log;
    EXPECT_NE(outcome.peer_log.find("frame 2 "), std::string::npos);
  }
}

TEST(StreamPeer, AFlippedInitiatorFlagFailsBothWays) {
  auto outcome = exchange(1, true);
  EXPECT_EQ(outcome.first_reply_error, "decryption error");
  EXPECT_NE(outcome.peer_log.find("open failed"), std::string::npos) << outcome.peer_log;
}

}  // namespace
