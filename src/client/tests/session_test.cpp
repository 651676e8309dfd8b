#include "client/session/session.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pellam_viewer/handlers.h"
#include "pellam_viewer/slots.h"
#include "temp_home.h"
#include "text/utf8.h"
#include "wyq_common/log.h"
#include "wyq_common/config/peer_config.h"

namespace {

using client::ConnType;
using nlohmann::json;
using client::session::AutoLoginKind;
using client::session::CommandReceiver;
using client::session::Session;
using namespace std::chrono_literals;

struct Events {
  std::mutex mu;
  std::vector<json> list;
  pellam_viewer::EventSink sink() {
    return [this](const json& e) {
      std::lock_guard l(mu);
      list.push_back(e);
    };
  }
  std::vector<json> take() {
    std::lock_guard l(mu);
    return std::exchange(list, {});
  }
};

// A session with its page events, its queued commands and a clock the test moves.
class SessionTest : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    Session::set_clock([this] { return clock_; });
  }
  void TearDown() override {
    Session::set_clock(nullptr);
    pellam_viewer::ViewerScreenHandler::set_switch_back_task(nullptr);
    pellam_viewer::SCREEN_SESSION().set(std::nullopt);
    pellam_viewer::SWITCH_BACK_SESSION().set(std::nullopt);
    test::TempHome::TearDown();
  }

  Session make(ConnType kind, bool switch_sides = false, std::string id = "123456789") {
    std::shared_ptr<client::session::SessionUiHandler> handler;
    if (kind == ConnType::FileTransfer) {
      handler = std::make_shared<pellam_viewer::ViewerFilesHandler>(events_.sink());
    } else {
      handler = std::make_shared<pellam_viewer::ViewerScreenHandler>(events_.sink(), switch_sides);
    }
    auto s = Session::create(handler, std::move(id), kind, std::nullopt, std::nullopt, std::nullopt);
    s.set_sender(rx_.sender());
    return s;
  }

  std::vector<message::Misc> sent_misc() {
    std::vector<message::Misc> out;
    while (auto c = rx_.try_pop()) {
      if (auto* m = std::get_if<client::cmd::Message>(&*c); m && m->msg.has_misc()) out.push_back(m->msg.misc());
    }
    return out;
  }

  static std::vector<std::string> names(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("ev", ""));
    return out;
  }

  static message::PeerInfo peer(int displays, int current = 0, std::string platform = "Linux",
                                std::string version = "1.5.1") {
    message::PeerInfo pi;
    pi.username = "ada";
    pi.hostname = "desk";
    pi.platform = std::move(platform);
    pi.version = std::move(version);
    pi.current_display = current;
    pi.displays.resize(displays);
    return pi;
  }

  std::chrono::steady_clock::time_point clock_ = std::chrono::steady_clock::time_point{} + 1000h;
  Events events_;
  CommandReceiver rx_;
};

TEST_F(SessionTest, PermissionDefaultsFollowTheKind) {
  struct Case {
    ConnType kind;
    bool keyboard, files, clipboard;
  } cases[] = {
      {ConnType::DefaultConn, true, false, true},
      {ConnType::ViewCamera, true, false, true},
      {ConnType::FileTransfer, false, true, false},
  };
  for (const auto& c : cases) {
    auto s = make(c.kind);
    EXPECT_EQ(s.peer_allows_keyboard(), c.keyboard);
    EXPECT_EQ(s.peer_allows_file_transfer(), c.files);
    EXPECT_EQ(s.peer_allows_clipboard(), c.clipboard);
  }
}

TEST_F(SessionTest, CommandsAfterTheLoopEndedAreDropped) {
  auto s = make(ConnType::DefaultConn);
  s.set_sender(std::nullopt);
  s.refresh_video();
  EXPECT_FALSE(rx_.try_pop().has_value());
  {
    CommandReceiver gone;
    s.set_sender(gone.sender());
  }
  s.refresh_video();  // the receiver is gone: nothing to report, nothing thrown
  s.set_sender(rx_.sender());
  s.refresh_video();
  auto misc = sent_misc();
  ASSERT_EQ(misc.size(), 1u);
  EXPECT_TRUE(misc[0].has_refresh_video() && misc[0].refresh_video());
}

