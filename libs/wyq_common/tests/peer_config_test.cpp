#include <gmock/gmock.h>
#include <toml++/toml.h>

#include <functional>

#include "channel/scope_exit.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"
#include "wyq_common/config/peer_config.h"
#include "wyq_common/config/user_default_config.h"
#include "hex_util.h"

namespace wyq_common::config {
// Failures show the file form, which holds every field.
void PrintTo(const PeerConfig& c, std::ostream* os) { *os << "\n" << c.to_toml(); }
}  // namespace wyq_common::config

namespace {

using namespace wyq_common;
using namespace wyq_common::config;
using namespace std::chrono_literals;
namespace ps = wyq_common::password_security;

using wire_test::bytes;

// Fixed user defaults, so that the reader's fall-backs are visible.
const UserDefaultLookup kUd = [](std::string_view key) -> std::string {
  static const std::map<std::string, std::string, std::less<>> values = {
      {"view_style", "adaptive"},         {"scroll_style", "scrollbar"},
      {"image_quality", "low"},           {"edge-scroll-edge-thickness", "40"},
      {"trackpad-speed", "200"},          {"custom_image_quality", "77.9"},
      {"show_remote_cursor", "Y"},        {"sync-init-clipboard", "Y"},
      {"reverse_mouse_wheel", "Y"},       {"codec-preference", "vp9"},
  };
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
};

PeerConfig read(const std::string& toml) {
  auto r = PeerConfig::from_toml(toml, kUd);
  EXPECT_TRUE(r) << toml << "\n" << (r ? "" : r.error().message);
  return r ? *r : PeerConfig{};
}

TEST(PeerConfigPath, FileNamesOfPlainAndBase64Ids) {
  ::setenv("HOME", "/h", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  const fs::path peers = "/h/.config/tarnovel/peers";
  struct Case {
    std::string id;
    fs::path expected;
  } cases[] = {
      {"123456789", peers / "123456789.toml"},
      {"192.168.1.5:21118", peers / "base64_MTkyLjE2OC4xLjU6MjExMTg=.toml"},
      {"a.b", peers / "a.b.toml"},
      // A "/" of the Base64 text separates directories; a trailing one is dropped.
      {"ab?cde", peers / "base64_YWI" / "Y2Rl.toml"},
      {"ab?", peers / "base64_YWI.toml"},
      {"<", peers / "base64_PA==.toml"},
      {">", peers / "base64_Pg==.toml"},
      {"/", peers / "base64_Lw==.toml"},
      {"\\", peers / "base64_XA==.toml"},
      {"|", peers / "base64_fA==.toml"},
      {"*", peers / "base64_Kg==.toml"},
      {"id@server", peers / "id@server.toml"},
      // Names of no file of their own stay inside the peers directory.
      {"", peers / ".toml"},
      {".", peers / "..toml"},
      {"..", peers / "...toml"},
      {std::string("a\0/../../x", 10), fs::path()},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerConfig::path(c.id), c.expected) << c.id;
}

TEST(PeerConfigToml, PrettyFormInKeyOrder) {
  PeerConfig c = PeerConfig::defaults(kUd);
  c.password = {1, 2};
  c.size = {1, -2, 3, 4};
  c.scroll_style.clear();
  c.port_forwards = {{8080, "localhost", 80}};
  c.direct_failures = 2;
  c.keyboard_mode = "map";
  c.custom_resolutions = {{"0", {1920, 1080}}};
  c.options = {{"codec-preference", "vp9"}, {"os-username", "it's"}};
  c.ui_extra = {{"a b", "x"}};
  c.info = {"user", "host", "Linux"};
  c.transfer = {{"job1"}, {}};
  const std::string expected = R"(password = [
    1,
    2,
]
size = [
    1,
    -2,
    3,
    4,
]
size_ft = [
    0,
    0,
    0,
    0,
]
size_pf = [
    0,
    0,
    0,
    0,
]
view_style = 'adaptive'
edge_scroll_edge_thickness = 40
image_quality = 'low'
custom_image_quality = [
    77,
]
show_remote_cursor = true
lock_after_session_end = false
terminal-persistent = false
privacy_mode = false
allow_swap_key = false
port_forwards = [
    [8080, 'localhost', 80],
]
direct_failures = 2
disable_audio = false
disable_clipboard = false
enable-file-copy-paste = false
show_quality_monitor = false
follow_remote_cursor = false
follow_remote_window = false
keyboard_mode = 'map'
view_only = false
show_my_cursor = false
sync-init-clipboard = true
reverse_mouse_wheel = 'Y'
trackpad-speed = 200

[custom_resolutions.0]
w = 1920
h = 1080

[options]
codec-preference = 'vp9'
os-username = "it's"

[ui_extra]
"a b" = 'x'

[info]
username = 'user'
hostname = 'host'
platform = 'Linux'

[transfer]
write_jobs = [
    'job1',
]
read_jobs = []
)";
  EXPECT_EQ(c.to_toml(), expected);
  // A text field left out reads as its user default.
  c.scroll_style = "scrollbar";
  EXPECT_EQ(read(expected), c);
}

