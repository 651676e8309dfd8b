#include "wyq_common/bytes_codec.h"

#include <gtest/gtest.h>

#include <numeric>

namespace wyq_common::bytes_codec {
namespace {

Bytes filled(size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t{0});
  return b;
}

struct HeaderCase {
  size_t length;
  Bytes header;
};

TEST(BytesCodecTest, HeaderFormsAtEveryBoundary) {
  const std::vector<HeaderCase> cases = {
      {0, {0x00}},
      {1, {0x04}},
      {63, {0xFC}},
      {64, {0x01, 0x01}},
      {16383, {0xFD, 0xFF}},
      {16384, {0x02, 0x00, 0x01}},
      {4194303, {0xFE, 0xFF, 0xFF}},
      {4194304, {0x03, 0x00, 0x00, 0x01}},
      {1073741823, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto h = encode_header(c.length);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(Bytes(h->bytes.begin(), h->bytes.begin() + static_cast<std::ptrdiff_t>(h->size)),
              c.header);
  }
  auto over = encode_header(1073741824);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), (IoError{IoErrorKind::InvalidInput, "Overflow"}));
}

TEST(BytesCodecTest, EncodeWritesHeaderThenPayloadAfterExistingBytes) {
  BytesCodec codec;
  Bytes dst = {0xAA};
  ASSERT_TRUE(codec.encode(filled(64), dst).has_value());
  ASSERT_EQ(dst.size(), 1u + 2u + 64u);
  EXPECT_EQ(dst[0], 0xAA);
  EXPECT_EQ(dst[1], 0x01);
  EXPECT_EQ(dst[2], 0x01);
  EXPECT_EQ(Bytes(dst.begin() + 3, dst.end()), filled(64));
}

TEST(BytesCodecTest, RoundTripsFramesOfEveryHeaderSize) {
  BytesCodec writer;
  BytesCodec reader;
  for (size_t n : {size_t{0}, size_t{5}, size_t{63}, size_t{64}, size_t{16384}, size_t{4194304}}) {
    SCOPED_TRACE(n);
    Bytes wire;
    ASSERT_TRUE(writer.encode(filled(n), wire).has_value());
    auto frame = reader.decode(wire);
    ASSERT_TRUE(frame.has_value());
    ASSERT_TRUE(frame->has_value());
    EXPECT_EQ(**frame, filled(n));
    EXPECT_TRUE(wire.empty());
  }
}

TEST(BytesCodecTest, SingleZeroByteIsOneEmptyFrame) {
  BytesCodec codec;
  Bytes src = {0x00};
  auto frame = codec.decode(src);
  ASSERT_TRUE(frame.has_value() && frame->has_value());
  EXPECT_TRUE((*frame)->empty());
  EXPECT_TRUE(src.empty());
  EXPECT_EQ(codec.state(), BytesCodec::DecodeState(BytesCodec::Head{}));
}

TEST(BytesCodecTest, ShortHeaderConsumesNothingUntilComplete) {
  BytesCodec codec;
  Bytes src = {0x03, 0x00, 0x00};
  auto r = codec.decode(src);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(src.size(), 3u);
  // 4-byte header announcing 2 bytes: (2 << 2) | 3 = 0x0B.
  src = {0x0B, 0x00, 0x00};
  EXPECT_FALSE(codec.decode(src)->has_value());
  src.push_back(0x00);
  EXPECT_FALSE(codec.decode(src)->has_value());
  EXPECT_TRUE(src.empty());
  EXPECT_EQ(codec.state(), BytesCodec::DecodeState(BytesCodec::Payload{2}));
  src = {0x41, 0x42};
  auto frame = codec.decode(src);
  ASSERT_TRUE(frame.has_value() && frame->has_value());
  EXPECT_EQ(**frame, (Bytes{0x41, 0x42}));
}

TEST(BytesCodecTest, TwoFramesInOneBufferComeOutInOrder) {
  BytesCodec codec;
  Bytes src;
  ASSERT_TRUE(codec.encode({1, 2, 3}, src).has_value());
  ASSERT_TRUE(codec.encode({4}, src).has_value());
  EXPECT_EQ(**codec.decode(src), (Bytes{1, 2, 3}));
  EXPECT_EQ(**codec.decode(src), (Bytes{4}));
  EXPECT_FALSE(codec.decode(src)->has_value());
}

TEST(BytesCodecTest, ByteByByteFeedingYieldsFramesOnlyWhenComplete) {
  BytesCodec codec;
  Bytes wire;
  const std::vector<size_t> sizes = {0, 70, 1, 16400};
  for (size_t n : sizes) ASSERT_TRUE(codec.encode(filled(n), wire).has_value());
  Bytes src;
  std::vector<Bytes> frames;
  for (uint8_t b : wire) {
    src.push_back(b);
    auto r = codec.decode(src);
    ASSERT_TRUE(r.has_value());
    if (r->has_value()) frames.push_back(std::move(**r));
  }
  ASSERT_EQ(frames.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(frames[i], filled(sizes[i]));
}

TEST(BytesCodecTest, HeaderIsConsumedOnFirstCallThatSeesItWhole) {
  BytesCodec codec;
  Bytes src = {0x01, 0x01, 0x00};  // 64-byte frame, one payload byte so far
  EXPECT_FALSE(codec.decode(src)->has_value());
  EXPECT_EQ(src, Bytes{0x00});
  EXPECT_EQ(codec.state(), BytesCodec::DecodeState(BytesCodec::Payload{64}));
}

TEST(BytesCodecTest, NonMinimalHeaderIsAccepted) {
  BytesCodec codec;
  Bytes src = {0x15, 0x00, 1, 2, 3, 4, 5};
  EXPECT_EQ(**codec.decode(src), (Bytes{1, 2, 3, 4, 5}));
}

TEST(BytesCodecTest, MaxPacketLengthBoundary) {
  BytesCodec codec;
  EXPECT_EQ(codec.max_packet_length(), std::numeric_limits<size_t>::max());
  codec.set_max_packet_length(5);
  Bytes ok = {0x14, 1, 2, 3, 4, 5};
  EXPECT_EQ(**codec.decode(ok), (Bytes{1, 2, 3, 4, 5}));
  Bytes big = {0x18, 1, 2, 3, 4, 5, 6};
  const Bytes before = big;
  auto r = codec.decode(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::InvalidData, "Too big packet"}));
  EXPECT_EQ(big, before);
  EXPECT_EQ(codec.state(), BytesCodec::DecodeState(BytesCodec::Head{}));
}

TEST(BytesCodecTest, LargestAnnouncedFrameReservesBoundedRoom) {
  BytesCodec codec;
  Bytes src = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(codec.decode(src)->has_value());
  EXPECT_EQ(codec.state(), BytesCodec::DecodeState(BytesCodec::Payload{kMaxFrameLength}));
  EXPECT_LE(src.capacity(), 2 * kMaxReserve);
}

TEST(BytesCodecTest, RawModePassesBareBytes) {
  BytesCodec codec;
  codec.set_raw();
  Bytes dst;
  ASSERT_TRUE(codec.encode({}, dst).has_value());
  EXPECT_TRUE(dst.empty());
  ASSERT_TRUE(codec.encode(filled(10), dst).has_value());
  EXPECT_EQ(dst, filled(10));
  auto frame = codec.decode(dst);
  ASSERT_TRUE(frame.has_value() && frame->has_value());
  EXPECT_EQ(**frame, filled(10));
  EXPECT_FALSE(codec.decode(dst)->has_value());
}

}  // namespace
}  // namespace wyq_common::bytes_codec
