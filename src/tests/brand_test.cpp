// The brand payload appended to the client's file.

#include "brand.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "entry.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"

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

// Blanks of other scripts around the brand's texts: no-break space, em space, ideographic
// space, next line, line separator. A zero-width space is no White_Space and stays.
constexpr const char* kWideBlanks = "\u00a0\u2003\u3000\u0085\u2028";

TEST(BuiltinServerSettings, TextsTrimmedOfUnicodeWhiteSpaceAndOnlyStringsCount) {
  const std::string w = kWideBlanks;
  struct Case {
    const char* what;
    nlohmann::json server;
    std::optional<std::vector<std::string>> want;  // host, key, relay, api, kind
  };
  const Case cases[] = {
      {"every text trimmed, the kind too",
       {{"host", w + "h.example" + w},
        {"key", " K\t"},
        {"relay", w + "r"},
        {"api", "a" + w},
        {"type", w + "quillframe\n"}},
       {{"h.example", "K", "r", "a", "quillframe"}}},
      {"a host of wide blanks is none", {{"host", w}, {"key", "K"}}, std::nullopt},
      {"a zero-width space is kept", {{"host", "\u200bh"}}, {{"\u200bh", "", "", "", "pellam"}}},
      {"a numeric key and a kind of blanks", {{"host", "h"}, {"key", 7}, {"type", w}}, {{"h", "", "", "", "pellam"}}},
      {"a host that is no string", {{"host", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = brand::builtin_server_settings({{"server", c.server}});
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ((std::vector<std::string>{got->host, got->key, got->relay, got->api, got->kind}), *c.want) << c.what;
  }
  EXPECT_FALSE(brand::builtin_server_settings(nlohmann::json::array({1})));
}

using wyq_common::config::Config;
using OptionMap = std::map<std::string, std::string>;

// The start of a main or tray process: the seeding of every process, then the
// reconciliation, over a private option store.
class StartUpServerOptions : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    Config::set_options({});
  }
  void TearDown() override {
    Config::set_options({});
    TempHome::TearDown();
  }
  static void start(const nlohmann::json& brand) {
    entry::seed_server_options(brand::fixed_server_settings(brand));
    entry::reconcile_server_options(brand);
  }
  static OptionMap server_options() {
    OptionMap out;
    for (const char* k : {"custom-rendezvous-server", "key", "relay-server", "api-server", "pellam-server-type",
                          "pellam-server-source"}) {
      if (auto v = Config::get_option(k); !v.empty()) out[k] = v;
    }
    return out;
  }
};

const nlohmann::json kBrandServer = {{"host", "\u00a0brand.example\u3000"},
                                     {"key", "BK"},
                                     {"relay", "relay.example"},
                                     {"api", "https://api.example"},
                                     {"type", "quillframe"}};

TEST_F(StartUpServerOptions, EachSituationAtStartEndsAsItsRowSays) {
  const nlohmann::json locked = {{"server", kBrandServer}};
  const nlohmann::json editable = {{"server", kBrandServer}, {"serverEditable", true}};
  const nlohmann::json none = {{"name", "Acme"}};
  const OptionMap users = {{"custom-rendezvous-server", "mine.example"},
                           {"key", "MK"},
                           {"pellam-server-type", "pellam"},
                           {"pellam-server-source", "user"}};
  const OptionMap seeded = {{"custom-rendezvous-server", "old.example"},
                            {"key", "OK"},
                            {"relay-server", "r"},
                            {"api-server", "https://old"},
                            {"pellam-server-type", "quillframe"}};
  const OptionMap brand_as_users = {{"custom-rendezvous-server", "brand.example"},
                                    {"key", "BK"},
                                    {"relay-server", "relay.example"},
                                    {"api-server", "https://api.example"},
                                    {"pellam-server-type", "quillframe"},
                                    {"pellam-server-source", "user"}};
  struct Case {
    const char* what;
    nlohmann::json brand;
    OptionMap before;
    OptionMap after;
  };
  const Case cases[] = {
      {"locked: the four addresses follow the brand, the source is cleared, the kind stays",
       locked,
       {{"custom-rendezvous-server", "x"}, {"pellam-server-type", "pellam"}, {"pellam-server-source", "user"}},
       {{"custom-rendezvous-server", "brand.example"},
        {"key", "BK"},
        {"relay-server", "relay.example"},
        {"api-server", "https://api.example"},
        {"pellam-server-type", "pellam"}}},
      {"editable, the user's server: nothing", editable, users, users},
      {"editable, the user's options without a server: the brand's become the user's",
       editable,
       {{"key", "MK"}, {"pellam-server-source", "user"}},
       brand_as_users},
      {"editable, the user's server of wide blanks is no server",
       editable,
       {{"custom-rendezvous-server", kWideBlanks}, {"pellam-server-source", "user"}},
       brand_as_users},
      {"editable, options not the user's: cleared, then the brand's as the user's", editable, seeded, brand_as_users},
      {"no brand server, the user's: nothing", none, users, users},
      {"no brand server, options not the user's: cleared", none, seeded, {}},
      {"no brand server, a source other than the user's: cleared",
       none,
       {{"custom-rendezvous-server", "x"}, {"pellam-server-source", "User"}},
       {{"pellam-server-source", "User"}}},
  };
  for (const auto& c : cases) {
    Config::set_options(c.before);
    start(c.brand);
    EXPECT_EQ(server_options(), c.after) << c.what;
  }
}

TEST_F(StartUpServerOptions, NothingIsWrittenWhenTheOptionsAlreadyMatch) {
  const fs::path file = Config::file_path("2");
  const nlohmann::json locked = {{"server", kBrandServer}, {"serverEditable", "true"}};
  const OptionMap matching = {{"custom-rendezvous-server", "brand.example"},
                              {"key", "BK"},
                              {"relay-server", "relay.example"},
                              {"api-server", "https://api.example"},
                              {"pellam-server-type", "pellam"}};
  struct Case {
    const char* what;
    nlohmann::json brand;
    OptionMap before;
  };
  const Case cases[] = {
      {"locked settings already in place", locked, matching},
      {"no brand server and nothing stored", nlohmann::json(), {}},
      {"no brand server and the user's options", nlohmann::json(), {{"key", "MK"}, {"pellam-server-source", "user"}}},
      {"an editable brand server and the user's server",
       {{"server", kBrandServer}, {"serverEditable", true}},
       {{"custom-rendezvous-server", "mine"}, {"pellam-server-source", "user"}}},
  };
  for (const auto& c : cases) {
    Config::set_options(c.before);
    ASSERT_TRUE(fs::exists(file) || c.before.empty()) << c.what;
    std::error_code ec;
    fs::remove(file, ec);
    start(c.brand);
    EXPECT_FALSE(fs::exists(file)) << c.what;
    EXPECT_EQ(Config::get_option("key"), c.before.contains("key") ? c.before.at("key") : "") << c.what;
  }
}

}  // namespace
