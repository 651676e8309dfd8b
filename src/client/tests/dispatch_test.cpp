// The session loop's handling of single peer frames, on a fake UI handler and a
// loopback stream whose far end the test reads.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/io_loop/io_loop.h"
#include "client/media/voice_call.h"
#include "media/audio_service.h"
#include "service/service.h"
#include "temp_home.h"
#include "wyq_common/config/peer_config.h"
#include "wyq_common/transport/transport.h"
#include "wyq_common/version.h"
#include "stream_pair.h"

namespace {

using client::ConnType;
using client::io_loop::IoLoop;
using client::io_loop::PeerConnection;
using client::session::Session;
using Calls = std::vector<std::string>;

// Every UI call as one line: "name|arg|arg".
class FakeUi final : public client::session::SessionUiHandler {
 public:
  void show_msgbox(std::string_view type, std::string_view title, std::string_view text) override {
    add("msgbox|" + std::string(type) + "|" + std::string(title) + "|" + std::string(text));
  }
  void show_peer_info(const message::PeerInfo&) override { add("peer_info"); }
  void hide_waiting() override {}
  void show_connected(ConnType) override {}
  void show_display_switch(const message::SwitchDisplay& sd) override {
    add("switch_display|" + std::to_string(sd.display));
  }
  void show_chat_message(std::string_view text) override { add("chat|" + std::string(text)); }
  void notify_switched_back(std::string_view id) override { add("switched_back|" + std::string(id)); }
  void notify_first_frame() override {}
  nlohmann::json end_event() const override { return {}; }
  void emit(nlohmann::json) override {}
  void withdraw_msgbox(std::string_view key) override { add("withdraw|" + std::string(key)); }
  void show_cursor_id(std::string_view id) override { add("cursor_id|" + std::string(id)); }
  void show_terminal_response(const message::TerminalResponse&) override { add("terminal"); }

  Calls take() {
    std::lock_guard l(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void add(std::string c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  Calls calls_;
};

// A microphone that has recorded a tone: the service's Opus encoder turns it into
// frames for the subscriber, after the stream format.
class FakeMicrophone final : public client::VoiceCallAudioInput {
 public:
  service::ConnId next_id() override { return 7; }
  void subscribe(const service::ConnSubscriber& sub) override {
    std::lock_guard l(mu_);
    ++subscribes;
    state_.subscribe(sub);
    message::Message format;
    format.mut_misc().mut_audio_format().sample_rate = media::audio_service::kSampleRate;
    format.mut_misc().mut_audio_format().channels = media::audio_service::kChannels;
    sub.send(std::make_shared<const message::Message>(std::move(format)));
    auto encoder = media::audio_service::Encoder::create();
    ASSERT_TRUE(encoder) << encoder.error().message;
    std::vector<float> pcm(media::audio_service::kFrameSamples);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.5f * std::sin(static_cast<float>(i) * 0.1f);
    for (int i = 0; i < 3; ++i) media::audio_service::encode_and_send_pcm(pcm, *encoder, state_);
  }
  void unsubscribe(service::ConnId id) override {
    std::lock_guard l(mu_);
    state_.unsubscribe(id);
    unsubscribed = true;
    cv_.notify_all();
  }
  bool wait_unsubscribed() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return unsubscribed; });
  }
  int subscribes = 0;
  bool unsubscribed = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  service::ConnServiceState state_{"audio", false};
};

class PeerMessageTest : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    client::set_voice_call_audio_input(mic_);
  }
  void TearDown() override {
    client::set_voice_call_audio_input(nullptr);
    test::TempHome::TearDown();
  }

  void start(ConnType kind = ConnType::DefaultConn, int displays = 2, std::string id = "123456789") {
    session_ = Session::create(ui_, std::move(id), kind, std::nullopt, std::nullopt, std::nullopt);
    loop_ = std::make_unique<IoLoop>(*session_);
    if (displays > 0) {
      message::PeerInfo pi;
      pi.version = "1.5.1";
      pi.platform = "Linux";
      pi.username = "ada";
      pi.displays.resize(displays);
      session_->config()->write([&](client::SessionConfig& c) {
        c.peer_info = pi;
        c.handle_peer_info(pi);
        return 0;
      });
    }
  }

  bool feed_bytes(const wyq_common::Bytes& frame) {
    bool result = false;
    asio::co_spawn(
        ctx_, [&]() -> asio::awaitable<void> { result = co_await loop_->handle_peer_message(frame, near_); },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    ctx_.run();
    ctx_.restart();
    return result;
  }
  bool feed(const message::Message& m) { return feed_bytes(m.write_to_bytes()); }
  bool feed(const message::Misc& misc) {
    message::Message m;
    m.set_misc(misc);
    return feed(m);
  }

  wyq_common::config::PeerConfig stored() { return wyq_common::config::PeerConfig::load("123456789"); }

  asio::io_context ctx_;
  std::pair<wyq_common::Stream, wyq_common::Stream> ends_ = test::stream_pair(ctx_);
  wyq_common::Stream& near_ = ends_.first;
  wyq_common::Stream& far_ = ends_.second;
  std::shared_ptr<FakeUi> ui_ = std::make_shared<FakeUi>();
  std::shared_ptr<FakeMicrophone> mic_ = std::make_shared<FakeMicrophone>();
  std::optional<Session> session_;
  std::unique_ptr<IoLoop> loop_;
};