TEST(PeerConfigDefaults, BuiltFromTheUserDefaults) {
  PeerConfig d = PeerConfig::defaults(kUd);
  EXPECT_EQ(d.view_style, "adaptive");
  EXPECT_EQ(d.image_quality, "low");
  EXPECT_EQ(d.edge_scroll_edge_thickness, 40);
  EXPECT_EQ(d.trackpad_speed, 200);
  EXPECT_EQ(d.custom_image_quality, std::vector<int32_t>{77});
  EXPECT_TRUE(d.show_remote_cursor);
  EXPECT_TRUE(d.sync_init_clipboard);
  EXPECT_FALSE(d.enable_file_copy_paste);
  EXPECT_EQ(d.reverse_mouse_wheel, "Y");
  EXPECT_EQ(d.options, (std::map<std::string, std::string>{{"codec-preference", "vp9"},
                                                           {"custom-fps", ""},
                                                           {"zoom-cursor", ""},
                                                           {"i444", ""},
                                                           {"swap-left-right-mouse", ""},
                                                           {"collapse_toolbar", ""}}));
  // Fall-backs when the user defaults do not read as numbers.
  PeerConfig none = PeerConfig::defaults([](std::string_view) { return std::string("x"); });
  EXPECT_EQ(none.edge_scroll_edge_thickness, 100);
  EXPECT_EQ(none.trackpad_speed, 100);
  EXPECT_EQ(none.custom_image_quality, std::vector<int32_t>{50});
  EXPECT_FALSE(none.show_remote_cursor);
  // An empty document reads as the default record, but for the options: absent, they are empty.
  PeerConfig expected = PeerConfig::defaults(kUd);
  expected.options.clear();
  EXPECT_EQ(read(""), expected);
}

// What an empty document reads as.
PeerConfig empty_document() {
  PeerConfig d = PeerConfig::defaults(kUd);
  d.options.clear();
  return d;
}

