// The viewer process's window and commands against recording fakes of the
// framework: titles, the one start per process, input before and after it, the
// password a file panel gets, and the exits.

#include "viewer_window.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/session/session.h"
#include "fake_webview.h"
#include "pellam_viewer/handlers.h"
#include "pellam_viewer/slots.h"
#include "temp_home.h"

namespace {

using client::session::CommandReceiver;
using client::session::Session;
using nlohmann::json;

class Channel final : public webview::Channel {
 public:
  void send(const json& m) override { messages.push_back(m); }
  bool send_bytes(std::span<const uint8_t> b, bool) override {
    bytes.emplace_back(b.begin(), b.end());
    return true;
  }
  std::vector<json> messages;
  std::vector<std::vector<uint8_t>> bytes;
};

class ViewerWindow : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    for (auto* slot :
         {&pellam_viewer::SCREEN_SESSION(), &pellam_viewer::FILES_SESSION(), &pellam_viewer::SWITCH_BACK_SESSION()})
      slot->set(std::nullopt);
    // A channel for every key the call carries; the sessions are recorded, not run.
    hooks_.channel = [this](const webview::CallPtr& call, const char* key) -> std::shared_ptr<webview::Channel> {
      if (!call->args().contains(key)) return nullptr;
      channels_.push_back(std::make_shared<Channel>());
      return channels_.back();
    };
    hooks_.run_session = [this](Session s) { started_.push_back(std::move(s)); };
  }
  void TearDown() override {
    for (auto* slot :
         {&pellam_viewer::SCREEN_SESSION(), &pellam_viewer::FILES_SESSION(), &pellam_viewer::SWITCH_BACK_SESSION()})
      slot->set(std::nullopt);
    started_.clear();
    test::TempHome::TearDown();
  }

  std::shared_ptr<fake::Call> call(const std::string& name, json args = json::object()) {
    auto c = std::make_shared<fake::Call>(name, std::move(args), "viewer");
    EXPECT_TRUE(viewer::invoke_handler(app_, c, hooks_)) << name;
    return c;
  }
  std::shared_ptr<fake::Call> start() {
    return call("viewer_start", {{"onTile", {{"__channel", 1}}}, {"onEvent", {{"__channel", 2}}}});
  }

  fake::App app_;
  viewer::Hooks hooks_;
  std::vector<std::shared_ptr<Channel>> channels_;
  std::vector<Session> started_;
};

TEST(ViewerTitle, ConnectAndSwitchSides) {
  EXPECT_EQ(viewer::window_title("Pellam-Tarnovel", "123456789", false), "Pellam-Tarnovel — 123456789");
  EXPECT_EQ(viewer::window_title("Pellam-Tarnovel", "123456789", true),
            "Pellam-Tarnovel — computer del tecnico (123456789)");
}

TEST(ViewerSetup, OneFocusedWindowOnTheViewerRoute) {
  fake::App app;
  ASSERT_TRUE(viewer::setup(app, "T — 1"));
  ASSERT_TRUE(app.last);
  const auto& o = app.last->options;
  EXPECT_EQ(o.label, "viewer");
  EXPECT_EQ(o.url, "index.html#viewer");
  EXPECT_EQ(o.title, "T — 1");
  EXPECT_EQ(std::vector<double>({o.width, o.height, o.min_width, o.min_height}),
            std::vector<double>({1280, 800, 640, 400}));
  EXPECT_FALSE(o.centered);
  EXPECT_TRUE(o.cover);
  EXPECT_EQ(app.last->log, std::vector<std::string>{"focus"});
  fake::App refusing;
  refusing.fail_window = true;
  EXPECT_FALSE(viewer::setup(refusing, "T"));

  // On a screen smaller than the window it fits the screen, toolbar and all.
  const struct {
    webview::Monitor monitor;
    std::vector<std::string> log;
  } screens[] = {{{1280, 800, 1.0}, {"size 1256x752", "center", "focus"}},
                 {{1024, 768, 1.0}, {"size 1000x720", "center", "focus"}},
                 {{1920, 1080, 1.0}, {"focus"}}};
  for (const auto& c : screens) {
    fake::App small;
    small.monitor = c.monitor;
    ASSERT_TRUE(viewer::setup(small, "T"));
    EXPECT_EQ(small.last->log, c.log) << c.monitor.width << "x" << c.monitor.height;
  }
}

