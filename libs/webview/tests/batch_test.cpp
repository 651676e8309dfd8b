/*
 * Checks the two binary formats of batch.h, the block of records and the ring, by writing them and
 * reading them back. The block tests build their input with append, which lays out records as
 * parse expects them. The refusal tests start from one good input and spoil a single thing in each
 * case, then parse the good one again to show that the spoiling was what counted.
 */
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
  // padding gets the size of the whole block so far, so the next header starts aligned from the
  // block's beginning.
  out.resize(out.size() + padding(out.size()));
}

TEST(Batch, RecordsComeBackInOrderWithAlignedPayloads) {
  std::vector<uint8_t> block;
  append(block, 7, 0, Kind::Json, "\"a\"");
  append(block, 7, 0, Kind::Bytes, "");
  // The channel needs more than 32 bits, and 33 bytes end off the 16-byte grid.
  append(block, 1ull << 40, 1, Kind::Bytes, std::string(33, 'x'));
  // With two documents the numbers 0 and 1 are valid; the last record uses the highest.
  auto records = parse(block, 2);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].kind, Kind::Json);
  // offset counts from the start of the block, not from the record.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + (*records)[0].offset), (*records)[0].length),
            "\"a\"");
  EXPECT_EQ((*records)[1].length, 0u);
  EXPECT_EQ((*records)[2].channel, 1ull << 40);
  EXPECT_EQ((*records)[2].doc, 1u);
  EXPECT_EQ((*records)[2].length, 33u);
  for (const auto& r : *records) EXPECT_EQ(r.offset % 16, 0u);
  // An empty block is a valid one with no records, not a refusal.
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
  // Bytes 8 to 15 hold the payload length. With all bits set, adding even a small offset wraps
  // round, so a bounds check on the sum would miss it.
  std::memcpy(long_length.data() + 8, &huge, 8);
  std::vector<uint8_t> bad_kind = good;
  // Byte 20 holds the kind.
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

TEST(Batch, RingCarriesTheLengthAndTheDocuments) {
  // The empty name in the middle must survive: splitting may not drop or merge it.
  const std::vector<std::string> docs = {"doc-a", "", "b"};
  auto r = parse_ring(ring(1ull << 33, docs));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, 1ull << 33);
  EXPECT_EQ(r->docs, docs);
  auto none = parse_ring(ring(0, {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->docs.empty());
}

TEST(Batch, MalformedRingsAreRefused) {
  const std::vector<uint8_t> good = ring(5, {"doc"});
  // Changes one byte of a copy: 8 is in the document count, 12 in the count of name bytes.
  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  std::vector<uint8_t> unended = good;
  // The last byte is the one that ends the name "doc".
  unended.back() = 'x';
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  const struct {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"head cut", std::vector<uint8_t>(good.begin(), good.begin() + 10)},
      {"more documents than bytes", with(8, 9)},
      {"a document missing", with(8, 2)},
      {"no documents where bytes are", with(8, 0)},
      {"bytes counted wrong", with(12, 9)},
      {"document not ended", unended},
      {"bytes past the count", longer},
      {"too large", std::vector<uint8_t>(kRingMax + 1)},
  };
  // A wrong count must be caught in both directions, too many as well as too few.
  for (const auto& c : cases) EXPECT_FALSE(parse_ring(c.data)) << c.name;
  EXPECT_TRUE(parse_ring(good));
}

}  // namespace
}  // namespace webview::batch