TEST(PeerConfigReader, UnusableValuesTakeTheirFallBacks) {
  const PeerConfig d = empty_document();
  struct Case {
    std::string toml;
    std::function<void(PeerConfig&)> expect;  // turns the default record into the expected one
  } cases[] = {
      {"size = 3\ndirect_failures = 4", [](PeerConfig& c) { c.direct_failures = 4; }},
      {"size = [1, 2, 3]", [](PeerConfig&) {}},
      {"size = [1, 2, 3, 4, 5]", [](PeerConfig&) {}},
      {"size = [1, 2, 3, 2147483648]\nsize_ft = [1, 2, 3, 4]", [](PeerConfig& c) { c.size_ft = {1, 2, 3, 4}; }},
      {"password = [1, 256]", [](PeerConfig&) {}},
      {"password = [112, 119]", [](PeerConfig& c) { c.password = bytes("pw"); }},
      {"password = 'pw'", [](PeerConfig&) {}},
      {"port_forwards = [[1, 'h', 2], [1, 2, 3]]", [](PeerConfig&) {}},
      {"port_forwards = [[1, 'h', 2]]", [](PeerConfig& c) { c.port_forwards = {{1, "h", 2}}; }},
      {"options = { a = 'x', b = 1 }", [](PeerConfig&) {}},
      {"options = { a = 'x' }", [](PeerConfig& c) { c.options = {{"a", "x"}}; }},
      {"ui_extra = { a = 'x' }", [](PeerConfig& c) { c.ui_extra = {{"a", "x"}}; }},
      {"[custom_resolutions.a]\nw = 1", [](PeerConfig&) {}},
      {"[custom_resolutions]\na = [1920]\nb = [1, 2]", [](PeerConfig&) {}},
      {"[custom_resolutions]\na = [1920, 1080]\nb = { h = 2, w = 1, x = 'y' }",
       [](PeerConfig& c) { c.custom_resolutions = {{"a", {1920, 1080}}, {"b", {1, 2}}}; }},
      {"[custom_resolutions]\na = [1920, 1080, 1]", [](PeerConfig&) {}},
      {"view_style = ''\nscroll_style = 3", [](PeerConfig&) {}},
      {"view_style = 'sideways'", [](PeerConfig& c) { c.view_style = "sideways"; }},
      {"keyboard_mode = ''", [](PeerConfig&) {}},
      {"keyboard_mode = 1", [](PeerConfig&) {}},
      {"edge_scroll_edge_thickness = 20", [](PeerConfig& c) { c.edge_scroll_edge_thickness = 20; }},
      {"edge_scroll_edge_thickness = 150", [](PeerConfig& c) { c.edge_scroll_edge_thickness = 150; }},
      {"edge_scroll_edge_thickness = 19", [](PeerConfig&) {}},
      {"edge_scroll_edge_thickness = 151", [](PeerConfig&) {}},
      {"edge-scroll-edge-thickness = 60", [](PeerConfig&) {}},
      {"trackpad-speed = 10", [](PeerConfig& c) { c.trackpad_speed = 10; }},
      {"trackpad-speed = 1000", [](PeerConfig& c) { c.trackpad_speed = 1000; }},
      {"trackpad-speed = 9", [](PeerConfig&) {}},
      {"trackpad-speed = 1001", [](PeerConfig&) {}},
      {"custom_image_quality = [10]", [](PeerConfig& c) { c.custom_image_quality = {10}; }},
      {"custom_image_quality = [4095]", [](PeerConfig& c) { c.custom_image_quality = {4095}; }},
      {"custom_image_quality = [9]", [](PeerConfig&) {}},
      {"custom_image_quality = [4096]", [](PeerConfig&) {}},
      {"custom_image_quality = []", [](PeerConfig&) {}},
      {"custom_image_quality = [50, 60]", [](PeerConfig&) {}},
      {"[info]\nusername = 1\nhostname = 'h'\nextra = 2", [](PeerConfig& c) { c.info.hostname = "h"; }},
      {"info = ['u', 'h']", [](PeerConfig& c) { c.info = {"u", "h", ""}; }},
      {"transfer = { write_jobs = ['a', 1], read_jobs = ['b'] }",
       [](PeerConfig& c) { c.transfer.read_jobs = {"b"}; }},
      {"transfer = [['a']]", [](PeerConfig& c) { c.transfer.write_jobs = {"a"}; }},
      {"show_remote_cursor = true\nview_only = true", [](PeerConfig& c) { c.view_only = true; }},
      {"show_remote_cursor = 'Y'", [](PeerConfig& c) { c.show_remote_cursor = false; }},
      {"sync_init_clipboard = false", [](PeerConfig&) {}},
      {"sync-init-clipboard = false", [](PeerConfig& c) { c.sync_init_clipboard = false; }},
      {"unknown = { a = 1 }\n[other]\nx = 1", [](PeerConfig&) {}},
  };
  for (const auto& c : cases) {
    PeerConfig expected = d;
    c.expect(expected);
    EXPECT_EQ(read(c.toml), expected) << c.toml;
  }
}