// The session speaks in English keys and texts; the window's page shows them in Italian.
TEST_F(ViewerWindow, MessageBoxesReachThePageInItalian) {
  viewer::prepare("123456789", {false, ""});
  ASSERT_EQ(start()->resolved, json(nullptr));
  ASSERT_EQ(started_.size(), 1u);
  ASSERT_EQ(channels_.size(), 2u);
  auto& ui = started_[0].ui();
  ui.show_msgbox("error", "Connection Error", "Failed to connect via rendezvous server: Please try later");
  ui.show_msgbox("error", "Connection Error", "Closed manually by the peer");
  ui.show_msgbox("wait-remote-accept-nook", "Prompt",
                 "Please wait for the remote side to accept your session request...");
  ui.show_chat_message("Please try later");
  const auto& got = channels_[1]->messages;
  ASSERT_EQ(got.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> boxes = {
      {"Errore di connessione", "Connessione tramite server di rendezvous non riuscita: Riprova più tardi"},
      {"Errore di connessione", "Chiusa manualmente dal dispositivo remoto"},
      {"Richiesta", "Attendi che il lato remoto accetti la richiesta di sessione..."},
  };
  for (size_t i = 0; i < boxes.size(); ++i) {
    EXPECT_EQ(got[i].value("title", ""), boxes[i].first) << got[i].dump();
    EXPECT_EQ(got[i].value("text", ""), boxes[i].second) << got[i].dump();
  }
  // What the peer's person writes is theirs: a chat line is never translated.
  EXPECT_EQ(got[3].value("text", ""), "Please try later");
}

TEST_F(ViewerWindow, OneStartPerProcessWithTheConnectPassword) {
  viewer::prepare("123456789", {false, "pw 1"});
  auto first = start();
  EXPECT_EQ(first->resolved, json(nullptr));
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].start_password, "pw 1");
  EXPECT_FALSE(dynamic_cast<pellam_viewer::ViewerScreenHandler&>(started_[0].ui()).switch_sides());
  EXPECT_TRUE(started_[0].is_default());
  auto second = start();
  EXPECT_EQ(second->rejected, "visione già avviata");
  EXPECT_EQ(started_.size(), 1u);
  // The first session stays in its slot.
  EXPECT_TRUE(pellam_viewer::SCREEN_SESSION().get());
  EXPECT_TRUE(pellam_viewer::SWITCH_BACK_SESSION().get());
}

// The process connects while its page loads: what the session said meanwhile, and
// its picture, reach the page that comes; a second start is still refused.
TEST_F(ViewerWindow, AnEarlySessionWaitsForItsPage) {
  viewer::prepare("123456789", {false, "pw 1"});
  viewer::start_early(hooks_);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].start_password, "pw 1");
  EXPECT_TRUE(pellam_viewer::SCREEN_SESSION().get());
  auto& ui = started_[0].ui();
  ui.show_msgbox("error", "Connection Error", "Closed manually by the peer");
  std::vector<uint8_t> frame(130 * 200 * 4, 0x40);
  ui.show_frame(0, frame, 200, 130);
  EXPECT_TRUE(channels_.empty());

  ASSERT_EQ(start()->resolved, json(nullptr));
  EXPECT_EQ(started_.size(), 1u) << "the page takes the running session";
  ASSERT_EQ(channels_.size(), 2u);
  const auto& events = channels_[1]->messages;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].value("text", ""), "Chiusa manualmente dal dispositivo remoto");
  EXPECT_EQ(events[1], json({{"ev", "display"}, {"height", 130}, {"width", 200}}));
  EXPECT_EQ(channels_[0]->bytes.size(), 3u) << "the whole picture in rows of 64-pixel cells";
  // Now the session speaks to the page directly.
  ui.show_chat_message("ciao");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].value("text", ""), "ciao");

  EXPECT_EQ(start()->rejected, "visione già avviata");
  EXPECT_EQ(started_.size(), 1u);
}