TEST_F(SessionTest, PathSeparator) {
  struct Case {
    std::string platform;
    bool remote;
    std::string sep;
  } cases[] = {
      {"Windows", true, "\\"}, {"Mac OS", true, "/"},  {"Linux", true, "/"},
      {"", true, "/"},         {"Windows", false, "/"},
  };
  for (const auto& c : cases) {
    auto s = make(ConnType::FileTransfer);
    s.config()->write([&](client::SessionConfig& cfg) { return cfg.config.info.platform = c.platform; });
    EXPECT_EQ(client::session::path_separator(s.config(), c.remote), c.sep) << c.platform << " " << c.remote;
  }
}

TEST_F(SessionTest, RemoteDirectoryIsTheCurrentPeerUsersEntry) {
  struct Case {
    std::optional<std::string> option;
    std::string dir;
  } cases[] = {
      {std::nullopt, ""},
      {"not json", ""},
      {R"(["/home/ada"])", ""},
      {R"({"bob":"/home/bob"})", ""},
      {R"({"ada":"/home/ada","bob":"/home/bob"})", "/home/ada"},
  };
  for (const auto& c : cases) {
    auto s = make(ConnType::FileTransfer);
    s.config()->write([&](client::SessionConfig& cfg) {
      cfg.config.info.username = "ada";
      if (c.option) cfg.config.options["remote_dir"] = *c.option;
      return 0;
    });
    EXPECT_EQ(s.get_option("remote_dir"), c.dir) << c.option.value_or("(absent)");
  }
}

TEST_F(SessionTest, RestartWindowIsUnder300Seconds) {
  auto s = make(ConnType::DefaultConn);
  const auto asked = clock_;
  s.config()->write([&](client::SessionConfig& c) {
    c.restart_requested = true;
    c.restart_time = asked;
    return 0;
  });
  struct Case {
    std::chrono::seconds after;
    bool restarting;
  } cases[] = {{0s, true}, {299s, true}, {300s, false}, {-5s, true}};
  for (const auto& c : cases) {
    clock_ = asked + c.after;
    EXPECT_EQ(s.is_restarting_remote_device(), c.restarting) << c.after.count();
  }
}

TEST_F(SessionTest, TextClipboardNeedsBothPermissionsAndNoBlockingToggle) {
  struct Case {
    bool keyboard, clipboard, disable_clipboard, view_only, allowed;
  } cases[] = {
      {true, true, false, false, true},  {false, true, false, false, false}, {true, false, false, false, false},
      {true, true, true, false, false},  {true, true, false, true, false},
  };
  for (const auto& c : cases) {
    auto s = make(ConnType::DefaultConn);
    s.set_peer_allows_keyboard(c.keyboard);
    s.set_peer_allows_clipboard(c.clipboard);
    s.config()->write([&](client::SessionConfig& cfg) {
      cfg.config.disable_clipboard = c.disable_clipboard;
      cfg.config.view_only = c.view_only;
      return 0;
    });
    EXPECT_EQ(s.may_sync_text_clipboard(), c.allowed)
        << c.keyboard << c.clipboard << c.disable_clipboard << c.view_only;
  }
}

TEST_F(SessionTest, SavedJobsAreLoggedReadJobsFirst) {
  auto saved = wyq_common::config::PeerConfig::defaults();
  saved.transfer.write_jobs = {R"({"id":2})"};
  saved.transfer.read_jobs = {"", R"({"id":1})"};
  saved.store_locked("123456789");
  auto s = make(ConnType::FileTransfer);
  wyq_common::log::Capture logs;
  s.load_last_jobs();
  std::vector<std::string> lines;
  for (const auto& r : logs.records())
    if (r.message.starts_with("restore ")) lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{R"(restore read_job: {"id":1})", R"(restore write_job: {"id":2})"}));
}

