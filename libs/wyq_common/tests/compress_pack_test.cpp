#include <gmock/gmock.h>
#include <zstd.h>

#include <random>
#include <thread>

#include "wyq_common/compress/compress.h"

namespace {

using wyq_common::compress::compress;
using wyq_common::compress::decompress;

std::vector<uint8_t> sample(size_t n, bool random) {
  std::mt19937 gen(3);
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = random ? uint8_t(gen()) : uint8_t("abcabd"[i % 6]);
  return out;
}

TEST(CompressPack, RoundTripsAndMatchesOneShotLevel3) {
  for (auto data : {sample(0, false), sample(1, false), sample(4096, false), sample(70000, true)}) {
    auto packed = compress(data);
    ASSERT_FALSE(packed.empty()) << data.size();  // even empty input yields a frame
    EXPECT_EQ(ZSTD_getFrameContentSize(packed.data(), packed.size()), data.size());
    std::vector<uint8_t> reference(ZSTD_compressBound(data.size()));
    reference.resize(ZSTD_compress(reference.data(), reference.size(), data.data(), data.size(), 3));
    EXPECT_EQ(packed, reference);
    auto back = decompress(packed);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
  }
}

TEST(CompressPack, EachThreadHasItsOwnContext) {
  auto data = sample(10000, false);
  std::vector<std::vector<uint8_t>> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) results[i] = compress(data);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
}

}  // namespace