// Before its page the window draws the picture itself, from the frame it was made
// after and each one that follows, until the page says it shows its own.
TEST_F(ViewerWindow, TheWindowDrawsTheEarlyPictureUntilThePageShowsIt) {
  viewer::prepare("123456789", {false, "pw 1"});
  viewer::start_early(hooks_);
  auto& ui = started_[0].ui();
  // BGRA from the decoder; the window gets RGBA.
  auto frame = [](uint8_t blue, uint8_t red) {
    std::vector<uint8_t> f(130 * 200 * 4);
    for (size_t i = 0; i < f.size(); i += 4) f[i] = blue, f[i + 1] = 20, f[i + 2] = red, f[i + 3] = 255;
    return f;
  };
  auto pixel = [](const webview::Image& image, uint32_t x, uint32_t y) {
    const auto* p = image.rgba.data() + (size_t(y) * image.width + x) * 4;
    return std::vector<int>(p, p + 4);
  };
  ui.show_frame(0, frame(10, 30), 200, 130);
  auto window = std::make_shared<fake::Window>(viewer::window_options("T"));
  app_.windows["viewer"] = window;
  viewer::show_early_picture(window);
  ASSERT_EQ(window->log, std::vector<std::string>{"cover 200x130 below 44"});
  EXPECT_EQ(pixel(window->cover, 199, 129), std::vector<int>({30, 20, 10, 255}));

  // A change in the bottom-right cell only: the rest of the picture stays.
  auto changed = frame(10, 30);
  for (uint32_t y = 64; y < 130; ++y)
    for (uint32_t x = 128; x < 200; ++x) changed[(y * 200 + x) * 4] = 90;
  ui.show_frame(0, changed, 200, 130);
  ASSERT_EQ(window->log.size(), 2u);
  EXPECT_EQ(pixel(window->cover, 199, 129), std::vector<int>({30, 20, 90, 255}));
  EXPECT_EQ(pixel(window->cover, 0, 0), std::vector<int>({30, 20, 10, 255}));

  // The page takes the picture over; the window's stays until the page shows it.
  ASSERT_EQ(start()->resolved, json(nullptr));
  ASSERT_EQ(channels_.size(), 2u);
  EXPECT_EQ(channels_[0]->bytes.size(), 3u) << "the whole picture again, for the page";
  ui.show_frame(0, frame(11, 30), 200, 130);
  EXPECT_EQ(window->log.size(), 2u);
  EXPECT_EQ(channels_[0]->bytes.size(), 6u);
  EXPECT_EQ(call("viewer_shown")->resolved, json(nullptr));
  EXPECT_EQ(window->log.back(), "uncover");
}

TEST_F(ViewerWindow, ARefusedStartLeavesThePendingStart) {
  viewer::prepare("123456789", {false, ""});
  auto refused = call("viewer_start", {{"onEvent", {{"__channel", 2}}}});
  EXPECT_FALSE(refused->resolved);
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(start()->resolved, json(nullptr));
}

TEST_F(ViewerWindow, ASwitchSidesViewHasNoPasswordAndTheRoleSwitchFlag) {
  viewer::prepare("123456789", {true, "01020304-0506-0708-090a-0b0c0d0e0f10"});
  EXPECT_EQ(viewer::PASSWORD().get(), "");
  start();
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].start_password, "");
  EXPECT_TRUE(dynamic_cast<pellam_viewer::ViewerScreenHandler&>(started_[0].ui()).switch_sides());
  const auto uuid = started_[0].config()->read([](const client::SessionConfig& c) { return c.switch_uuid; });
  EXPECT_EQ(uuid, "01020304-0506-0708-090a-0b0c0d0e0f10");
}

