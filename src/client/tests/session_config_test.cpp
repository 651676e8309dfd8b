#include <gtest/gtest.h>

#include <sodium.h>

#include "client/session/session_config.h"
#include "temp_home.h"
#include "ui_interface/status.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/config/peer_config.h"
#include "wyq_common/config/uuid.h"
#include "base/session/login.h"
#include "hex_util.h"

namespace {

using client::ConnToken;
using client::ConnType;
using client::OtherServer;
using client::PasswordSource;
using client::SessionConfig;
using wyq_common::config::Config;
using wyq_common::config::PeerConfig;

class SessionConfigTest : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    Config::set_options({});
    Config::set_socks(std::nullopt);
  }
  static SessionConfig init(std::string id, std::optional<std::string> token = std::nullopt,
                            ConnType kind = ConnType::DefaultConn) {
    SessionConfig c;
    c.initialize(std::move(id), kind, std::nullopt, std::nullopt, std::move(token));
    return c;
  }
  static void save_peer(std::string_view id, const std::function<void(PeerConfig&)>& change) {
    auto p = PeerConfig::load(id);
    change(p);
    p.store_locked(id);
  }
};

using wire_test::bytes;

TEST_F(SessionConfigTest, IdentityForms) {
  const struct {
    const char* given;
    std::string id;
    std::optional<OtherServer> other;
    bool relay;
  } cases[] = {
      {"12345", "12345", std::nullopt, false},
      {"12345/r", "12345", std::nullopt, true},
      {"12345\\r", "12345", std::nullopt, true},
      {"12345@srv?Key=abc&x=1", "12345@srv", OtherServer{"12345", "srv", "abc"}, false},
      {"12345@srv?x=1&key=a&KEY=b&bare", "12345@srv", OtherServer{"12345", "srv", "b"}, false},
      {"12345@srv?key=a=b?key=c", "12345@srv", OtherServer{"12345", "srv", "a=b"}, false},
      {"12345@srv@more", "12345@srv", OtherServer{"12345", "srv", ""}, false},
      {"12345/r@public", "12345@public", OtherServer{"12345", "public", client::builtin_rendezvous_key()}, true},
      {"@", "@", OtherServer{"", "", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto cfg = init(c.given);
    EXPECT_EQ(cfg.id, c.id);
    EXPECT_EQ(cfg.other_server, c.other);
    EXPECT_EQ(cfg.force_relay, c.relay);
    EXPECT_EQ(cfg.request_relay, c.relay);
    EXPECT_EQ(cfg.immediate_relay, c.relay);
    EXPECT_NE(cfg.session_id, 0u);
    EXPECT_EQ(static_cast<uint8_t>(cfg.direct), 2);
  }
}

TEST_F(SessionConfigTest, SavedPeerOptionsForceTheRelayAndFillTheServerKey) {
  save_peer("12345", [](PeerConfig& p) { p.options["force-always-relay"] = "Y"; });
  save_peer("777@srv", [](PeerConfig& p) { p.options["other-server-key"] = "saved"; });
  EXPECT_TRUE(init("12345").force_relay);
  EXPECT_EQ(init("777@srv").other_server->key, "saved");
  EXPECT_EQ(init("777@srv?key=given").other_server->key, "given");
}

TEST_F(SessionConfigTest, RelayFlagsFollowProxyAndWebsocket) {
  const struct {
    bool proxy;
    const char* websocket;
    bool request, immediate;
  } cases[] = {
      {false, "", false, false},
      {false, "Y", true, false},
      {true, "", true, true},
      {true, "N", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.proxy << c.websocket);
    Config::set_socks(c.proxy ? std::optional(wyq_common::config::Socks5Server{"127.0.0.1:1080", "", ""})
                              : std::nullopt);
    Config::set_options(c.websocket[0] ? std::map<std::string, std::string>{{"allow-websocket", c.websocket}}
                                       : std::map<std::string, std::string>{});
    auto cfg = init("12345");
    EXPECT_EQ(cfg.request_relay, c.request);
    EXPECT_EQ(cfg.immediate_relay, c.immediate);
  }
}

TEST_F(SessionConfigTest, ConnectionTokenForms) {
  const struct {
    const char* text;
    bool valid;
    PasswordSource source;
    uint64_t session;
  } cases[] = {
      {R"({"password":"pw","password_source":"Undefined","session_id":7})", true, {}, 7},
      {R"({"password":"pw","password_source":{"Undefined":null},"session_id":7})", true, {}, 7},
      {R"({"x":[1],"password":"pw","password_source":{"PersonalAb":"d"},"session_id":9})", true,
       {PasswordSource::PersonalAb{"d"}}, 9},
      {R"(["pw",{"SharedAb":"s"},18446744073709551615])", true, {PasswordSource::SharedAb{"s"}},
       18446744073709551615ull},
      {R"( {"password":"pw","password_source":"Undefined","session_id":0} )", true, {}, 0},
      {R"({"password":"pw","password":"x","password_source":"Undefined","session_id":7})", false, {}, 0},
      {R"({"password":"pw","password_source":{"SharedAb":"a","SharedAb":"b"},"session_id":7})", false, {}, 0},
      {R"({"password":"pw","password_source":"PersonalAb","session_id":7})", false, {}, 0},
      {R"({"password":"pw","password_source":{"PersonalAb":1},"session_id":7})", false, {}, 0},
      {R"({"password":"pw","password_source":{"SharedAb":"a","PersonalAb":"b"},"session_id":7})", false, {}, 0},
      {R"({"password":"pw","password_source":"Undefined","session_id":7} x)", false, {}, 0},
      {R"({"password":"pw","password_source":"Undefined"})", false, {}, 0},
      {R"({"password":1,"password_source":"Undefined","session_id":7})", false, {}, 0},
      {R"({"password":"pw","password_source":"Undefined","session_id":-1})", false, {}, 0},
      {R"({"password":"pw","password_source":"Undefined","session_id":1.5})", false, {}, 0},
      {R"(["pw","Undefined"])", false, {}, 0},
      {R"(["pw","Undefined",1,2])", false, {}, 0},
      {R"("pw")", false, {}, 0},
      {"", false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto token = ConnToken::parse(c.text);
    ASSERT_EQ(token.has_value(), c.valid);
    auto cfg = init("12345", c.text);
    if (!c.valid) {
      EXPECT_TRUE(cfg.password.empty());
      EXPECT_EQ(cfg.password_source, PasswordSource{});
      EXPECT_NE(cfg.session_id, 0u);
      continue;
    }
    EXPECT_EQ(token->password, "pw");
    EXPECT_EQ(token->password_source, c.source);
    EXPECT_EQ(cfg.password, bytes("pw"));
    EXPECT_EQ(cfg.password_source, c.source);
    if (c.session != 0) {
      EXPECT_EQ(cfg.session_id, c.session);
    } else {
      EXPECT_NE(cfg.session_id, 0u);
    }
  }
}

TEST_F(SessionConfigTest, InitializeResetsTheSessionState) {
  save_peer("12345", [](PeerConfig& p) { p.password = bytes("stored"); });
  SessionConfig c;
  c.restart_requested = true;
  c.restart_time = std::chrono::steady_clock::now();
  c.recording_allowed = false;
  c.recording_requested = true;
  c.terminal_admin = true;
  c.switch_confirmed = true;
  c.direct = client::RoadKind::Direct;
  c.initialize("12345", ConnType::Terminal, "uuid", "preset", std::nullopt);
  EXPECT_TRUE(c.remember);
  EXPECT_EQ(c.config.password, bytes("stored"));
  EXPECT_EQ(c.conn_type, ConnType::Terminal);
  EXPECT_FALSE(c.restart_requested);
  EXPECT_FALSE(c.restart_time);
  EXPECT_TRUE(c.recording_allowed);
  EXPECT_FALSE(c.recording_requested);
  EXPECT_FALSE(c.terminal_admin);
  EXPECT_FALSE(c.switch_confirmed);
  EXPECT_EQ(static_cast<uint8_t>(c.direct), 2);
  EXPECT_EQ(c.switch_uuid, "uuid");
  EXPECT_EQ(c.preset_password, "preset");
  EXPECT_FALSE(init("other").remember);
}

TEST_F(SessionConfigTest, TogglesAndRemoteDirectory) {
  save_peer("12345", [](PeerConfig& p) {
    p.view_only = true;
    p.options["view-only"] = "";  // the field decides, not the option
    p.options["custom-flag"] = "1";
    p.info.username = "bob";
    p.options["remote_dir"] = R"({"alice":"/a","bob":"/home/bob"})";
  });
  auto c = init("12345");
  EXPECT_TRUE(c.get_toggle_option("view-only"));
  EXPECT_FALSE(c.get_toggle_option("show-remote-cursor"));
  EXPECT_TRUE(c.get_toggle_option("custom-flag"));
  EXPECT_FALSE(c.get_toggle_option("absent"));
  EXPECT_EQ(c.remote_dir_option(), "/home/bob");
  for (const char* bad : {"", "[1]", R"({"bob":1})", "not json", R"({"alice":"/a"})"}) {
    c.config.options["remote_dir"] = bad;
    EXPECT_EQ(c.remote_dir_option(), "") << bad;
  }
}

TEST_F(SessionConfigTest, SettersKeepOtherWritersChangesAndWriteOnlyOnChange) {
  auto c = init("12345");
  c.set_option("a", "1");
  save_peer("12345", [](PeerConfig& p) { p.options["b"] = "other process"; });
  c.set_option("a", "1");  // unchanged: the file is not rewritten
  EXPECT_FALSE(c.config.options.contains("b"));
  c.set_option("a", "2");
  EXPECT_EQ(c.config.options.at("b"), "other process");
  EXPECT_EQ(PeerConfig::load("12345").options.at("a"), "2");
  c.set_option("a", "");
  EXPECT_EQ(PeerConfig::load("12345").options.at("a"), "");

  c.set_custom_resolution(-1, std::pair{1920, 1080});
  EXPECT_EQ(PeerConfig::load("12345").custom_resolutions.count("-1"), 1u);
  EXPECT_EQ(c.get_custom_resolution(-1), (std::pair{1920, 1080}));
  EXPECT_EQ(c.get_custom_resolution(0), std::nullopt);
  c.set_custom_resolution(-1, std::nullopt);
  EXPECT_EQ(c.get_custom_resolution(-1), std::nullopt);
  EXPECT_TRUE(PeerConfig::load("12345").custom_resolutions.empty());
}

TEST(KeyboardModes, SupportByVersionAndPlatform) {
  using message::KeyboardMode;
  const int64_t v120 = 1002000, v119 = 1001009;
  const struct {
    KeyboardMode mode;
    int64_t version;
    const char* platform;
    bool supported;
  } cases[] = {
      {KeyboardMode::Legacy, 0, "Android", true},   {KeyboardMode::Map, v120, "Linux", true},
      {KeyboardMode::Map, v120, "aNdRoId", false},  {KeyboardMode::Map, v119, "Linux", false},
      {KeyboardMode::Translate, v120, "Android", true}, {KeyboardMode::Auto, v119, "Windows", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client::is_keyboard_mode_supported(c.mode, c.version, c.platform), c.supported)
        << static_cast<int>(c.mode) << " " << c.version << " " << c.platform;
  }
}

TEST_F(SessionConfigTest, PeerInfoSetsTheKeyboardModeAndSavesThePeer) {
  const struct {
    const char* saved;
    const char* version;
    const char* platform;
    const char* result;
  } cases[] = {
      {"", "1.2.0", "Android", "legacy"}, {"", "1.2.0", "Linux", "map"},      {"", "1.1.9", "Linux", "legacy"},
      {"auto", "1.1.9", "Linux", "legacy"}, {"auto", "1.2.0", "Linux", "auto"}, {"odd", "1.1.9", "Linux", "odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.saved << " " << c.version << " " << c.platform);
    save_peer("12345", [&](PeerConfig& p) { p.keyboard_mode = c.saved; });
    auto cfg = init("12345/r");
    message::PeerInfo pi;
    pi.version = c.version;
    pi.platform = c.platform;
    pi.username = "bob";
    pi.encoding.mut().h264 = true;
    cfg.handle_peer_info(pi);
    const auto stored = PeerConfig::load("12345");
    EXPECT_EQ(stored.keyboard_mode, c.result);
    EXPECT_EQ(cfg.config, stored);
    EXPECT_EQ(stored.info.username, "bob");
    EXPECT_EQ(stored.options.at("force-always-relay"), "Y");
    EXPECT_TRUE(cfg.supported_encoding.h264);
    EXPECT_FALSE(cfg.features);
  }
}

TEST_F(SessionConfigTest, PasswordMemoryAfterLogin) {
  message::Hash hash;
  hash.salt = "salt";
  const auto shared_digest = [&] {
    auto d = base::session::first_digest("shared", "salt");
    return std::vector<uint8_t>(d.begin(), d.end());
  }();
  const struct {
    const char* what;
    bool remember;
    std::vector<uint8_t> password;
    PasswordSource source;
    std::vector<uint8_t> stored_before, stored_after;
  } cases[] = {
      {"typed and remembered", true, bytes("D"), {}, bytes("old"), bytes("D")},
      {"shared address-book password is never saved", true, shared_digest, {PasswordSource::SharedAb{"shared"}},
       {}, {}},
      {"not remembered: removed", false, bytes("D"), {}, bytes("old"), {}},
      {"personal address-book digest kept", false, bytes("D"), {PasswordSource::PersonalAb{"D"}}, {}, bytes("D")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    save_peer("12345", [&](PeerConfig& p) { p.password = c.stored_before; });
    auto cfg = init("12345");
    cfg.remember = c.remember;
    cfg.password = c.password;
    cfg.password_source = c.source;
    cfg.hash = hash;
    cfg.handle_peer_info(message::PeerInfo{});
    EXPECT_EQ(PeerConfig::load("12345").password, c.stored_after);
  }
}

TEST_F(SessionConfigTest, LoginRequestOptionsByKind) {
  save_peer("12345", [](PeerConfig& p) {
    p.show_remote_cursor = true;
    p.disable_audio = true;
    p.terminal_persistent = true;
    p.image_quality = "best";
    p.options["terminal-service-id"] = "svc";
    p.options["terminal-admin-service-id"] = "admin-svc";
    p.options["remote_show_hidden"] = "Y";
  });
  using Case = message::LoginRequest::UnionCase;
  const struct {
    ConnType kind;
    bool display_options;
    Case union_case;
  } cases[] = {
      {ConnType::DefaultConn, true, Case::kNone},        {ConnType::ViewCamera, true, Case::kViewCamera},
      {ConnType::FileTransfer, false, Case::kFileTransfer}, {ConnType::PortForward, false, Case::kPortForward},
      {ConnType::Rdp, false, Case::kPortForward},        {ConnType::Terminal, false, Case::kTerminal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto cfg = init("12345", std::nullopt, c.kind);
    const auto lr = cfg.create_login_request("user", "secret", bytes("digest"));
    EXPECT_EQ(lr.union_case(), c.union_case);
    EXPECT_EQ(lr.password.view(), "digest");
    EXPECT_EQ(lr.my_platform, "Linux");
    EXPECT_EQ(lr.username, "12345");
    EXPECT_EQ(lr.session_id, cfg.session_id);
    EXPECT_TRUE(lr.hwid.empty());
    EXPECT_EQ(lr.os_login.has(), c.kind == ConnType::Terminal);
    EXPECT_EQ(lr.option.has(), c.display_options || c.kind == ConnType::Terminal);
    if (c.display_options) {
      EXPECT_EQ(lr.option->image_quality, message::ImageQuality::Best);
      EXPECT_EQ(lr.option->show_remote_cursor, message::OptionMessage_BoolOption::Yes);
      EXPECT_EQ(lr.option->disable_audio, message::OptionMessage_BoolOption::Yes);
      EXPECT_EQ(lr.option->disable_clipboard, message::OptionMessage_BoolOption::NotSet);
      EXPECT_TRUE(lr.option->supported_decoding.has());
    }
    if (c.kind == ConnType::Terminal) {
      EXPECT_EQ(lr.os_login->username, "user");
      EXPECT_EQ(lr.os_login->password, "secret");
      EXPECT_EQ(lr.option->terminal_persistent, message::OptionMessage_BoolOption::Yes);
      EXPECT_EQ(lr.option->show_remote_cursor, message::OptionMessage_BoolOption::NotSet);
      EXPECT_EQ(lr.terminal().service_id, "svc");
      cfg.terminal_admin = true;
      EXPECT_EQ(cfg.create_login_request("", "", {}).terminal().service_id, "admin-svc");
    }
    if (c.kind == ConnType::FileTransfer) {
      EXPECT_TRUE(lr.file_transfer().show_hidden);
    }
  }
}

TEST_F(SessionConfigTest, ViewOnlyOverridesTheDisplayToggles) {
  save_peer("12345", [](PeerConfig& p) {
    p.view_only = true;
    p.lock_after_session_end = true;
    p.enable_file_copy_paste = true;
    p.show_my_cursor = true;
  });
  const auto o = *init("12345").create_login_request("", "", {}).option;
  using B = message::OptionMessage_BoolOption;
  EXPECT_EQ(o.show_remote_cursor, B::Yes);
  EXPECT_EQ(o.disable_clipboard, B::Yes);
  EXPECT_EQ(o.disable_keyboard, B::Yes);
  EXPECT_EQ(o.lock_after_session_end, B::NotSet);
  EXPECT_EQ(o.enable_file_transfer, B::NotSet);
  EXPECT_EQ(o.show_my_cursor, B::Yes);
}

TEST_F(SessionConfigTest, CustomImageQualityAbove100NeedsACustomServerOrADirectPath) {
  const struct {
    std::vector<int32_t> saved;
    uint8_t direct;
    const char* custom_server;
    int32_t sent;
  } cases[] = {
      {{150}, 2, "", 50 << 8},  {{150}, 0, "", 50 << 8},          {{150}, 1, "", 150 << 8},
      {{150}, 2, "rs.example:21116", 150 << 8}, {{}, 2, "", 50 << 8}, {{80}, 2, "", 80 << 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sent << " " << int(c.direct) << " " << c.custom_server);
    Config::set_options(c.custom_server[0]
                            ? std::map<std::string, std::string>{{"custom-rendezvous-server", c.custom_server}}
                            : std::map<std::string, std::string>{});
    // The UI side's copy holds the same options; the viewer reads the store's.
    ui_interface::option_cache().set(Config::get_options());
    save_peer("12345", [&](PeerConfig& p) {
      p.image_quality = "custom";
      p.custom_image_quality = c.saved;
    });
    auto cfg = init("12345");
    cfg.direct = static_cast<client::RoadKind>(c.direct);
    const auto o = *cfg.create_login_request("", "", {}).option;
    EXPECT_EQ(o.custom_image_quality, c.sent);
    EXPECT_EQ(o.image_quality, message::ImageQuality::NotSet);
  }
}

TEST_F(SessionConfigTest, NameAndIdentityFields) {
  wyq_common::config::LocalConfig::set_option("user_info", R"({"display_name":"alice   bob","name":"x"})");
  auto cfg = init("777@srv?key=k");
  auto lr = cfg.create_login_request("", "", {});
  EXPECT_EQ(lr.my_name, "Alice Bob");
  EXPECT_EQ(lr.username, "777");
  EXPECT_EQ(lr.my_id, Config::get_id() + "@" + Config::get_rendezvous_server());
  EXPECT_EQ(lr.version, "1.5.1");
  EXPECT_EQ(init("777").create_login_request("", "", {}).my_id, Config::get_id());
}

TEST_F(SessionConfigTest, DeviceIdIsPerPeerAndOnlyWhenTrustIsAsked) {
  auto a = init("111");
  auto b = init("222");
  EXPECT_TRUE(a.create_login_request("", "", {}).hwid.empty());
  EXPECT_TRUE(client::make_auth_2fa(a, "123456").hwid.empty());
  a.config.options["trust-this-device"] = "Y";
  b.config.options["trust-this-device"] = "Y";
  const auto ha = a.create_login_request("", "", {}).hwid;
  const auto hb = b.create_login_request("", "", {}).hwid;
  const auto auth_hwid_of = [](const SessionConfig& c) { return client::make_auth_2fa(c, "1").hwid; };
  EXPECT_EQ(ha.size(), 32u);
  EXPECT_EQ(auth_hwid_of(a), ha);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(ha, a.create_login_request("", "", {}).hwid);  // stable, so trust can be recognised
  const auto uuid = wyq_common::get_uuid();
  std::vector<uint8_t> uuid_digest(32);
  crypto_hash_sha256(uuid_digest.data(), uuid.data(), uuid.size());
  EXPECT_NE(ha, base::wire::Bytes(std::span<const uint8_t>(uuid_digest)));
  const auto auth = client::make_auth_2fa(a, "123456");
  EXPECT_EQ(auth.code, "123456");
  EXPECT_EQ(auth.hwid, ha);
}

TEST(SessionConfigRestart, WindowOf300Seconds) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::now();
  const struct {
    bool requested;
    bool has_time;
    std::chrono::milliseconds after;
    bool restarting;
  } cases[] = {
      {true, true, 0ms, true},     {true, true, 299999ms, true}, {true, true, 300000ms, false},
      {true, true, -5000ms, true}, {true, false, 0ms, false},    {false, true, 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    SessionConfig cfg;
    cfg.restart_requested = c.requested;
    if (c.has_time) cfg.restart_time = t0;
    EXPECT_EQ(cfg.is_restarting_remote_device(t0 + c.after), c.restarting);
  }
}

}  // namespace
