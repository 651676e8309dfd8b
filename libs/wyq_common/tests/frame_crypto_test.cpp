#include <gmock/gmock.h>
#include <sodium.h>
#include <zstd.h>

#include "wyq_common/compress/compress.h"
#include "wyq_common/tcp/frame_crypto.h"
#include "hex_util.h"

namespace {

using namespace wyq_common;
using wyq_common::tcp::Encrypt;
using wyq_common::tcp::SessionKey;

SessionKey key_of(uint8_t fill) {
  SessionKey k;
  k.fill(fill);
  return k;
}

// Sealed directly with libsodium, as the sending peer does.
std::vector<uint8_t> seal(const std::string& plain, uint64_t counter, const SessionKey& key) {
  std::array<uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
  std::vector<uint8_t> out(plain.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(out.data(), reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), nonce.data(),
                        key.data());
  return out;
}

using wire_test::bytes;

class FrameDecrypt : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(FrameDecrypt, OpensSuccessiveFramesWithTheSessionKey) {
  Encrypt e(key_of(7));
  for (uint64_t n = 1; n <= 3; ++n) {
    std::string plain = n == 2 ? "" : "frame " + std::to_string(n);
    auto frame = seal(plain, n, key_of(7));
    ASSERT_TRUE(e.decrypt(frame)) << n;
    EXPECT_EQ(frame, bytes(plain));
    EXPECT_EQ(e.recv_counter, n);
  }
  EXPECT_EQ(e.send_counter, 0u);
}

TEST_F(FrameDecrypt, ReceiveKeyTakesPrecedence) {
  Encrypt e(key_of(1), key_of(2));
  auto wrong = seal("hello", 1, key_of(1));
  EXPECT_FALSE(e.decrypt(wrong));
  auto right = seal("hello", 2, key_of(2));
  ASSERT_TRUE(e.decrypt(right));
  EXPECT_EQ(right, bytes("hello"));
}

TEST_F(FrameDecrypt, EmptyFramePassesWithoutTakingACounterValue) {
  Encrypt e(key_of(7));
  std::vector<uint8_t> heartbeat;
  ASSERT_TRUE(e.decrypt(heartbeat));
  EXPECT_TRUE(heartbeat.empty());
  EXPECT_EQ(e.recv_counter, 0u);
  auto frame = seal("first", 1, key_of(7));
  ASSERT_TRUE(e.decrypt(frame));
  EXPECT_EQ(frame, bytes("first"));
}

TEST_F(FrameDecrypt, FramesThatDoNotOpenFailUnchangedAndTakeACounterValue) {
  auto good = seal("payload", 1, key_of(7));
  auto flipped_tag = good;
  flipped_tag[0] ^= 1;
  auto flipped_body = good;
  flipped_body.back() ^= 0x80;
  std::vector<std::vector<uint8_t>> cases = {
      {0x41},                                       // one byte: no sealed frame
      std::vector<uint8_t>(10, 0),                  // shorter than the tag
      std::vector<uint8_t>(15, 0),
      flipped_tag,
      flipped_body,
      seal("payload", 1, key_of(8)),                // other key
      std::vector<uint8_t>(good.begin(), good.end() - 1),  // truncated
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Encrypt e(key_of(7));
    auto frame = cases[i];
    auto r = e.decrypt(frame);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().message, "decryption error");
    EXPECT_EQ(frame, cases[i]) << i;
    EXPECT_EQ(e.recv_counter, 1u) << i;
  }
}

TEST_F(FrameDecrypt, CounterRules) {
  // Sealed with 5 while the receiver stands at 3: fails and moves to 4.
  Encrypt e(key_of(7));
  e.recv_counter = 3;
  auto ahead = seal("x", 5, key_of(7));
  EXPECT_FALSE(e.decrypt(ahead));
  EXPECT_EQ(e.recv_counter, 4u);
  auto next = seal("y", 5, key_of(7));
  ASSERT_TRUE(e.decrypt(next));
  EXPECT_EQ(next, bytes("y"));

  // A replayed frame does not open again.
  auto replay = seal("y", 5, key_of(7));
  EXPECT_FALSE(e.decrypt(replay));

  // The counter wraps at 2^64, like the sender's.
  Encrypt w(key_of(7));
  w.recv_counter = UINT64_MAX;
  auto wrapped = seal("z", 0, key_of(7));
  ASSERT_TRUE(w.decrypt(wrapped));
  EXPECT_EQ(w.recv_counter, 0u);
}

TEST_F(FrameDecrypt, MovingWipesTheSource) {
  Encrypt a(key_of(7), key_of(9));
  Encrypt b(std::move(a));
  EXPECT_EQ(a.send_key, SessionKey{});  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(a.recv_key.has_value());
  EXPECT_EQ(b.recv_key, key_of(9));
}

// ---- decompression ----

std::vector<uint8_t> zstd_frame(const std::string& s, int level = 3) {
  std::vector<uint8_t> out(ZSTD_compressBound(s.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), s.data(), s.size(), level);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// `size` zero bytes in one streamed frame without the content size, built piecewise.
std::vector<uint8_t> zeros_frame(size_t size) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  std::vector<uint8_t> piece(1 << 20, 0);
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(ZSTD_CStreamOutSize());
  size_t left = size;
  for (;;) {
    size_t n = std::min(left, piece.size());
    left -= n;
    ZSTD_inBuffer in{piece.data(), n, 0};
    ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    size_t rem;
    do {
      ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
      rem = ZSTD_compressStream2(c, &ob, &in, mode);
      EXPECT_FALSE(ZSTD_isError(rem));
      out.insert(out.end(), buf.begin(), buf.begin() + ob.pos);
    } while (mode == ZSTD_e_end ? rem != 0 : in.pos < in.size);
    if (left == 0) break;
  }
  ZSTD_freeCCtx(c);
  return out;
}

TEST(Decompress, RoundTripsAgainstZstd) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 1000);
  for (const std::string& s : {std::string(), std::string("a"), big}) {
    auto r = compress::decompress(zstd_frame(s));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, bytes(s));
  }
}

TEST(Decompress, ConcatenatedFramesJoin) {
  auto data = zstd_frame("hello ");
  auto second = zstd_frame("world", 19);
  data.insert(data.end(), second.begin(), second.end());
  auto r = compress::decompress(data);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, bytes("hello world"));
}

TEST(Decompress, BadInputIsAnErrorNotAnEmptyPayload) {
  auto good = zstd_frame(std::string(1000, 'q'));
  auto corrupt = good;
  corrupt[corrupt.size() / 2] ^= 0xFF;
  auto trailing = zstd_frame("x");
  trailing.push_back(0x00);
  std::vector<std::vector<uint8_t>> cases = {
      {},
      std::vector<uint8_t>(good.begin(), good.end() - 1),
      std::vector<uint8_t>(good.begin(), good.begin() + 4),
      bytes("not zstd at all"),
      corrupt,
      trailing,
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = compress::decompress(cases[i]);
    EXPECT_FALSE(r) << i << ": " << (r ? std::to_string(r->size()) : "");
  }
}

TEST(Decompress, CapIsInclusive) {
  auto at_cap = compress::decompress(zeros_frame(compress::kMaxDecompressedSize));
  ASSERT_TRUE(at_cap) << at_cap.error().message;
  EXPECT_EQ(at_cap->size(), compress::kMaxDecompressedSize);
  at_cap = {};
  auto over = compress::decompress(zeros_frame(compress::kMaxDecompressedSize + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "decompressed data exceeds size limit");
}

}  // namespace