TEST_F(SessionTest, CurrentDisplayOutOfRangeIsShownAsZeroAndStoredAsReceived) {
  auto s = make(ConnType::DefaultConn);
  s.set_shared_text(0, "a");
  s.set_shared_text(1, "b");
  s.handle_peer_info(peer(3, 5));
  const auto events = events_.take();
  ASSERT_EQ(names(events), (std::vector<std::string>{"peer", "msgbox", "connected"}));
  EXPECT_EQ(events[0].dump(), R"({"currentDisplay":0,"displays":3,"ev":"peer","hostname":"desk","platform":"Linux"})");
  EXPECT_EQ(events[1].dump(),
            R"({"ev":"msgbox","text":"Connected, waiting for image...","title":"Successful","type":"success"})");
  s.config()->read([](const client::SessionConfig& c) {
    EXPECT_TRUE(c.peer_info.has_value() && c.peer_info->current_display == 5);
    return 0;
  });
  EXPECT_EQ(s.shared_text(0), "");
  EXPECT_EQ(s.shared_text(1), "");
}

TEST_F(SessionTest, PeerInfoByKind) {
  struct Case {
    ConnType kind;
    int displays;
    std::string username;
    bool windows_session;
    std::vector<std::string> events;
    std::string box_text;  // of the first msgbox, when there is one
  } cases[] = {
      {ConnType::ViewCamera, 0, "ada", false, {"msgbox"}, "No cameras"},
      {ConnType::DefaultConn, 0, "ada", false, {"msgbox"}, "No displays"},
      {ConnType::Terminal, 0, "ada", false, {"peer", "connected"}, ""},
      {ConnType::PortForward, 0, "ada", false, {"peer", "connected"}, ""},
      {ConnType::ViewCamera, 1, "ada", false, {"peer", "msgbox", "connected"}, "Connected, waiting for image..."},
      {ConnType::FileTransfer, 0, "", true, {"fs_peer", "fs_connected"}, ""},
      {ConnType::FileTransfer, 0, "", false, {"fs_msgbox"},
       "No active console user logged on, please connect and logon first."},
  };
  for (const auto& c : cases) {
    auto s = make(c.kind);
    auto pi = peer(c.displays);
    pi.username = c.username;
    if (c.windows_session) pi.windows_sessions.mut().sessions.emplace_back().name = "Console";
    s.handle_peer_info(pi);
    const auto events = events_.take();
    EXPECT_EQ(names(events), c.events) << static_cast<int>(c.kind);
    for (const auto& e : events)
      if (e["ev"].get<std::string>().ends_with("msgbox")) {
        EXPECT_EQ(e["text"], c.box_text);
        break;
      }
    s.config()->read([&](const client::SessionConfig& cfg) {
      EXPECT_TRUE(cfg.peer_info.has_value());
      return 0;
    });
  }
}

TEST_F(SessionTest, SavedResolutionIsRestoredInTheFormThePeerKnows) {
  auto saved = wyq_common::config::PeerConfig::defaults();
  saved.custom_resolutions["0"] = {1920, 1080};
  saved.store_locked("123456789");
  auto s = make(ConnType::DefaultConn);
  s.config()->write([&](client::SessionConfig& c) { return c.config = saved, 0; });

  s.handle_peer_info(peer(1, 0, "Linux", "1.2.4"));  // first login: no version stored yet
  auto misc = sent_misc();
  ASSERT_EQ(misc.size(), 1u);
  ASSERT_TRUE(misc[0].has_change_resolution());
  EXPECT_EQ(misc[0].change_resolution().width, 1920);
  EXPECT_EQ(misc[0].change_resolution().height, 1080);
  const auto req = s.last_change_display();
  EXPECT_EQ(req.requested_at, clock_);
  EXPECT_EQ(std::tie(req.display, req.width, req.height), std::make_tuple(0, 1920, 1080));

  s.handle_peer_info(peer(1, 0, "Linux", "1.2.4"));
  misc = sent_misc();
  ASSERT_EQ(misc.size(), 1u);
  ASSERT_TRUE(misc[0].has_change_display_resolution());
  const auto& dr = misc[0].change_display_resolution();
  EXPECT_EQ(dr.display, 0);
  EXPECT_EQ(dr.resolution.get().width, 1920);
  EXPECT_EQ(dr.resolution.get().height, 1080);
}