TEST_F(ViewerWindow, InputBeforeTheStartSendsNothingAndAfterItReachesTheSession) {
  viewer::prepare("123456789", {false, ""});
  EXPECT_EQ(call("viewer_input", {{"input", {{"t", "mouse"}, {"mask", 9}}}})->resolved, json(nullptr));
  EXPECT_EQ(call("viewer_files", {{"input", {{"t", "list"}, {"path", "/"}}}})->resolved, json(nullptr));
  start();
  CommandReceiver rx;
  started_[0].set_sender(rx.sender());
  for (const json& input : {json{{"t", "MOUSE"}}, json{{"t", 1}}, json("mouse"), json{{"t", "mouse"}, {"mask", 9}}})
    EXPECT_EQ(call("viewer_input", {{"input", input}})->resolved, json(nullptr)) << input;
  auto c = rx.try_pop();
  ASSERT_TRUE(c);
  const auto* m = std::get_if<client::cmd::Message>(&*c);
  ASSERT_TRUE(m && m->msg.has_mouse_event());
  EXPECT_EQ(m->msg.mouse_event().mask, 9);
  EXPECT_FALSE(rx.try_pop());
}

TEST_F(ViewerWindow, AFilePanelOpenedAfterALoginHasTheTypedPassword) {
  viewer::prepare("123456789", {false, "first"});
  start();
  call("viewer_input", {{"input", {{"t", "login"}, {"password", "typed"}}}});
  EXPECT_EQ(call("viewer_files_open", {{"onEvent", {{"__channel", 3}}}})->resolved, json(nullptr));
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_TRUE(started_[1].is_file_transfer());
  EXPECT_EQ(started_[1].start_password, "typed");
  // A second panel closes the first and takes its place.
  CommandReceiver old_rx;
  started_[1].set_sender(old_rx.sender());
  call("viewer_files_open", {{"onEvent", {{"__channel", 4}}}});
  ASSERT_EQ(started_.size(), 3u);
  auto closed = old_rx.try_pop();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(std::holds_alternative<client::cmd::Close>(*closed));
  EXPECT_EQ(pellam_viewer::FILES_SESSION().get()->shared(), started_[2].shared());
}

// A failed transfer's reason comes in the peer's or the system's English words.
TEST_F(ViewerWindow, AFailedTransferSaysWhyInItalian) {
  viewer::prepare("123456789", {false, ""});
  start();
  call("viewer_files_open", {{"onEvent", {{"__channel", 3}}}});
  ASSERT_EQ(started_.size(), 2u);
  started_[1].ui().show_job_result(5, "Permission denied (os error 13)", 0);
  ASSERT_EQ(channels_.size(), 3u);
  const auto& got = channels_[2]->messages;
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().value("ev", ""), "fs_error");
  EXPECT_EQ(got.back().value("err", ""), "Permesso negato (errore di sistema 13)");
}

TEST_F(ViewerWindow, CloseEndsTheSessionsAndExitsZero) {
  auto none = call("viewer_close");
  EXPECT_EQ(none->resolved, json(nullptr));
  EXPECT_EQ(app_.exits, std::vector<int>{0});

  viewer::prepare("123456789", {false, ""});
  start();
  call("viewer_files_open", {{"onEvent", {{"__channel", 3}}}});
  CommandReceiver screen_rx, files_rx;
  started_[0].set_sender(screen_rx.sender());
  started_[1].set_sender(files_rx.sender());
  call("viewer_close");
  EXPECT_EQ(app_.exits, std::vector<int>({0, 0}));
  for (auto* rx : {&screen_rx, &files_rx}) {
    auto c = rx->try_pop();
    ASSERT_TRUE(c);
    EXPECT_TRUE(std::holds_alternative<client::cmd::Close>(*c));
  }
  EXPECT_FALSE(pellam_viewer::SCREEN_SESSION().get());
  EXPECT_FALSE(pellam_viewer::FILES_SESSION().get());
}

