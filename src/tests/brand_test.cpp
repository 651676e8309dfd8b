// The brand payload appended to the client's file.

#include "brand.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::string trailer(size_t n) {
  std::string t(4, '\0');
  for (int i = 0; i < 4; ++i) t[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return t + "PELLAMTN";
}

std::string payload(const std::string& doc, size_t zeros = 0) {
  return doc + trailer(doc.size()) + std::string(zeros, '\0');
}

class BrandPayload : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir_ = fs::temp_directory_path() / ("pt-brand-" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
};

TEST_F(BrandPayload, LoaderAndTailReaderAgreeOnWhatIsAPayload) {
  const std::string doc = R"({"name":"Acme","color":"#ffcc00","server":{"host":"h"}})";
  const std::string program(1000, 'x');
  const std::string big = "\"" + std::string(5 * 1024 * 1024, 'a') + "\"";
  const struct {
    const char* what;
    std::string bytes;
    nlohmann::json document;          // what the loader stores
    std::optional<std::string> tail;  // what the tail reader returns
  } cases[] = {
      {"a payload", program + payload(doc), nlohmann::json::parse(doc), payload(doc)},
      {"seven trailing zeros", program + payload(doc, 7), nlohmann::json::parse(doc), payload(doc)},
      {"eight trailing zeros", program + payload(doc, 8), nullptr, std::nullopt},
      {"no payload", program, nullptr, std::nullopt},
      {"shorter than a trailer", "PELLAMTN", nullptr, std::nullopt},
      {"length beyond the file", "{}" + trailer(100), nullptr, std::nullopt},
      {"not JSON", program + payload("{name"), nullptr, payload("{name")},
      {"a JSON number", program + payload("42"), 42, payload("42")},
      {"a 5 MiB document", payload(big), nullptr, std::nullopt},
      {"an empty file", "", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = write("client", c.bytes);
    EXPECT_EQ(brand::load_from(p.string()), c.document);
    EXPECT_EQ(brand::read_tail(p.string()), c.tail);
  }
  EXPECT_EQ(brand::load_from((dir_ / "missing").string()), nullptr);
  EXPECT_EQ(brand::read_tail((dir_ / "missing").string()), std::nullopt);
}

TEST_F(BrandPayload, ACarriedTailGivesTheOtherFileTheSameBrand) {
  const std::string doc = R"({"name":"Acme"})";
  const auto from = write("old", std::string(64, 'o') + payload(doc, 3));
  const auto tail = brand::read_tail(from.string());
  ASSERT_TRUE(tail);
  const auto to = write("new", std::string(80, 'n') + *tail);
  EXPECT_EQ(brand::load_from(to.string()), nlohmann::json::parse(doc));
}

TEST_F(BrandPayload, AnAppImageIsTheOnlySourceWhenItIsNamed) {
  const auto exe = write("exe", "prog" + payload(R"({"name":"Exe"})"));
  const auto app = write("app", "img" + payload(R"({"name":"App"})"));
  EXPECT_EQ(brand::load_for(std::nullopt, exe.string())["name"], "Exe");
  EXPECT_EQ(brand::load_for(app.string(), exe.string())["name"], "App");
  // An AppImage that cannot be read: no brand, and the program's own is not tried.
  EXPECT_EQ(brand::load_for((dir_ / "gone").string(), exe.string()), nullptr);
}

}  // namespace