TEST_F(SessionTest, AutoLoginChoice) {
  struct Case {
    std::string auto_login, os_password;
    bool lock_after;
    std::string platform, version;
    std::optional<AutoLoginKind> kind;
  } cases[] = {
      {"Y", "pw", true, "Windows", "1.5.1", AutoLoginKind::OsLogin},
      {"Y", "pw", true, "Mac OS", "1.6.0", AutoLoginKind::OsLogin},
      {"Y", "pw", true, "Windows", "1.5.0", AutoLoginKind::Typing},
      {"Y", "pw", true, "Linux", "1.5.1", AutoLoginKind::Typing},
      {"Y", "", true, "Windows", "1.5.1", std::nullopt},
      {"", "pw", true, "Windows", "1.5.1", std::nullopt},
      {"Y", "pw", false, "Windows", "1.5.1", std::nullopt},
  };
  for (const auto& c : cases) {
    client::SessionConfig cfg;
    if (!c.auto_login.empty()) cfg.config.options["auto-login"] = c.auto_login;
    if (!c.os_password.empty()) cfg.config.options["os-password"] = c.os_password;
    cfg.config.lock_after_session_end = c.lock_after;
    EXPECT_EQ(Session::auto_login_kind(cfg, peer(1, 0, c.platform, c.version)), c.kind)
        << c.platform << " " << c.version << " " << c.auto_login << c.os_password << c.lock_after;
  }
}

TEST_F(SessionTest, AutoLoginRunsOnItsOwnThreadWithThePassword) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<AutoLoginKind, std::string>> got;
  auto s = make(ConnType::DefaultConn);
  s.set_auto_login_task([&](Session, AutoLoginKind kind, std::string password) {
    std::lock_guard l(mu);
    got.emplace(kind, std::move(password));
    cv.notify_all();
  });
  s.config()->write([](client::SessionConfig& c) {
    c.config.options["auto-login"] = "Y";
    c.config.options["os-password"] = "secret";
    c.config.lock_after_session_end = true;
    return 0;
  });
  s.handle_peer_info(peer(1, 0, "Windows", "1.5.1"));
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return got.has_value(); }));
  EXPECT_EQ(got->first, AutoLoginKind::OsLogin);
  EXPECT_EQ(got->second, "secret");
}

TEST_F(SessionTest, DisplayNoticeKeepsOnlyAConfirmedRequest) {
  struct Case {
    const char* name;
    std::chrono::seconds after;
    int32_t display, width, height;
    int32_t orig_width, orig_height;
    bool kept;
  } cases[] = {
      {"confirmed at 12 s", 12s, 0, 1920, 1080, 2560, 1440, true},
      {"late at 15 s", 15s, 0, 1920, 1080, 2560, 1440, false},
      {"other size", 1s, 0, 1280, 720, 2560, 1440, false},
      {"own resolution", 1s, 0, 1920, 1080, 1920, 1080, false},
      {"other display", 1s, 1, 1280, 720, 2560, 1440, true},
      {"clock went back", -3s, 0, 1920, 1080, 2560, 1440, true},
  };
  for (const auto& c : cases) {
    auto saved = wyq_common::config::PeerConfig::defaults();
    saved.custom_resolutions["0"] = {1920, 1080};
    saved.store_locked("123456789");
    auto s = make(ConnType::DefaultConn);
    s.config()->write([&](client::SessionConfig& cfg) { return cfg.config = saved, 0; });
    const auto asked = clock_;
    s.handle_peer_info(peer(2));
    (void)events_.take();
    clock_ = asked + c.after;
    message::SwitchDisplay sd;
    sd.display = c.display;
    sd.width = c.width;
    sd.height = c.height;
    sd.original_resolution.mut().width = c.orig_width;
    sd.original_resolution.mut().height = c.orig_height;
    s.handle_switch_display(sd);
    EXPECT_EQ(events_.take(), (std::vector<json>{{{"ev", "switch_display"}, {"display", c.display}}})) << c.name;
    const auto kept = s.config()->read([](const client::SessionConfig& cfg) { return cfg.get_custom_resolution(0); });
    EXPECT_EQ(kept.has_value(), c.kept) << c.name;
    EXPECT_EQ(wyq_common::config::PeerConfig::load("123456789").custom_resolutions.contains("0"), c.kept) << c.name;
    clock_ = asked;
  }
}

