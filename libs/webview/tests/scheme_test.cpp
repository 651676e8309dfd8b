#include <map>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "internal.h"

namespace webview::detail {
namespace {

std::vector<uint8_t> compress(const std::string& text) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

struct Table {
  std::map<std::string, std::vector<uint8_t>, std::less<>> bytes;
  std::map<std::string, Asset, std::less<>> assets;
  void add(const std::string& path, std::vector<uint8_t> data) {
    auto [it, ok] = bytes.insert_or_assign(path, std::move(data));
    assets.insert_or_assign(path, Asset{it->first, it->second});
  }
};
Table& table() {
  static Table t;
  return t;
}
const Asset* find(std::string_view path) {
  auto it = table().assets.find(path);
  return it == table().assets.end() ? nullptr : &it->second;
}

Assets make_assets() {
  auto& t = table();
  for (const char* path : {"/index.html", "/assets/a.js", "/assets/a.css", "/assets/f.woff2", "/assets/l.png",
                           "/assets/i.svg", "/data.json", "/blob.bin"})
    t.add(path, compress(std::string("content of ") + path));
  auto cut = compress(std::string(5000, 'x') + "tail that makes the stream longer");
  cut.resize(cut.size() / 2);
  t.add("/broken.js", cut);
  Assets assets;
  assets.find = find;
  assets.script_hashes = {"'sha256-AAA='", "'sha256-BBB='"};
  return assets;
}

const std::string kPolicy =
    "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; img-src 'self' data:; style-src 'self' "
    "'unsafe-inline'; object-src 'none'; base-uri 'none'";

std::string header(const Answer& a, const std::string& name) {
  for (const auto& [n, v] : a.headers)
    if (n == name) return v;
  return "<absent>";
}

TEST(Scheme, ServesDecodedFilesWithTypeAndPolicy) {
  Assets assets = make_assets();
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/a.js", "text/javascript; charset=utf-8"},
      {"/assets/a.css", "text/css; charset=utf-8"},
      {"/assets/f.woff2", "font/woff2"},
      {"/assets/l.png", "image/png"},
      {"/assets/i.svg", "image/svg+xml"},
      {"/data.json", "application/json"},
      {"/blob.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    Answer a = answer_request(assets, c.path);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.content_type, c.type) << c.path;
    EXPECT_EQ(a.body, std::string("content of ") + c.path);
    EXPECT_EQ(header(a, "Content-Security-Policy"), kPolicy) << c.path;
  }
}

TEST(Scheme, RootIsTheIndex) {
  Assets assets = make_assets();
  for (const char* path : {"", "/"}) {
    Answer a = answer_request(assets, path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "content of /index.html");
  }
}

TEST(Scheme, UnknownAndBrokenFilesAreErrorsWithThePolicy) {
  Assets assets = make_assets();
  for (const char* path : {"/nope.js", "/index.html/..", "/../index.html", "index.html"}) {
    Answer a = answer_request(assets, path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(header(a, "Content-Security-Policy"), kPolicy) << path;
  }
  Answer broken = answer_request(assets, "/broken.js");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(header(broken, "Content-Security-Policy"), kPolicy);
  EXPECT_EQ(answer_request(Assets{}, "/index.html").status, 404);
}

TEST(Scheme, PolicyWithoutHashesKeepsSelf) {
  EXPECT_EQ(content_security_policy(Assets{}),
            "default-src 'self'; script-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "object-src 'none'; base-uri 'none'");
}

TEST(Scheme, AppUrisAreTheAppOriginOnly) {
  EXPECT_TRUE(is_app_uri("app://localhost/index.html#cm"));
  EXPECT_TRUE(is_app_uri("app://localhost"));
  EXPECT_FALSE(is_app_uri("app://localhost.example.invalid/"));
  EXPECT_FALSE(is_app_uri("https://example.invalid/"));
  EXPECT_FALSE(is_app_uri("about:blank"));
}

}  // namespace
}  // namespace webview::detail