TEST(PeerConfigReader, StrictValuesRejectTheWholeDocument) {
  struct Case {
    std::string toml;
    std::string key;
  } cases[] = {
      {"edge_scroll_edge_thickness = '40'", "edge_scroll_edge_thickness"},
      {"edge_scroll_edge_thickness = 2147483648", "edge_scroll_edge_thickness"},
      {"trackpad-speed = 100.0", "trackpad-speed"},
      {"custom_image_quality = 50", "custom_image_quality"},
      {"custom_image_quality = [50.5]", "custom_image_quality"},
      {"info = 'host'", "info"},
      {"info = ['u', 'h', 'p', 'x']", "info"},
      {"transfer = 3", "transfer"},
      {"transfer = [[], [], []]", "transfer"},
  };
  for (const auto& c : cases) {
    auto r = PeerConfig::from_toml("direct_failures = 3\n" + c.toml, kUd);
    ASSERT_FALSE(r) << c.toml;
    EXPECT_THAT(r.error().message, testing::HasSubstr("`" + c.key + "`")) << c.toml;
  }
  EXPECT_EQ(PeerConfig::from_toml("password = [", kUd).error().message, "Bad TOML data");
}

TEST(PeerConfigReader, DateTimeReadsAsAOneEntryTable) {
  const PeerConfig d = empty_document();
  PeerConfig c = read(
      "options = 1979-05-27T07:32:00Z\n"
      "ui_extra = 1979-05-27T00:32:00.999999-07:30\n"
      "custom_resolutions = 1979-05-27\n"
      "info = 07:32:00\n"
      "transfer = 1979-05-27T07:32:00\n"
      "view_style = 1979-05-27\n"
      "show_remote_cursor = 1979-05-27\n"
      "password = [1979-05-27]\n"
      "unknown = 1979-05-27\n");
  EXPECT_EQ(c.options, (std::map<std::string, std::string>{{"$__toml_private_datetime", "1979-05-27T07:32:00Z"}}));
  EXPECT_EQ(c.ui_extra,
            (std::map<std::string, std::string>{{"$__toml_private_datetime", "1979-05-27T00:32:00.999999-07:30"}}));
  EXPECT_TRUE(c.custom_resolutions.empty());
  EXPECT_EQ(c.info, PeerInfoSerde{});
  EXPECT_EQ(c.transfer, TransferSerde{});
  EXPECT_EQ(c.view_style, d.view_style);
  EXPECT_FALSE(c.show_remote_cursor);
  EXPECT_TRUE(c.password.empty());
  // Where a number or a list is required, a date-time rejects the read.
  for (std::string key : {"edge_scroll_edge_thickness", "trackpad-speed", "custom_image_quality"}) {
    EXPECT_FALSE(PeerConfig::from_toml(key + " = 1979-05-27", kUd)) << key;
  }
}

class PeerFiles : public test::TempHome {
 protected:
  fs::path peer_file(std::string_view id) const { return PeerConfig::path(id); }
  toml::table parsed(std::string_view id) const { return toml::parse(read(peer_file(id))); }
  static std::string text_of(const toml::array& a) {
    std::string out;
    for (const auto& e : a) out += static_cast<char>(e.value_or<int64_t>(0));
    return out;
  }
};

TEST_F(PeerFiles, SecretsAreSealedInTheFileAndOpenedAtLoad) {
  log::Capture cap;
  PeerConfig c = PeerConfig::defaults();
  c.password = bytes("s3cr3t");
  c.options["os-password"] = "hunter2";
  c.options["rdp_password"] = "";
  c.options["auto-login"] = "Y";
  c.store_locked("192.168.1.5:21118");
  EXPECT_EQ(peer_file("192.168.1.5:21118").filename(), "base64_MTkyLjE2OC4xLjU6MjExMTg=.toml");
  EXPECT_EQ(mode(peer_file("192.168.1.5:21118")), 0600u);

  const std::string text = read(peer_file("192.168.1.5:21118"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("hunter2")));
  auto doc = parsed("192.168.1.5:21118");
  const std::string sealed = text_of(*doc["password"].as_array());
  EXPECT_EQ(sealed.size(), 66u);
  EXPECT_TRUE(ps::looks_encrypted(sealed));
  EXPECT_TRUE(ps::looks_encrypted(doc["options"]["os-password"].value_or(std::string())));
  EXPECT_EQ(doc["options"]["rdp_password"].value_or(std::string("-")), "");
  EXPECT_EQ(doc["options"]["auto-login"].value_or(std::string()), "Y");

  EXPECT_EQ(PeerConfig::load("192.168.1.5:21118"), c);
  // Every sealing draws a new nonce.
  c.store_locked("192.168.1.5:21118");
  EXPECT_NE(text_of(*parsed("192.168.1.5:21118")["password"].as_array()), sealed);
  for (const auto& r : cap.records()) {
    EXPECT_THAT(r.message, testing::Not(testing::AnyOf(testing::HasSubstr("hunter2"), testing::HasSubstr("s3cr3t"))));
  }
}

