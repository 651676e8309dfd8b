#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <zstd.h>

#include "temp_home.h"
#include "wyq_common/config/ab_cache.h"
#include "wyq_common/compress/compress.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"
#include "hex_util.h"

namespace {

using namespace wyq_common;
using namespace wyq_common::config;

using wire_test::bytes;

std::vector<uint8_t> zstd(std::string_view s) {
  std::vector<uint8_t> out(ZSTD_compressBound(s.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

std::vector<uint8_t> seal(const std::vector<uint8_t>& plain) {
  auto sealed = symmetric_crypt(plain, true);
  EXPECT_TRUE(sealed);
  return *sealed;
}

class AbCache : public test::TempHome {
 protected:
  fs::path file() const { return config_dir() / "Tarnovel_ab"; }
  void put(const std::vector<uint8_t>& content) const {
    write(file(), std::string(content.begin(), content.end()));
  }
  // The form the producer of the cache writes.
  void put_cache(std::string_view json) const { put(seal(zstd(json))); }
};

const char* kFull = R"({
  "access_token": "tok", "extra": {"deep": [1, {"x": null}]},
  "ab_entries": [
    {"guid": "g1", "name": "My address book", "tags": ["t1"], "tag_colors": "{}", "more": 1,
     "peers": [{"id": "123", "hash": "aGFzaA==", "username": "u", "hostname": "h", "platform": "Linux",
                "alias": "a", "tags": ["t1", "t2"], "note": "ignored"}]},
    {"name": "Legacy address book", "peers": []}
  ]
})";

Ab full() {
  return Ab{"tok",
            {AbEntry{"g1", "My address book", {AbPeer{"123", "aGFzaA==", "u", "h", "Linux", "a", {"t1", "t2"}}},
                     {"t1"}, "{}"},
             AbEntry{.name = "Legacy address book"}}};
}

TEST_F(AbCache, ReadsAValidCacheAndKeepsIt) {
  put_cache(kFull);
  log::Capture logs;
  EXPECT_EQ(Ab::load(), full());
  EXPECT_EQ(Ab::load(), full());  // read anew each time, and still there
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(AbCache, MissingFileIsTheEmptyCache) {
  EXPECT_EQ(Ab::load(), Ab{});
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(AbCache, ContentThatCannotBeReadBackIsRemoved) {
  struct Case {
    const char* what;
    std::vector<uint8_t> content;
  } cases[] = {
      {"plain JSON", bytes(kFull)},
      {"compressed, not sealed", zstd(kFull)},
      {"sealed, not compressed", seal(bytes(kFull))},
      {"sealed empty content", seal({})},
      {"truncated compression", [] {
         auto z = zstd(kFull);
         z.resize(z.size() - 3);
         return seal(z);
       }()},
      {"sealed text form", bytes("00" + wyq_common::base64_encode(seal(zstd(kFull))))},
      {"bad JSON", seal(zstd(R"({"access_token": "t"} x)"))},
      {"empty file", {}},
  };
  for (const auto& c : cases) {
    put(c.content);
    log::Capture logs;
    EXPECT_EQ(Ab::load(), Ab{}) << c.what;
    EXPECT_FALSE(fs::exists(file())) << c.what;
    for (const auto& r : logs.records()) EXPECT_GT(r.level, log::Level::Warn) << c.what << ": " << r.message;
  }
}

TEST_F(AbCache, FileThatCannotBeReadNowIsKept) {
  fs::create_directories(file());  // reading a directory fails without saying anything of content
  EXPECT_EQ(Ab::load(), Ab{});
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(AbCache, FileWithoutReadPermissionIsKept) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permission bits";
  put_cache(kFull);
  fs::permissions(file(), fs::perms::none);
  EXPECT_EQ(Ab::load(), Ab{});
  EXPECT_TRUE(fs::exists(file()));
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Ab::load(), full());
}

TEST(AbJson, ReadingRules) {
  struct Case {
    std::string json;
    std::optional<Ab> expected;  // none: the read fails
  } cases[] = {
      {R"({"ab_entries": [{"name": "n", "peers": "x", "guid": "g"}]})",
       Ab{.ab_entries = {AbEntry{.guid = "g", .name = "n"}}}},
      {R"({"ab_entries": [{"name": "n", "peers": ["x"]}]})", std::nullopt},
      {R"({"ab_entries": [{"peers": [{"id": "1", "hash": 5}]}]})",
       Ab{.ab_entries = {AbEntry{.peers = {AbPeer{.id = "1"}}}}}},
      {R"({"ab_entries": [{"peers": [{"id": "1", "hash": [5]}]}]})", std::nullopt},
      {R"({"ab_entries": [{"peers": [{"id": "1", "hash": {}}]}]})", std::nullopt},
      {R"({"access_token": null, "ab_entries": true})", Ab{}},
      {R"({"access_token": 1.5, "ab_entries": [{"tags": ["a", 2]}]})", std::nullopt},
      {R"({"ab_entries": [{"tags": 7, "tag_colors": false}]})", Ab{.ab_entries = {AbEntry{}}}},
      {R"({"ab_entries": ["x"]})", std::nullopt},
      {R"({"ab_entries": {}})", std::nullopt},
      {R"(["tok"])", Ab{.access_token = "tok"}},
      {R"(["tok", [["g", "n", [["1", "h"]], ["t"], "c"]]])",
       Ab{"tok", {AbEntry{"g", "n", {AbPeer{.id = "1", .hash = "h"}}, {"t"}, "c"}}}},
      {R"(["tok", [], 3])", std::nullopt},
      {R"([])", Ab{}},
      {R"({"access_token": "a", "access_token": "b"})", std::nullopt},
      {R"({"x": {"k": 1, "k": 2}})", std::nullopt},
      {" \n\t{\"access_token\": \"t\"}\r\n ", Ab{.access_token = "t"}},
      {R"({"access_token": "t"} {})", std::nullopt},
      {R"({"access_token": "t"},)", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {R"("tok")", std::nullopt},
      {R"(null)", std::nullopt},
      {"", std::nullopt},
      {R"({"access_token": "\u00e9\ud83d\ude00"})", Ab{.access_token = "\xC3\xA9\xF0\x9F\x98\x80"}},
      {R"({"extra": )" + std::string(100, '[') + std::string(100, ']') + "}", Ab{}},
      {R"({"extra": )" + std::string(200, '[') + std::string(200, ']') + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Ab::from_json(c.json);
    if (!c.expected) {
      EXPECT_FALSE(r) << c.json;
      continue;
    }
    ASSERT_TRUE(r) << c.json;
    EXPECT_EQ(*r, *c.expected) << c.json;
  }
}

TEST_F(AbCache, InvalidUtf8ReadsAsReplacementCharacters) {
  put_cache("{\"access_token\": \"a\xff\xfe" "b\"}");
  EXPECT_EQ(Ab::load().access_token, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

TEST(AbPlain, DecompressedSizesAtChunkBoundaries) {
  // Output that ends exactly on a boundary of the decoder's output buffer.
  for (size_t size : {ZSTD_DStreamOutSize(), 2 * ZSTD_DStreamOutSize(), ZSTD_DStreamOutSize() + 1}) {
    std::string text = "{\"access_token\": \"" + std::string(size - 20, 'x') + "\"}";
    ASSERT_EQ(text.size(), size);
    auto r = Ab::from_plain(zstd(text));
    ASSERT_TRUE(r) << size;
    EXPECT_EQ(r->access_token.size(), size - 20);
  }
  EXPECT_FALSE(Ab::from_plain({}));
}

TEST(AbPlain, DecompressionIsCappedAt256MiB) {
  std::string text(wyq_common::compress::kMaxDecompressedSize, ' ');
  auto at_cap = wyq_common::compress::decompress(zstd(text));
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->size(), wyq_common::compress::kMaxDecompressedSize);
  text += ' ';
  EXPECT_FALSE(wyq_common::compress::decompress(zstd(text)));
}

}  // namespace