TEST_F(PeerMessageTest, FramesWithoutAnEffectKeepTheSession) {
  start();
  std::vector<wyq_common::Bytes> frames = {{0xff, 0x01, 0x02}, message::Message{}.write_to_bytes()};
  message::Message m;
  m.mut_login_request().username = "x";
  frames.push_back(m.write_to_bytes());
  m.mut_mouse_event().x = 3;
  frames.push_back(m.write_to_bytes());
  m.mut_peer_info().hostname = "other";
  frames.push_back(m.write_to_bytes());
  m.mut_misc().set_refresh_video(true);
  frames.push_back(m.write_to_bytes());
  m.mut_misc().set_restart_remote_device(true);
  frames.push_back(m.write_to_bytes());
  for (const auto& f : frames) EXPECT_TRUE(feed_bytes(f));
  EXPECT_EQ(ui_->take(), Calls{});
  // Peer information counts only inside a login response.
  EXPECT_NE(session_->config()->read([](const client::SessionConfig& c) { return c.peer_info->hostname; }), "other");
}

TEST_F(PeerMessageTest, TestDelayIsEchoedOnlyWhenThePeerStartedIt) {
  start();
  message::Message from_us, from_peer;
  from_us.mut_test_delay().time = 1;
  from_us.mut_test_delay().from_client = true;
  from_peer.mut_test_delay().time = 2;
  from_peer.mut_test_delay().last_delay = 9;
  EXPECT_TRUE(feed(from_us));
  EXPECT_TRUE(feed(from_peer));
  wyq_common::NextItem got;
  asio::co_spawn(ctx_, [&]() -> asio::awaitable<void> { got = co_await far_.next(); }, asio::detached);
  ctx_.run();
  ctx_.restart();
  ASSERT_TRUE(got && *got);
  auto echoed = message::Message::parse_from_bytes(**got);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->test_delay().time, 2);
  EXPECT_EQ(echoed->test_delay().last_delay, 9u);
}