TEST_F(PeerFiles, SecretsTooLongToSealAreLeftOut) {
  PeerConfig c = PeerConfig::defaults();
  c.password.assign(129, 'p');
  c.options["os-password"] = std::string(129, 'q');
  c.options["os-username"] = std::string(128, 'u');
  c.store_locked("123456789");
  auto doc = parsed("123456789");
  EXPECT_EQ(doc["password"].as_array()->size(), 0u);
  EXPECT_EQ(doc["options"]["os-password"].value_or(std::string("-")), "");
  EXPECT_TRUE(ps::looks_encrypted(doc["options"]["os-username"].value_or(std::string())));
  EXPECT_THAT(read(peer_file("123456789")), testing::Not(testing::HasSubstr("ppppp")));
}

TEST_F(PeerFiles, PlainSecretsAreSealedAtTheFirstLoad) {
  write(peer_file("123456789"),
        "password = [112, 108, 97, 105, 110]\nunknown = 1\n[options]\nos-password = 'plain-os'\n");
  PeerConfig c = PeerConfig::load("123456789");
  EXPECT_EQ(c.password, bytes("plain"));
  EXPECT_EQ(c.options.at("os-password"), "plain-os");

  const std::string text = read(peer_file("123456789"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("plain-os")));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("unknown")));
  auto doc = toml::parse(text);
  EXPECT_TRUE(ps::looks_encrypted(text_of(*doc["password"].as_array())));
  EXPECT_TRUE(ps::looks_encrypted(doc["options"]["os-password"].value_or(std::string())));

  // Sealed secrets open without another store.
  EXPECT_EQ(PeerConfig::load("123456789"), c);
  EXPECT_EQ(read(peer_file("123456789")), text);
}

TEST_F(PeerFiles, SecretSealedElsewhereIsKeptAndNotRewritten) {
  const std::string foreign = "00" + wyq_common::base64_encode(std::vector<uint8_t>(40, 7));
  std::string ints;
  for (char ch : foreign) ints += std::to_string(static_cast<int>(ch)) + ", ";
  const std::string text = "password = [" + ints + "]\n[options]\nos-password = '" + foreign + "'\n";
  write(peer_file("peer"), text);
  PeerConfig c = PeerConfig::load("peer");
  EXPECT_EQ(c.password, bytes(foreign));
  EXPECT_EQ(c.options.at("os-password"), foreign);
  EXPECT_EQ(read(peer_file("peer")), text);
  // The next store keeps them as they are.
  c.store_locked("peer");
  auto doc = parsed("peer");
  EXPECT_EQ(text_of(*doc["password"].as_array()), foreign);
  EXPECT_EQ(doc["options"]["os-password"].value_or(std::string()), foreign);
}

TEST_F(PeerFiles, UnusableFilesGiveTheDefaultRecord) {
  (void)Config::get();  // the device record logs its own first start
  log::Capture cap;
  EXPECT_EQ(PeerConfig::load("missing"), PeerConfig::defaults());
  EXPECT_TRUE(cap.records().empty());

  write(peer_file("a"), "size = 3\ndirect_failures = 7\n");
  EXPECT_EQ(PeerConfig::load("a").direct_failures, 7);

  struct Case {
    std::string id, text;
  } cases[] = {{"b", "not toml ["}, {"c", "direct_failures = 7\ntrackpad-speed = 'fast'\n"}, {"d", "x = '\xff'"}};
  for (const auto& c : cases) {
    write(peer_file(c.id), c.text);
    EXPECT_EQ(PeerConfig::load(c.id), PeerConfig::defaults()) << c.text;
    const std::string failure = c.id == "d" ? "Failed to read configuration file" : "Bad TOML data";
    EXPECT_EQ(cap.count("Failed to load peer config '" + c.id + "': " + failure), 1u) << c.text;
    EXPECT_EQ(read(peer_file(c.id)), c.text);
  }
}