TEST_F(SessionTest, PasswordPromptsBecomePasswordEvents) {
  struct Case {
    ConnType kind;
    std::string type;
    json event;
  } cases[] = {
      {ConnType::DefaultConn, "input-password", {{"ev", "need_password"}, {"wrong", false}, {"accept", true}}},
      {ConnType::DefaultConn, "re-input-password", {{"ev", "need_password"}, {"wrong", true}, {"accept", false}}},
      {ConnType::DefaultConn, "custom-input-password", {{"ev", "need_password"}, {"wrong", false}, {"accept", true}}},
      {ConnType::DefaultConn,
       "terminal-admin-login-password",
       {{"ev", "msgbox"}, {"type", "terminal-admin-login-password"}, {"title", "T"}, {"text", "X"}}},
      {ConnType::FileTransfer, "input-password", {{"ev", "fs_need_password"}, {"wrong", false}, {"accept", true}}},
      {ConnType::FileTransfer, "re-input-password", {{"ev", "fs_need_password"}, {"wrong", true}, {"accept", false}}},
      {ConnType::FileTransfer, "error", {{"ev", "fs_msgbox"}, {"type", "error"}, {"title", "T"}, {"text", "X"}}},
  };
  for (const auto& c : cases) {
    make(c.kind).msgbox(c.type, "T", "X");
    EXPECT_EQ(events_.take(), std::vector<json>{c.event}) << c.type;
  }
}

TEST_F(SessionTest, PasswordPromptOnASwitchSidesViewClosesIt) {
  CommandReceiver screen_rx;
  auto screen = make(ConnType::DefaultConn);
  screen.set_sender(screen_rx.sender());
  pellam_viewer::SCREEN_SESSION().set(screen);
  for (std::string type : {"input-password", "re-input-password"}) {
    make(ConnType::DefaultConn, true).msgbox(type, "Password Required", "");
    EXPECT_EQ(events_.take(), (std::vector<json>{{{"ev", "msgbox"},
                                                   {"type", "error"},
                                                   {"title", "Password Required"},
                                                   {"text", "Lo scambio dei ruoli non è valido o è scaduto."}}}));
    auto cmd = screen_rx.try_pop();
    ASSERT_TRUE(cmd.has_value());
    EXPECT_TRUE(std::holds_alternative<client::cmd::Close>(*cmd));
  }
  // Without a screen session there is nothing to close, and the box still shows.
  pellam_viewer::SCREEN_SESSION().set(std::nullopt);
  make(ConnType::DefaultConn, true).msgbox("input-password", "P", "");
  EXPECT_EQ(events_.take().size(), 1u);
}

TEST_F(SessionTest, LoginErrors) {
  struct Case {
    std::string error;
    bool go_on;
    bool password_emptied;
    json event;
  } cases[] = {
      // A peer that takes passwords only: nobody there will accept instead.
      {"Empty Password", true, true, {{"ev", "need_password"}, {"wrong", false}, {"accept", false}}},
      {"Wrong Password", true, true, {{"ev", "need_password"}, {"wrong", true}, {"accept", false}}},
      {"2FA Required", true, false, {{"ev", "msgbox"}, {"type", "input-2fa"}, {"title", "2FA Required"}, {"text", ""}}},
      {"No Password Access",
       true,
       false,
       {{"ev", "msgbox"},
        {"type", "wait-remote-accept-nook"},
        {"title", "Prompt"},
        {"text", "Please wait for the remote side to accept your session request..."}}},
      {"Wayland login screen is not supported",
       true,
       false,
       {{"ev", "msgbox"},
        {"type", "error"},
        {"title", "Login Error"},
        {"text", "Login screen using Wayland is not supported"}}},
      {"Wrong password",
       false,
       false,
       {{"ev", "msgbox"}, {"type", "error"}, {"title", "Login Error"}, {"text", "Wrong password"}}},
  };
  for (const auto& c : cases) {
    auto s = make(ConnType::DefaultConn);
    s.config()->write([](client::SessionConfig& cfg) { return cfg.password = {1, 2, 3}, 0; });
    EXPECT_EQ(client::session::handle_login_error(s, c.error), c.go_on) << c.error;
    EXPECT_EQ(events_.take(), std::vector<json>{c.event}) << c.error;
    EXPECT_EQ(s.config()->read([](const client::SessionConfig& cfg) { return cfg.password.empty(); }),
              c.password_emptied)
        << c.error;
  }
}

