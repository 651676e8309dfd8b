// Session scopes: the login fingerprint, which messages each kind of session
// accepts, the camera and terminal option filters, the alarm record and the
// terminal-service owner check.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/core/session_scope.h"
#include "wyq_common/log.h"

namespace {

using namespace server;
using message::LoginRequest;
using message::Message;
using message::OptionMessage;
using BoolOption = message::OptionMessage::BoolOption;
using message::ImageQuality;

LoginRequest base_request() {
  LoginRequest r;
  r.my_id = "123456789";
  r.my_name = "alice";
  r.password = base::wire::Bytes("digest");
  return r;
}

TEST(ClassifyLoginScope, IgnoresCredentialsAndNamesButNotTheTarget) {
  const auto base = classify_login_scope(base_request());
  struct Case {
    const char* what;
    std::function<void(LoginRequest&)> change;
    bool same;
  };
  auto ft = [](std::string dir, bool hidden) {
    return [=](LoginRequest& r) {
      r.mut_file_transfer().dir = dir;
      r.mut_file_transfer().show_hidden = hidden;
    };
  };
  auto pf = [](std::string host, int32_t port, bool mux) {
    return [=](LoginRequest& r) {
      auto& p = r.mut_port_forward();
      p.host = host;
      p.port = port;
      p.multiplex = mux;
    };
  };
  const std::vector<Case> cases = {
      {"name", [](LoginRequest& r) { r.my_name = "bob"; }, true},
      {"password", [](LoginRequest& r) { r.password = base::wire::Bytes("other"); }, true},
      {"hwid and options", [](LoginRequest& r) { r.hwid = base::wire::Bytes("hw"); r.option.mut().custom_fps = 5; }, true},
      {"id", [](LoginRequest& r) { r.my_id = "123456780"; }, false},
      {"camera", [](LoginRequest& r) { r.mut_view_camera(); }, false},
      {"file transfer", ft("/home", false), false},
      {"terminal", [](LoginRequest& r) { r.mut_terminal(); }, false},
      {"port forward", pf("", 0, false), false},
  };
  for (const auto& c : cases) {
    auto r = base_request();
    c.change(r);
    EXPECT_EQ(classify_login_scope(r) == base, c.same) << c.what;
  }

  // Within one kind every part of the target counts.
  auto with = [](const std::function<void(LoginRequest&)>& f) {
    auto r = base_request();
    f(r);
    return classify_login_scope(r);
  };
  EXPECT_EQ(with(ft("/home", false)), with(ft("/home", false)));
  EXPECT_NE(with(ft("/home", false)), with(ft("/home", true)));
  EXPECT_NE(with(ft("/home", false)), with(ft("/tmp", false)));
  EXPECT_NE(with(pf("h", 22, false)), with(pf("h", 23, false)));
  EXPECT_NE(with(pf("h", 22, false)), with(pf("h", 22, true)));
  EXPECT_NE(with(pf("h", 22, false)), with(pf("g", 22, false)));
  EXPECT_NE(with([](LoginRequest& r) { r.mut_terminal().service_id = "a"; }),
            with([](LoginRequest& r) { r.mut_terminal().service_id = "b"; }));
  // Items are length-prefixed: moving bytes from the id into the directory shows.
  EXPECT_NE(with([&](LoginRequest& r) { r.my_id = "1"; ft("23", false)(r); }),
            with([&](LoginRequest& r) { r.my_id = "12"; ft("3", false)(r); }));
}

TEST(SessionKind, TextsAndConversions) {
  EXPECT_EQ(session_kind_text(SessionKind::Unknown), "unknown");
  EXPECT_EQ(session_kind_text(SessionKind::ViewCamera), "view_camera");
  EXPECT_EQ(session_kind_from_byte(kNoLoginKind), SessionKind::Unknown);
  EXPECT_EQ(session_kind_from_byte(4), SessionKind::Terminal);
  EXPECT_EQ(session_kind_from_byte(9), SessionKind::Unknown);
  EXPECT_EQ(to_session_kind(AuthorizedConnType::PortForward), SessionKind::PortForward);
  auto r = base_request();
  EXPECT_EQ(login_kind_name(r), "remote");
  r.mut_port_forward();
  EXPECT_EQ(login_kind_name(r), "port_forward");
  EXPECT_EQ(login_session_kind(r), SessionKind::PortForward);
}

Message misc(const std::function<void(message::Misc&)>& f) {
  Message m;
  f(m.mut_misc());
  return m;
}
Message of(const std::function<void(Message&)>& f) {
  Message m;
  f(m);
  return m;
}
Message option(const std::function<void(OptionMessage&)>& f) {
  return misc([&](message::Misc& x) { f(x.mut_option()); });
}

TEST(MessageScopeViolation, EachKindAcceptsItsOwnMessages) {
  using K = SessionKind;
  const auto empty = Message{};
  const auto test_delay = of([](Message& m) { m.mut_test_delay(); });
  const auto login = of([](Message& m) { m.mut_login_request(); });
  const auto close = misc([](message::Misc& x) { x.set_close_reason("bye"); });
  const auto mouse = of([](Message& m) { m.mut_mouse_event(); });
  const auto clipboard = of([](Message& m) { m.mut_clipboard(); });
  const auto file_action = of([](Message& m) { m.mut_file_action(); });
  const auto pf_channel = of([](Message& m) { m.mut_port_forward_channel(); });
  const auto terminal_action = of([](Message& m) { m.mut_terminal_action(); });
  const auto peer_info = of([](Message& m) { m.mut_peer_info(); });
  const auto refresh = misc([](message::Misc& x) { x.set_refresh_video(true); });
  const auto chat = misc([](message::Misc& x) { x.mut_chat_message(); });
  const auto follow = misc([](message::Misc& x) { x.set_follow_current_display(1); });
  const auto permission = misc([](message::Misc& x) { x.mut_permission_info(); });
  const auto empty_misc = misc([](message::Misc&) {});
  const auto decoding_only = option([](OptionMessage& o) { o.supported_decoding.mut(); });
  const auto decoding_and_quality = option([](OptionMessage& o) {
    o.supported_decoding.mut();
    o.image_quality = ImageQuality::Best;
  });
  const auto persistent_yes = option([](OptionMessage& o) { o.terminal_persistent = BoolOption::Yes; });
  const auto my_cursor = option([](OptionMessage& o) { o.show_my_cursor = BoolOption::Yes; });
  const auto camera_quality = option([](OptionMessage& o) { o.image_quality = ImageQuality::Low; });

  struct Case {
    K kind;
    const Message* msg;
    std::optional<std::string> want;  // none: allowed
  };
  const std::optional<std::string> ok;
  const std::vector<Case> cases = {
      // Before authorisation only the login family and the close reason pass.
      {K::Unknown, &login, ok},
      {K::Unknown, &test_delay, ok},
      {K::Unknown, &close, ok},
      {K::Unknown, &empty, "session.auth_type"},
      {K::Unknown, &mouse, "session.auth_type"},
      {K::Unknown, &refresh, "session.auth_type"},
      // The full remote desktop takes anything.
      {K::Remote, &empty, ok},
      {K::Remote, &peer_info, ok},
      {K::Remote, &my_cursor, ok},
      {K::Remote, &follow, ok},
      // File transfer.
      {K::FileTransfer, &file_action, ok},
      {K::FileTransfer, &clipboard, ok},
      {K::FileTransfer, &decoding_only, ok},
      {K::FileTransfer, &refresh, ok},
      {K::FileTransfer, &close, ok},
      {K::FileTransfer, &decoding_and_quality, "misc.option"},
      {K::FileTransfer, &mouse, "mouse_event"},
      {K::FileTransfer, &empty, "empty"},
      {K::FileTransfer, &chat, "misc.chat_message"},
      {K::FileTransfer, &empty_misc, "misc.empty"},
      // Port forward.
      {K::PortForward, &pf_channel, ok},
      {K::PortForward, &decoding_only, ok},
      {K::PortForward, &clipboard, "clipboard"},
      {K::PortForward, &file_action, "file_action"},
      // Camera view.
      {K::ViewCamera, &mouse, ok},
      {K::ViewCamera, &chat, ok},
      {K::ViewCamera, &camera_quality, ok},
      {K::ViewCamera, &decoding_only, ok},
      {K::ViewCamera, &follow, "misc.follow_current_display"},
      {K::ViewCamera, &permission, "misc.other"},
      {K::ViewCamera, &file_action, "file_action"},
      {K::ViewCamera, &empty, "empty"},
      {K::ViewCamera, &my_cursor, "misc.option"},
      {K::ViewCamera, &peer_info, "message.other"},
      // Terminal.
      {K::Terminal, &terminal_action, ok},
      {K::Terminal, &persistent_yes, ok},
      {K::Terminal, &decoding_only, ok},
      {K::Terminal, &chat, ok},
      {K::Terminal, &clipboard, ok},
      {K::Terminal, &my_cursor, "misc.option"},
      {K::Terminal, &camera_quality, "misc.option"},
      {K::Terminal, &pf_channel, "port_forward_channel"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(message_scope_violation(c.kind, *c.msg), c.want)
        << "case " << i << " kind " << session_kind_text(c.kind) << " message " << message_kind_name(*c.msg);
  }
}

TEST(CameraScopeOptions, KeepsOnlyValidViewingOptions) {
  OptionMessage o;
  o.image_quality = ImageQuality(7);  // not a quality
  o.custom_image_quality = -5;
  o.custom_fps = 30;
  o.disable_audio = BoolOption(5);
  auto r = camera_scope_options(o);
  EXPECT_TRUE(r.has_any);  // the frame rate
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.reduced.image_quality, ImageQuality::NotSet);
  EXPECT_EQ(r.reduced.custom_image_quality, 0);
  EXPECT_EQ(r.reduced.custom_fps, 30);
  EXPECT_EQ(r.reduced.disable_audio, BoolOption::NotSet);

  OptionMessage nothing;
  nothing.custom_fps = -1;
  EXPECT_FALSE(camera_scope_options(nothing).has_any);

  // Anything the camera view cannot honour is an error, and is dropped.
  OptionMessage more;
  more.image_quality = ImageQuality::Balanced;
  more.supported_decoding.mut().ability_vp9 = 1;
  more.disable_audio = BoolOption::Yes;
  more.block_input = BoolOption::Yes;
  r = camera_scope_options(more);
  EXPECT_EQ(r.error, "login.option");
  EXPECT_TRUE(r.has_any);
  OptionMessage want;
  want.image_quality = ImageQuality::Balanced;
  want.supported_decoding.mut().ability_vp9 = 1;
  want.disable_audio = BoolOption::Yes;
  EXPECT_EQ(r.reduced, want);
}

TEST(TerminalScopeOptions, KeepsOnlyThePersistenceSwitch) {
  struct Case {
    std::function<void(OptionMessage&)> set;
    bool has_any;
    BoolOption kept;
    bool error;
  };
  const std::vector<Case> cases = {
      {[](OptionMessage&) {}, false, BoolOption::NotSet, false},
      {[](OptionMessage& o) { o.terminal_persistent = BoolOption::Yes; }, true, BoolOption::Yes, false},
      {[](OptionMessage& o) { o.terminal_persistent = BoolOption::No; }, true, BoolOption::No, false},
      {[](OptionMessage& o) { o.terminal_persistent = BoolOption(3); }, false, BoolOption::NotSet, true},
      {[](OptionMessage& o) {
         o.terminal_persistent = BoolOption::Yes;
         o.custom_fps = 1;
       },
       true, BoolOption::Yes, true},
      {[](OptionMessage& o) { o.supported_decoding.mut(); }, false, BoolOption::NotSet, true},
      {[](OptionMessage& o) { o.show_my_cursor = BoolOption::No; }, false, BoolOption::NotSet, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    OptionMessage o;
    cases[i].set(o);
    const auto r = terminal_scope_options(o);
    EXPECT_EQ(r.has_any, cases[i].has_any) << i;
    EXPECT_EQ(r.error.has_value(), cases[i].error) << i;
    OptionMessage want;
    want.terminal_persistent = cases[i].kept;
    EXPECT_EQ(r.reduced, want) << i;
  }
}

TEST(ScopeViolationAlarm, NamesPeerSessionAndMessage) {
  const auto info = scope_violation_alarm_info("111", "bob", "10.0.0.2", SessionKind::FileTransfer, "mouse_event");
  EXPECT_EQ(info, (nlohmann::json{{"id", "111"},
                                  {"name", "bob"},
                                  {"ip", "10.0.0.2"},
                                  {"conn_type", "file_transfer"},
                                  {"message", "mouse_event"}}));
  EXPECT_EQ(kScopeViolationAlarm, 9);
}

TEST(CheckTerminalServiceUser, EndsOnlyATerminalSessionOfAUserService) {
  int lookups = 0;
  std::optional<bool> answer;
  TerminalServiceIsUser lookup = [&](std::string_view id) {
    ++lookups;
    EXPECT_EQ(id, "svc-1");
    return answer;
  };

  bool checked = false;
  EXPECT_EQ(check_terminal_service_user(SessionKind::Remote, checked, "svc-1", "1.2.3.4", 5, lookup),
            TerminalUserCheck::Continue);
  EXPECT_FALSE(checked);
  EXPECT_EQ(lookups, 0);

  for (auto a : {std::optional<bool>(), std::optional<bool>(false)}) {
    answer = a;
    checked = false;
    EXPECT_EQ(check_terminal_service_user(SessionKind::Terminal, checked, "svc-1", "1.2.3.4", 5, lookup),
              TerminalUserCheck::Continue);
    EXPECT_TRUE(checked);
  }

  wyq_common::log::Capture capture;
  answer = true;
  checked = false;
  EXPECT_EQ(check_terminal_service_user(SessionKind::Terminal, checked, "svc-1", "1.2.3.4", 5, lookup),
            TerminalUserCheck::EndSession);
  EXPECT_EQ(capture.count_containing(
                "Terminal service user mismatch: ip=1.2.3.4 conn_id=5 service_is_user=true has_service_token=false."),
            1u);
  // Once per connection.
  const int before = lookups;
  EXPECT_EQ(check_terminal_service_user(SessionKind::Terminal, checked, "svc-1", "1.2.3.4", 5, lookup),
            TerminalUserCheck::Continue);
  EXPECT_EQ(lookups, before);
}

}  // namespace