TEST_F(PeerMessageTest, PeerMessageBoxesAreLimitedToKnownTypes) {
  start();
  struct Case {
    const char* type;
    const char* link;
    Calls shown;
  };
  const Case cases[] = {
      {"custom-error", "tarnovel docs home", {"msgbox|custom-error|T|body"}},
      {"info", "file:///etc/passwd", {"msgbox|info|T|body"}},
      {"<b>html</b>", "", {}},
      {"input-password-x", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    message::Message m;
    m.mut_message_box().msgtype = c.type;
    m.mut_message_box().title = "T";
    m.mut_message_box().text = "body";
    m.mut_message_box().link = c.link;
    EXPECT_TRUE(feed(m));
    EXPECT_EQ(ui_->take(), c.shown);
  }
}

TEST_F(PeerMessageTest, CursorIdsAndTerminalResponses) {
  start();
  session_->config()->write([](client::SessionConfig& c) {
    c.version = wyq_common::version_to_number("1.5.0");
    return 0;
  });
  message::Message id;
  id.set_cursor_id(18446744073709551615ull);
  EXPECT_TRUE(feed(id));
  EXPECT_EQ(ui_->take(), Calls{"cursor_id|18446744073709551615"});

  // A peer before 1.5.0 numbers its cursors itself: an id it never sent an image
  // for stands for itself.
  session_->config()->write([](client::SessionConfig& c) {
    c.version = wyq_common::version_to_number("1.4.9");
    return 0;
  });
  EXPECT_TRUE(feed(id));
  EXPECT_EQ(ui_->take(), Calls{"cursor_id|18446744073709551615"});

  message::Message tr;
  tr.mut_terminal_response().mut_opened().success = true;
  tr.mut_terminal_response().mut_opened().service_id = "svc-1";
  EXPECT_TRUE(feed(tr));
  EXPECT_EQ(ui_->take(), Calls{"terminal"});
  EXPECT_EQ(stored().options["terminal-service-id"], "svc-1");
}

TEST_F(PeerMessageTest, LoginWithPeerInfoByKindAndVersion) {
  // A camera view needs the peer's camera feature, a terminal its terminal feature.
  struct Case {
    ConnType kind;
    const char* version;
    bool feature;
    bool go_on;
  };
  const Case cases[] = {
      {ConnType::ViewCamera, "1.3.8", false, false},
      {ConnType::ViewCamera, "1.3.9", true, true},
      {ConnType::ViewCamera, "1.3.9", false, false},
      {ConnType::Terminal, "1.4.0", false, false},
      {ConnType::Terminal, "1.4.1", true, true},
      {ConnType::DefaultConn, "1.3.8", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    start(c.kind, 0);
    message::Message m;
    auto& pi = m.mut_login_response().mut_peer_info();
    pi.version = c.version;
    pi.platform = "Linux";
    pi.username = "ada";
    pi.displays.resize(1);
    if (c.feature && c.kind == ConnType::ViewCamera) pi.platform_additions = R"({"support_view_camera":true})";
    if (c.feature && c.kind == ConnType::Terminal) pi.features.mut().terminal = true;
    EXPECT_EQ(feed(m), c.go_on);
    // Stored either way, so that the refusal knows the peer's version.
    EXPECT_EQ(session_->config()->read([](const client::SessionConfig& cfg) { return cfg.version; }),
              wyq_common::version_to_number(c.version));
    ui_->take();
  }
}

TEST_F(PeerMessageTest, CloseReasonEndsTheSessionWithItsTextCut) {
  start();
  message::Misc misc;
  misc.set_close_reason(std::string(5 * 1024, 'r'));
  EXPECT_FALSE(feed(misc));
  const auto calls = ui_->take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "msgbox|error|Connection Error|" + std::string(4096, 'r'));
}

TEST_F(PeerMessageTest, DisplaySwitchesOnlyToAnnouncedDisplays) {
  start(ConnType::DefaultConn, 2);
  for (int32_t display : {1, 2, -1, 0}) {
    message::Misc misc;
    misc.mut_switch_display().display = display;
    EXPECT_TRUE(feed(misc));
  }
  EXPECT_EQ(ui_->take(), (Calls{"switch_display|1", "switch_display|0"}));

  start(ConnType::DefaultConn, 0);  // no peer information yet: nothing is announced
  message::Misc misc;
  misc.mut_switch_display().display = 0;
  EXPECT_TRUE(feed(misc));
  EXPECT_EQ(ui_->take(), Calls{});
}

// A monitor added on the controlled side mid-session: its display check sends
// the new list as peer information, which gives the viewer the new display.
TEST_F(PeerMessageTest, ADisplayListSentDuringTheSessionReachesTheViewer) {
  start(ConnType::DefaultConn, 0);
  message::Message changed;
  changed.mut_peer_info().displays.resize(2);
  changed.mut_peer_info().hostname = "not taken";
  EXPECT_TRUE(feed(changed));
  EXPECT_EQ(ui_->take(), Calls{}) << "before the login it is no news";

  message::Message login;
  auto& pi = login.mut_login_response().mut_peer_info();
  pi.version = "1.5.1";
  pi.platform = "Linux";
  pi.username = "ada";
  pi.hostname = "desk";
  pi.displays.resize(1);
  ASSERT_TRUE(feed(login));
  ui_->take();
  EXPECT_TRUE(feed(changed));
  EXPECT_EQ(ui_->take(), Calls{"peer_info"});
  const auto stored = session_->config()->read([](const client::SessionConfig& c) { return *c.peer_info; });
  EXPECT_EQ(stored.displays.size(), 2u);
  EXPECT_EQ(stored.hostname, "desk");
  EXPECT_EQ(stored.username, "ada");
  // The new display can be switched to.
  message::Misc misc;
  misc.mut_switch_display().display = 1;
  EXPECT_TRUE(feed(misc));
  EXPECT_EQ(ui_->take(), Calls{"switch_display|1"});
}

TEST_F(PeerMessageTest, MiscMessages) {
  using Block = message::BackNotification_BlockInputState;
  struct Case {
    const char* what;
    std::function<void(message::Misc&)> fill;
    bool keyboard;
    Calls calls;
  };
  const std::string uac_key = "custom-uac-nocancel-Prompt-Please wait for confirmation of UAC...-";
  const Case cases[] = {
      {"chat", [](auto& m) { m.mut_chat_message().text = "hi"; }, true, {"chat|hi"}},
      {"uac", [](auto& m) { m.set_uac(true); }, true,
       {"msgbox|custom-uac-nocancel|Prompt|Please wait for confirmation of UAC..."}},
      {"uac without keyboard", [](auto& m) { m.set_uac(true); }, false, {"withdraw|" + uac_key}},
      {"uac off", [](auto& m) { m.set_uac(false); }, true, {"withdraw|" + uac_key}},
      {"elevated foreground", [](auto& m) { m.set_foreground_window_elevated(true); }, true,
       {"msgbox|custom-elevated-foreground-nocancel|Prompt|elevated_foreground_window_tip"}},
      {"elevation waits", [](auto& m) { m.set_elevation_response(""); }, true, {"msgbox|wait-uac||"}},
      {"elevation fails", [](auto& m) { m.set_elevation_response("denied"); }, true,
       {"msgbox|elevation-error|Elevation Error|denied"}},
      {"elevated without a request", [](auto& m) { m.set_portable_service_running(true); }, true, {}},
      {"block input failed",
       [](auto& m) { m.mut_back_notification().set_block_input_state(Block::BlkOnFailed); }, true,
       {"msgbox|custom-error|Block user input|Failed"}},
      {"unblock failed with details",
       [](auto& m) {
         m.mut_back_notification().set_block_input_state(Block::BlkOffFailed);
         m.mut_back_notification().details = "busy";
       },
       true, {"msgbox|custom-error|Unblock user input|busy"}},
      {"block input succeeded",
       [](auto& m) { m.mut_back_notification().set_block_input_state(Block::BlkOnSucceeded); }, true, {}},
      {"switch back unsolicited", [](auto& m) { m.mut_switch_back(); }, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    session_->set_peer_allows_keyboard(c.keyboard);
    message::Misc misc;
    c.fill(misc);
    EXPECT_TRUE(feed(misc));
    EXPECT_EQ(ui_->take(), c.calls);
  }
}

TEST_F(PeerMessageTest, SwitchBackIsHonouredOnceForATrustedSwitch) {
  wyq_common::log::Capture logs;
  start();
  message::Misc unsolicited;
  unsolicited.mut_switch_back();
  EXPECT_TRUE(feed(unsolicited));
  session_->config()->write([](client::SessionConfig& c) {
    c.switch_confirmed = true;
    return 0;
  });
  message::Misc misc;
  misc.mut_switch_back();
  EXPECT_TRUE(feed(misc));
  EXPECT_TRUE(feed(misc));
  EXPECT_EQ(ui_->take(), Calls{"switched_back|123456789"});
  EXPECT_EQ(logs.count("Ignored unsolicited SwitchBack from 123456789"), 2u);
}

TEST_F(PeerMessageTest, PermissionChanges) {
  using P = message::PermissionInfo_Permission;
  struct Case {
    int32_t permission;
    bool keyboard, clipboard, recording;
  };
  // Each case turns its permission off, from the defaults of a screen session.
  const Case cases[] = {
      {static_cast<int32_t>(P::Keyboard), false, true, true},
      {static_cast<int32_t>(P::Clipboard), true, false, true},
      {static_cast<int32_t>(P::Recording), true, true, false},
      {static_cast<int32_t>(P::Audio), true, true, true},
      {1, true, true, true},
      {9, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.permission);
    start();
    session_->config()->write([](client::SessionConfig& cfg) {
      cfg.recording_requested = true;
      return 0;
    });
    message::Misc misc;
    misc.mut_permission_info().permission = static_cast<P>(c.permission);
    misc.mut_permission_info().enabled = false;
    EXPECT_TRUE(feed(misc));
    EXPECT_EQ(session_->peer_allows_keyboard(), c.keyboard);
    EXPECT_EQ(session_->peer_allows_clipboard(), c.clipboard);
    const auto [allowed, requested] = session_->config()->read(
        [](const client::SessionConfig& cfg) { return std::pair(cfg.recording_allowed, cfg.recording_requested); });
    EXPECT_EQ(allowed, c.recording);
    EXPECT_EQ(requested, c.recording);  // a refused recording is no longer asked for
  }
  start();
  message::Misc misc;
  misc.mut_permission_info().permission = P::File;
  misc.mut_permission_info().enabled = true;
  EXPECT_TRUE(feed(misc));
  EXPECT_TRUE(session_->peer_allows_file_transfer());
}

TEST_F(PeerMessageTest, PrivacyModeNotifications) {
  using S = message::BackNotification_PrivacyModeState;
  struct Case {
    S state;
    const char* details;
    const char* impl_key;
    std::string box;
    bool privacy_after;      // from a stored privacy_mode of true
    const char* impl_after;  // "privacy-mode-impl-key" afterwards, from "old"
    bool go_on;
  };
  const Case cases[] = {
      {S::PrvOnSucceeded, "", "", "custom-nocancel|Privacy mode|Enter privacy mode", true, "privacy_mode_impl_mag",
       true},
      {S::PrvOnSucceeded, "", "impl_x", "custom-nocancel|Privacy mode|Enter privacy mode", true, "impl_x", true},
      {S::PrvOffFailed, "", "", "custom-error|Privacy mode|Failed to turn off", true, "old", true},
      {S::PrvOnFailed, "", "", "custom-error|Privacy mode|Failed", false, "old", true},
      {S::PrvOnFailedPlugin, "no plugin", "", "custom-error|Privacy mode|no plugin", false, "old", true},
      {S::PrvNotSupported, "", "", "custom-error|Privacy mode|Unsupported", false, "old", true},
      {S::PrvOffByPeer, "", "", "custom-error|Privacy mode|Peer exit", false, "old", true},
      {S::PrvOnByOther, "", "", "error|Connecting...|Someone turns on privacy mode, exit", true, "old", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box);
    start();
    session_->config()->write([&](client::SessionConfig& cfg) {
      cfg.update_peer_config([](wyq_common::config::PeerConfig& before) {
        before.privacy_mode = true;
        before.options["privacy-mode-impl-key"] = "old";
      });
      return 0;
    });
    message::Misc misc;
    misc.mut_back_notification().set_privacy_mode_state(c.state);
    misc.mut_back_notification().details = c.details;
    misc.mut_back_notification().impl_key = c.impl_key;
    EXPECT_EQ(feed(misc), c.go_on);
    EXPECT_EQ(ui_->take(), Calls{"msgbox|" + c.box});
    auto after = stored();
    EXPECT_EQ(after.privacy_mode, c.privacy_after);
    EXPECT_EQ(after.options["privacy-mode-impl-key"], c.impl_after);
    EXPECT_EQ(session_->config()->read([](const client::SessionConfig& cfg) { return cfg.config.privacy_mode; }),
              c.privacy_after);
  }
}

TEST_F(PeerMessageTest, VoiceCallResponsesThatStartNoCall) {
  struct Case {
    const char* what;
    ConnType kind;
    int64_t pending;
    int64_t answered;
    bool accepted;
  };
  const Case cases[] = {
      {"no request pending", ConnType::DefaultConn, 0, 0, true},
      {"another request time", ConnType::DefaultConn, 1000, 999, true},
      {"refused", ConnType::DefaultConn, 1000, 1000, false},
      {"file transfer", ConnType::FileTransfer, 1000, 1000, true},
      {"terminal", ConnType::Terminal, 1000, 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.kind);
    loop_->note_voice_call_request(c.pending);
    message::Message m;
    m.mut_voice_call_response().req_timestamp = c.answered;
    m.mut_voice_call_response().accepted = c.accepted;
    EXPECT_TRUE(feed(m));
    EXPECT_FALSE(loop_->voice_call_running());
    // The pending request is used up by the first answer, whatever it says.
    m.mut_voice_call_response().req_timestamp = c.pending;
    m.mut_voice_call_response().accepted = true;
    EXPECT_TRUE(feed(m));
    EXPECT_FALSE(loop_->voice_call_running());
  }
  EXPECT_EQ(mic_->subscribes, 0);
}

// The call through the whole loop: the peer accepts, the microphone's Opus frames
// reach the peer after the stream format, and the peer's hang-up ends the capture.
TEST_F(PeerMessageTest, VoiceCallForwardsOpusFramesUntilThePeerHangsUp) {
  start(ConnType::DefaultConn, 2, "127.0.0.1:1");  // an address peer: no insecure-connection prompt
  constexpr int64_t kRequest = 1234567;
  loop_->note_voice_call_request(kRequest);
  const uint32_t round = session_->round().begin();
  auto far = std::make_shared<wyq_common::Stream>(std::move(far_));
  int formats = 0, frames = 0;
  bool opus_data = true;
  asio::co_spawn(ctx_, loop_->run_established(PeerConnection{std::move(near_), true}, round), asio::detached);
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        message::Message accept;
        accept.mut_voice_call_response().req_timestamp = kRequest;
        accept.mut_voice_call_response().accepted = true;
        (void)co_await far->send(accept);
        while (frames < 3) {
          auto item = co_await far->next();
          if (!item || !*item) break;
          auto m = message::Message::parse_from_bytes(**item);
          if (!m) continue;
          if (m->has_misc() && m->misc().has_audio_format()) ++formats;
          if (m->has_audio_frame()) {
            ++frames;
            opus_data = opus_data && !m->audio_frame().data.empty();
          }
        }
        EXPECT_TRUE(loop_->voice_call_running());
        message::Message hang_up;
        hang_up.mut_voice_call_request().is_connect = false;
        (void)co_await far->send(hang_up);
        message::Message bye;
        bye.mut_misc().set_close_reason("bye");
        (void)co_await far->send(bye);
      },
      asio::detached);
  ctx_.run();
  EXPECT_EQ(formats, 1);
  EXPECT_EQ(frames, 3);
  EXPECT_TRUE(opus_data);
  EXPECT_EQ(mic_->subscribes, 1);
  EXPECT_FALSE(loop_->voice_call_running());
  EXPECT_TRUE(mic_->wait_unsubscribed());
}

}  // namespace