TEST_F(ViewerWindow, TheWindowsCloseRequestClosesTheScreenSessionAndExitsZero) {
  viewer::prepare("123456789", {false, ""});
  start();
  CommandReceiver rx;
  started_[0].set_sender(rx.sender());
  fake::Window window(viewer::window_options("T"));
  webview::WindowEvent focus{webview::WindowEvent::Kind::Focused};
  viewer::on_window_event(app_, window, focus);
  EXPECT_TRUE(app_.exits.empty());
  webview::WindowEvent close{webview::WindowEvent::Kind::CloseRequested};
  viewer::on_window_event(app_, window, close);
  EXPECT_EQ(app_.exits, std::vector<int>{0});
  auto c = rx.try_pop();
  ASSERT_TRUE(c);
  EXPECT_TRUE(std::holds_alternative<client::cmd::Close>(*c));
}

// The window's own keys, which skip the page's round trip through its web process:
// only while the page has handed them over, named as the page names them, and
// every key sent down let go when the page takes them back or the window loses
// the focus.
TEST_F(ViewerWindow, TheWindowsOwnKeysGoToTheSessionOnlyWhileThePageHandsThemOver) {
  viewer::prepare("123456789", {false, ""});
  start();
  CommandReceiver rx;
  started_[0].set_sender(rx.sender());
  // (chr on the wire, down) of each key event sent since the last look.
  auto sent = [&rx] {
    std::vector<std::pair<uint32_t, bool>> out;
    while (auto c = rx.try_pop()) {
      const auto* m = std::get_if<client::cmd::Message>(&*c);
      if (m && m->msg.has_key_event()) out.emplace_back(m->msg.key_event().chr(), m->msg.key_event().down);
    }
    return out;
  };
  using Keys = std::vector<std::pair<uint32_t, bool>>;
  constexpr uint16_t kA = 38, kEscape = 9, kUnnamed = 255;
  EXPECT_FALSE(viewer::on_key({kA, true})) << "the page has the keys";
  EXPECT_TRUE(sent().empty());

  EXPECT_EQ(call("viewer_keys", {{"direct", true}})->resolved, json(nullptr));
  EXPECT_TRUE(viewer::on_key({kA, true}));
  EXPECT_TRUE(viewer::on_key({kA, false}));
  EXPECT_TRUE(viewer::on_key({kEscape, true}));
  EXPECT_FALSE(viewer::on_key({kUnnamed, true})) << "a key the table does not name is the page's";
  EXPECT_EQ(sent(), (Keys{{kA, true}, {kA, false}, {kEscape, true}}));

  fake::Window window(viewer::window_options("T"));
  webview::WindowEvent unfocused{webview::WindowEvent::Kind::Unfocused};
  viewer::on_window_event(app_, window, unfocused);
  EXPECT_EQ(sent(), (Keys{{kEscape, false}})) << "only the key still held";
  EXPECT_TRUE(app_.exits.empty());

  EXPECT_TRUE(viewer::on_key({kA, true}));
  EXPECT_EQ(call("viewer_keys", {{"direct", false}})->resolved, json(nullptr));
  EXPECT_EQ(sent(), (Keys{{kA, true}, {kA, false}}));
  EXPECT_FALSE(viewer::on_key({kA, true}));
  EXPECT_TRUE(sent().empty());

  for (const json& args : {json::object(), json{{"direct", "true"}}, json{{"direct", 1}}}) {
    auto c = call("viewer_keys", args);
    EXPECT_TRUE(c->rejected.has_value()) << args;
  }
  EXPECT_FALSE(viewer::on_key({kA, true})) << "a refused call changes nothing";
}

TEST_F(ViewerWindow, OtherNamesAreNotTheViewers) {
  auto c = std::make_shared<fake::Call>("tn_info", json::object(), "viewer");
  EXPECT_FALSE(viewer::invoke_handler(app_, c, hooks_));
  EXPECT_EQ(call("viewer_download_dir")->resolved, json(""));
}

}  // namespace