TEST_F(SessionTest, WrongTwoFactorCodeForgetsTheTrustedDevice) {
  struct Case {
    std::string trust;
    bool written;
  } cases[] = {{"Y", true}, {"N", false}, {"", false}};
  for (const auto& c : cases) {
    const std::string id = "peer-" + c.trust;
    auto s = make(ConnType::DefaultConn, false, id);
    s.config()->write([&](client::SessionConfig& cfg) {
      if (!c.trust.empty()) cfg.config.options["trust-this-device"] = c.trust;
      return 0;
    });
    EXPECT_TRUE(client::session::handle_login_error(s, "Wrong 2FA Code"));
    EXPECT_EQ(events_.take(),
              (std::vector<json>{{{"ev", "msgbox"}, {"type", "input-2fa"}, {"title", "Wrong 2FA Code"}, {"text", ""}}}));
    EXPECT_EQ(std::filesystem::exists(wyq_common::config::PeerConfig::path(id)), c.written) << c.trust;
    if (c.written) {
      const auto saved = wyq_common::config::PeerConfig::load(id);
      EXPECT_EQ(saved.options.at("trust-this-device"), "");
      EXPECT_EQ(s.get_option("trust-this-device"), "");
    }
  }
}

TEST_F(SessionTest, PeerTextsArePlainAndBounded) {
  // 2500 two-byte characters: 5000 bytes, cut on a character boundary.
  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += "é";
  const auto cut = client::session::peer_text(long_text);
  EXPECT_LE(cut.size(), client::session::kPeerTextLimit);
  EXPECT_EQ(cut.size(), 4096u);
  EXPECT_TRUE(text::is_valid_utf8(cut));
  // A three-byte character that straddles the limit is dropped whole.
  const auto straddle = client::session::peer_text(std::string(4095, 'a') + "€x");
  EXPECT_EQ(straddle, std::string(4095, 'a'));

  EXPECT_EQ(client::session::peer_text("bad \xff\xfe end"), "bad \xEF\xBF\xBD\xEF\xBF\xBD end");

  auto s = make(ConnType::DefaultConn);
  s.msgbox("error", "<b>x</b>", long_text + "\xff");
  const auto events = events_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["title"], "<b>x</b>");
  EXPECT_EQ(events[0]["text"].get<std::string>(), cut);
  EXPECT_NO_THROW((void)events[0].dump());
  // A handler called directly still hands the page valid text.
  s.ui().show_msgbox("error", "t", "\xc3");
  EXPECT_EQ(events_.take().at(0)["text"], "\xEF\xBF\xBD");
}

TEST_F(SessionTest, ChatAndSwitchBackEvents) {
  // The switch back runs on a thread of its own; the real step would outlive the
  // test (asking the local server, then closing the session), so a recorder
  // stands in and is waited for.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> switched;
  pellam_viewer::ViewerScreenHandler::set_switch_back_task([&](Session first) {
    std::lock_guard l(mu);
    switched.push_back(first.config()->read([](const client::SessionConfig& c) { return c.id; }));
    cv.notify_all();
  });
  auto s = make(ConnType::DefaultConn, false, "555666777");
  s.ui().show_chat_message("hi <i>there</i>");
  s.ui().notify_switched_back("987");  // not a switched view: nothing
  pellam_viewer::SWITCH_BACK_SESSION().set(s);
  s.ui().notify_switched_back("987");
  EXPECT_EQ(events_.take(), (std::vector<json>{{{"ev", "chat"}, {"text", "hi <i>there</i>"}}, {{"ev", "switched_back"}}}));
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !switched.empty(); }));
  EXPECT_EQ(switched, std::vector<std::string>{"555666777"});
}

TEST(SessionBoxTypes, OnlyNamedTypesAreKnown) {
  for (auto t : {"error", "success", "input-password", "re-input-password", "input-2fa", "wait-remote-accept-nook",
                 "restarting", "terminal-admin-login", "custom-nocancel", "nook-nocancel-hasclose"})
    EXPECT_TRUE(client::session::is_known_box_type(t)) << t;
  for (auto t : {"", "<script>", "Error", "error ", "html"})
    EXPECT_FALSE(client::session::is_known_box_type(t)) << t;
}

}  // namespace
