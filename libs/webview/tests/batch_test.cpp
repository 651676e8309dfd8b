#include "batch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace webview::batch {
namespace {

void append(std::vector<uint8_t>& out, uint64_t channel, uint32_t doc, Kind kind, const std::string& payload) {
  const auto h = header(channel, doc, kind, payload.size());
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize(out.size() + padding(out.size()));
}

TEST(Batch, RecordsComeBackInOrderWithAlignedPayloads) {
  std::vector<uint8_t> block;
  append(block, 7, 0, Kind::Json, "\"a\"");
  append(block, 7, 0, Kind::Bytes, "");
  append(block, 1ull << 40, 1, Kind::Bytes, std::string(33, 'x'));
  auto records = parse(block, 2);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].kind, Kind::Json);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + (*records)[0].offset), (*records)[0].length),
            "\"a\"");
  EXPECT_EQ((*records)[1].length, 0u);
  EXPECT_EQ((*records)[2].channel, 1ull << 40);
  EXPECT_EQ((*records)[2].doc, 1u);
  EXPECT_EQ((*records)[2].length, 33u);
  for (const auto& r : *records) EXPECT_EQ(r.offset % 16, 0u);
  EXPECT_TRUE(parse({}, 0) && parse({}, 0)->empty());
}

TEST(Batch, MalformedBlocksAreRefusedWhole) {
  std::vector<uint8_t> good;
  append(good, 1, 0, Kind::Bytes, "abc");
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    uint32_t docs;
  };
  std::vector<uint8_t> long_length = good;
  const uint64_t huge = ~0ull;
  std::memcpy(long_length.data() + 8, &huge, 8);
  std::vector<uint8_t> bad_kind = good;
  bad_kind[20] = 9;
  std::vector<uint8_t> trailing = good;
  trailing.resize(trailing.size() + 5);
  const Case cases[] = {
      {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 20), 1},
      {"payload cut", std::vector<uint8_t>(good.begin(), good.begin() + kHeader + 2), 1},
      {"length past the end", long_length, 1},
      {"unknown kind", bad_kind, 1},
      {"unknown document", good, 0},
      {"trailing bytes", trailing, 1},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse(c.block, c.docs)) << c.name;
  EXPECT_TRUE(parse(good, 1));
}

}  // namespace
}  // namespace webview::batch