TEST_F(PeerFiles, StoreCreatesNestedDirectoriesAndStaysInsideThePeersDirectory) {
  PeerConfig c = PeerConfig::defaults();
  c.direct_failures = 1;
  for (std::string id : {"ab?cde", "", ".", ".."}) c.store_locked(id);
  EXPECT_TRUE(fs::exists(config_dir() / "peers" / "base64_YWI" / "Y2Rl.toml"));
  EXPECT_EQ(entries(config_dir()), (std::vector<std::string>{"Tarnovel.toml", "peers"}));
  EXPECT_EQ(entries(config_dir() / "peers"),
            (std::vector<std::string>{"...toml", "..toml", ".toml", "base64_YWI"}));
  for (std::string id : {"ab?cde", "", ".", ".."}) EXPECT_EQ(PeerConfig::load(id), c) << id;
}

TEST_F(PeerFiles, DefaultsFollowTheUserDefaultFile) {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  detail::set_user_default_clock([&now] { return now; });
  // The clock reads this test's local: the next test in the process gets the steady one.
  channel::ScopeExit steady([] { detail::set_user_default_clock({}); });
  write(config_dir() / "Tarnovel_default.toml",
        "[options]\nview_style = 'adaptive'\ntrackpad-speed = '300'\nshow_remote_cursor = 'Y'\ni444 = 'Y'\n");
  write(peer_file("p"), "direct_failures = 1\n");
  PeerConfig first = PeerConfig::load("p");
  EXPECT_EQ(first.view_style, "adaptive");
  EXPECT_EQ(first.trackpad_speed, 300);
  EXPECT_TRUE(first.show_remote_cursor);
  EXPECT_EQ(PeerConfig::default_trackpad_speed(), 300);
  EXPECT_EQ(PeerConfig::default_edge_scroll_edge_thickness(), 100);
  EXPECT_EQ(PeerConfig::defaults().options.at("i444"), "Y");

  write(config_dir() / "Tarnovel_default.toml", "[options]\ntrackpad-speed = '5000'\n");
  now += 2s;
  PeerConfig second = PeerConfig::load("p");
  EXPECT_EQ(second.view_style, "original");
  EXPECT_EQ(second.trackpad_speed, 100);
  EXPECT_FALSE(second.show_remote_cursor);
}

TEST_F(PeerFiles, StoringTheDefaultRecordWritesWhatTheTableSays) {
  PeerConfig::defaults().store_locked("123456789");
  auto doc = parsed("123456789");
  for (auto key : {"password", "size", "size_ft", "size_pf", "view_style", "scroll_style",
                   "edge_scroll_edge_thickness", "image_quality", "custom_image_quality", "port_forwards",
                   "direct_failures", "trackpad-speed", "options", "ui_extra", "info", "transfer",
                   "sync-init-clipboard", "enable-file-copy-paste"}) {
    EXPECT_TRUE(doc.contains(key)) << key;
  }
  for (auto key : {"keyboard_mode", "custom_resolutions", "reverse_mouse_wheel", "displays_as_individual_windows",
                   "use_all_my_displays_for_the_remote_session"}) {
    EXPECT_FALSE(doc.contains(key)) << key;
  }
  EXPECT_EQ(doc["options"].as_table()->size(), 6u);
  EXPECT_EQ(doc["options"]["codec-preference"].value_or(std::string()), "auto");
  EXPECT_EQ(doc["enable-file-copy-paste"].value_or(false), true);
  EXPECT_EQ(doc["info"]["username"].value_or(std::string("-")), "");
  EXPECT_EQ(doc["transfer"]["read_jobs"].as_array()->size(), 0u);
}

}  // namespace
