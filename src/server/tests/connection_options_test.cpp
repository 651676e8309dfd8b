// A connection applying its peer's options in process: the subscriptions against a
// real server with idle services, the rate controller's entry, the queues, and what
// reaches the peer over a loopback stream.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "eventually.h"
#include "proc_tree.h"
#include "scoped_env.h"
#include "server/connection/connection.h"
#include "server/connection/login/login_handler.h"
#include "server/connection/control/control_handler.h"
#include "server/connection/input/input_handler.h"
#include "server/connection/terminal/terminal_handler.h"
#include "server/connection/video/display_handler.h"
#include "server/connection/voice/voice_handler.h"
#include "server/start/standard_services.h"
#include "server/terminal/terminal_service.h"
#include "server/video/video_loop.h"
#include "server/video/video_qos.h"
#include "temp_home.h"
#include "whiteboard/client.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/stream/stream.h"
#include "wyq_common/transport/transport.h"

namespace {

using asio::ip::tcp;
using message::OptionMessage;
using server::Connection;
using server::SessionKind;
using Bool = message::OptionMessage::BoolOption;
using Prv = message::BackNotification::PrivacyModeState;
using Blk = message::BackNotification::BlockInputState;
using namespace std::string_literals;

constexpr server::ConnId kId = 41;
const std::vector<std::string> kServices = {"mouse_cursor", "mouse_pos", "window_focus", "audio", "clipboard"};

uint8_t kind_byte(SessionKind kind) { return static_cast<uint8_t>(kind); }

class Options : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    wyq_common::config::Config::set_options({});
    wyq_common::config::BUILTIN_SETTINGS().clear();
    srv_ = server::new_server(server::StandardServices{.window_focus = true});

    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    tcp::socket served = acceptor.accept();
    const auto local = served.local_endpoint();
    const auto peer_local = client.local_endpoint();
    conn_ = std::make_shared<Connection>(
        kId, wyq_common::Stream(wyq_common::FramedStream(std::make_unique<wyq_common::TcpTransport>(std::move(served)), local)),
        io_.get_executor(), srv_);
    peer_.emplace(std::make_unique<wyq_common::TcpTransport>(std::move(client)), peer_local);

    conn_->login().state().authorized = true;
    conn_->login().state().login_kind = kind_byte(SessionKind::Remote);
    conn_->login().state().login_request.emplace();
    conn_->login().state().login_request->version = "1.3.0";
  }
  void TearDown() override {
    conn_.reset();
    peer_.reset();
    srv_.reset();
    wyq_common::config::BUILTIN_SETTINGS().clear();
    TempHome::TearDown();
  }

  void run(asio::awaitable<void> task) {
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    io_.restart();
    while (!done && io_.run_one() > 0) {
    }
    ASSERT_TRUE(done);
  }
  void apply(const OptionMessage& o) { run(conn_->control().update_options(o)); }
  void misc(message::Misc m) {
    bool result = false;
    run([](Connection& c, message::Misc m, bool& out) -> asio::awaitable<void> {
      out = co_await c.on_session_misc(std::move(m));
    }(*conn_, std::move(m), result));
    EXPECT_TRUE(result);
  }

  // Everything the connection sent the peer so far: a marker is sent last and
  // read back, so nothing is waited for by time.
  std::vector<message::Message> sent_to_peer() {
    message::Message marker;
    marker.mut_misc().mut_close_reason() = "end of batch";
    run(conn_->send(marker));
    std::vector<message::Message> out;
    while (true) {
      wyq_common::NextItem item;
      run([](wyq_common::FramedStream& s, wyq_common::NextItem& out) -> asio::awaitable<void> {
        out = co_await s.next_timeout(5000);
      }(*peer_, item));
      if (!item || !*item) {
        ADD_FAILURE() << "the marker never came";
        return out;
      }
      auto msg = message::Message::parse_from_bytes(std::span<const uint8_t>((*item)->data(), (*item)->size()));
      if (!msg) {
        ADD_FAILURE() << "undecodable frame";
        return out;
      }
      if (msg->has_misc() && msg->misc().has_close_reason() && msg->misc().close_reason() == "end of batch") return out;
      out.push_back(std::move(*msg));
    }
  }

  std::vector<std::string> subscribed() const {
    std::vector<std::string> out;
    for (const auto& s : kServices) {
      if (srv_->is_subscribed(s, kId)) out.push_back(s);
    }
    return out;
  }

  // The controller of the connection's server.
  server::GuardedVideoQoS& controller() { return conn_->video()->qos.controller(); }
  void add_qos_entry(server::ConnId id) {
    controller().with([&](server::VideoQoS& qos) { qos.users[id]; });
  }
  std::optional<server::QosUser> qos_entry(server::ConnId id) {
    return controller().with([&](server::VideoQoS& qos) -> std::optional<server::QosUser> {
      auto it = qos.users.find(id);
      if (it == qos.users.end()) return std::nullopt;
      return it->second;
    });
  }
  float qos_ratio() {
    return controller().with([](server::VideoQoS& qos) { return qos.ratio; });
  }

  asio::io_context io_;
  server::ServerPtr srv_;
  std::shared_ptr<Connection> conn_;
  std::optional<wyq_common::FramedStream> peer_;
};

using Step = std::function<void(OptionMessage&)>;

TEST_F(Options, SubscriptionsFollowPermissionsAndChoices) {
  struct Perms {
    bool keyboard = true, clipboard = true, audio = true;
  };
  struct Case {
    const char* name;
    Perms perms;
    std::vector<Step> steps;
    std::vector<std::string> expected;
    std::vector<std::string> before{};  // subscribed before the steps
    SessionKind kind = SessionKind::Remote;
    bool voice_call = false;
    const char* one_way = nullptr;
  };
  const Case cases[] = {
      {"defaults change nothing", {}, {[](OptionMessage&) {}}, {}},
      {"unknown option value is not set", {}, {[](OptionMessage& o) { o.show_remote_cursor = Bool(7); }}, {}},
      {"remote cursor without keyboard",
       {.keyboard = false},
       {[](OptionMessage& o) { o.show_remote_cursor = Bool::Yes; }},
       {"mouse_cursor", "mouse_pos"}},
      {"keyboard enabled by the peer",
       {},
       {[](OptionMessage& o) { o.disable_keyboard = Bool::No; }},
       {"mouse_cursor", "clipboard"}},
      {"keyboard disabled again",
       {},
       {[](OptionMessage& o) { o.disable_keyboard = Bool::No; }, [](OptionMessage& o) { o.disable_keyboard = Bool::Yes; }},
       {}},
      {"disabled keyboard keeps the cursor of a shown remote cursor",
       {},
       {[](OptionMessage& o) { o.show_remote_cursor = Bool::Yes; }, [](OptionMessage& o) { o.disable_keyboard = Bool::Yes; }},
       {"mouse_cursor", "mouse_pos"}},
      {"remote cursor hidden again",
       {.keyboard = false},
       {[](OptionMessage& o) { o.show_remote_cursor = Bool::Yes; }, [](OptionMessage& o) { o.show_remote_cursor = Bool::No; }},
       {}},
      {"clipboard without its permission",
       {.clipboard = false},
       {[](OptionMessage& o) { o.disable_clipboard = Bool::No; o.disable_keyboard = Bool::No; }},
       {"mouse_cursor"}},
      {"clipboard disabled by the peer",
       {},
       {[](OptionMessage& o) { o.disable_keyboard = Bool::No; }, [](OptionMessage& o) { o.disable_clipboard = Bool::Yes; }},
       {"mouse_cursor"}},
      {"one-way clipboard never subscribes",
       {},
       {[](OptionMessage& o) { o.disable_clipboard = Bool::No; o.disable_keyboard = Bool::No; }},
       {"mouse_cursor"},
       {},
       SessionKind::Remote,
       false,
       "Y"},
      {"one-way clipboard other than Y",
       {},
       {[](OptionMessage& o) { o.disable_clipboard = Bool::No; }},
       {"clipboard"},
       {},
       SessionKind::Remote,
       false,
       "y"},
      {"window focus on and off",
       {},
       {[](OptionMessage& o) { o.follow_remote_window = Bool::Yes; }},
       {"window_focus"}},
      {"window focus off",
       {},
       {[](OptionMessage& o) { o.follow_remote_window = Bool::Yes; }, [](OptionMessage& o) { o.follow_remote_window = Bool::No; }},
       {}},
      {"audio enabled", {}, {[](OptionMessage& o) { o.disable_audio = Bool::No; }}, {"audio"}},
      {"audio disabled", {}, {[](OptionMessage& o) { o.disable_audio = Bool::Yes; }}, {}, {"audio"}},
      {"audio without its permission", {.audio = false}, {[](OptionMessage& o) { o.disable_audio = Bool::No; }}, {}},
      {"camera view without a call leaves audio off",
       {},
       {[](OptionMessage& o) { o.disable_audio = Bool::No; }},
       {},
       {},
       SessionKind::ViewCamera},
      {"camera view without a call leaves audio on",
       {},
       {[](OptionMessage& o) { o.disable_audio = Bool::No; }},
       {"audio"},
       {"audio"},
       SessionKind::ViewCamera},
      {"camera view unsubscribes disabled audio",
       {},
       {[](OptionMessage& o) { o.disable_audio = Bool::Yes; }},
       {},
       {"audio"},
       SessionKind::ViewCamera},
      {"camera view during a call",
       {},
       {[](OptionMessage& o) { o.disable_audio = Bool::No; }},
       {"audio"},
       {},
       SessionKind::ViewCamera,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& s : kServices) srv_->subscribe(s, conn_->subscriber(), false);
    for (const auto& s : c.before) srv_->subscribe(s, conn_->subscriber(), true);
    wyq_common::config::BUILTIN_SETTINGS().clear();
    if (c.one_way) wyq_common::config::BUILTIN_SETTINGS().set("one-way-clipboard-redirection", c.one_way);
    conn_->permissions().keyboard = c.perms.keyboard;
    conn_->permissions().clipboard = c.perms.clipboard;
    conn_->permissions().audio = c.perms.audio;
    conn_->login().state().login_kind = kind_byte(c.kind);
    conn_->voice().state().voice_calling = c.voice_call;
    conn_->permissions().disable_keyboard = conn_->permissions().disable_clipboard = conn_->permissions().disable_audio =
        false;
    conn_->display().state().show_remote_cursor = conn_->display().state().follow_remote_window = false;
    for (const auto& step : c.steps) {
      OptionMessage o;
      step(o);
      apply(o);
    }
    EXPECT_EQ(subscribed(), c.expected);
  }
}

TEST_F(Options, ServerGoneOnlyChangesTheFlags) {
  conn_->permissions().keyboard = true;
  srv_.reset();
  OptionMessage o;
  o.show_remote_cursor = Bool::Yes;
  o.disable_keyboard = Bool::No;
  apply(o);
  EXPECT_TRUE(conn_->display().state().show_remote_cursor);
  EXPECT_FALSE(conn_->permissions().disable_keyboard);
}

TEST_F(Options, ImageQualityGoesToTheRateController) {
  struct Case {
    const char* name;
    message::ImageQuality quality;
    int32_t custom;
    std::optional<float> ratio;  // none: no record is stored
    bool entry = true;
  } cases[] = {
      {"best", message::ImageQuality::Best, 0, 1.5f},
      {"balanced", message::ImageQuality::Balanced, 0, 0.67f},
      {"low", message::ImageQuality::Low, 0, 0.5f},
      {"named quality wins over custom", message::ImageQuality::Low, 50 << 8, 0.5f},
      {"custom 50", message::ImageQuality::NotSet, 50 << 8, 1.0f},
      {"custom ignores the low byte and high bits", message::ImageQuality::NotSet, (1 << 20) | (50 << 8) | 0xFF, 1.0f},
      {"custom clamped up", message::ImageQuality::NotSet, 5 << 8, 0.2f},
      {"custom clamped down", message::ImageQuality::NotSet, 0xFFF << 8, 40.0f},
      {"custom zero bits", message::ImageQuality::NotSet, 0x7F, 0.2f},
      {"nothing set", message::ImageQuality::NotSet, 0, std::nullopt},
      {"negative custom", message::ImageQuality::NotSet, -(50 << 8), std::nullopt},
      {"undefined quality", message::ImageQuality(1), 50 << 8, std::nullopt},
      {"connection without an entry", message::ImageQuality::Best, 0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      controller().with([&](server::VideoQoS& qos) { qos = {}; });
    }
    add_qos_entry(kId + 1);
    if (c.entry) add_qos_entry(kId);
    OptionMessage o;
    o.image_quality = c.quality;
    o.custom_image_quality = c.custom;
    apply(o);
    const auto entry = qos_entry(kId);
    if (c.ratio) {
      ASSERT_TRUE(entry && entry->quality);
      EXPECT_FLOAT_EQ(server::quality_ratio(entry->quality->kind, entry->quality->ratio), *c.ratio);
      EXPECT_FLOAT_EQ(qos_ratio(), *c.ratio);
    } else {
      EXPECT_FALSE(entry && entry->quality);
      EXPECT_FLOAT_EQ(qos_ratio(), 0.67f);
    }
  }
}

TEST(VideoQoSRatio, TheMostRecentRecordWins) {
  using server::QualityKind;
  struct Record {
    server::ConnId id;
    int64_t time;
    QualityKind kind;
    float custom = 0;
  };
  struct Case {
    const char* name;
    std::vector<Record> records;  // set in this order
    float ratio;
  } cases[] = {
      {"no record", {}, 0.67f},
      {"later time on the earlier entry", {{1, 200, QualityKind::Low}, {2, 100, QualityKind::Best}}, 0.5f},
      {"later time on the later entry", {{2, 300, QualityKind::Best}, {1, 100, QualityKind::Low}}, 1.5f},
      {"equal times: the later entry", {{2, 100, QualityKind::Best}, {1, 100, QualityKind::Low}}, 1.5f},
      {"custom ratio of the latest", {{1, 100, QualityKind::Best}, {2, 150, QualityKind::Custom, 3.5f}}, 3.5f},
      {"replaced record of one entry", {{1, 100, QualityKind::Best}, {2, 150, QualityKind::Low}, {1, 200, QualityKind::Balanced}}, 0.67f},
  };
  for (const auto& c : cases) {
    server::VideoQoS qos;
    qos.users[1];
    qos.users[2];
    for (const auto& r : c.records) {
      EXPECT_TRUE(qos.set_user_quality(r.id, {r.time, r.kind, r.custom})) << c.name;
    }
    EXPECT_FLOAT_EQ(qos.refresh_ratio(), c.ratio) << c.name;
  }
  server::VideoQoS qos;
  EXPECT_FALSE(qos.set_user_quality(3, {1, QualityKind::Best, 0}));
  EXPECT_FLOAT_EQ(qos.ratio, 0.67f);
}

TEST_F(Options, CustomFrameRateWithinOneToOneHundredTwenty) {
  struct Case {
    int32_t fps;
    std::optional<uint32_t> stored;
    bool entry = true;
  } cases[] = {{120, 120}, {1, 1}, {60, 60}, {0, std::nullopt}, {121, std::nullopt}, {-5, std::nullopt},
               {30, std::nullopt, false}};
  for (const auto& c : cases) {
    {
      controller().with([&](server::VideoQoS& qos) { qos = {}; });
    }
    add_qos_entry(kId + 1);
    if (c.entry) add_qos_entry(kId);
    OptionMessage o;
    o.custom_fps = c.fps;
    apply(o);
    const auto entry = qos_entry(kId);
    EXPECT_EQ(entry ? entry->custom_fps : std::nullopt, c.stored) << c.fps;
  }
}

TEST_F(Options, BlockInputNeedsKeyboardAndPermission) {
  struct Case {
    const char* name;
    bool keyboard, permission;
    Bool option;
    std::optional<bool> input;   // true: BlockInputOn, false: BlockInputOff queued for the input side
    std::optional<Blk> refused;  // the notice on the main queue
  } cases[] = {
      {"on", true, true, Bool::Yes, true, std::nullopt},
      {"off", true, true, Bool::No, false, std::nullopt},
      {"not set", true, true, Bool::NotSet, std::nullopt, std::nullopt},
      {"on without permission", true, false, Bool::Yes, std::nullopt, Blk::BlkOnFailed},
      {"off without permission", true, false, Bool::No, std::nullopt, Blk::BlkOffFailed},
      {"on without keyboard", false, true, Bool::Yes, std::nullopt, Blk::BlkOnFailed},
      {"not set without permission", false, false, Bool::NotSet, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn_->permissions().keyboard = c.keyboard;
    conn_->permissions().block_input = c.permission;
    OptionMessage o;
    o.block_input = c.option;
    apply(o);

    auto queued = conn_->input().state().rx_input->try_pop();
    if (c.input) {
      ASSERT_TRUE(queued);
      EXPECT_EQ(std::holds_alternative<server::BlockInputOn>(*queued), *c.input);
      EXPECT_EQ(std::holds_alternative<server::BlockInputOff>(*queued), !*c.input);
    } else {
      EXPECT_FALSE(queued);
    }
    EXPECT_FALSE(conn_->input().state().rx_input->try_pop());

    auto main = conn_->main_queue().try_pop();
    if (c.refused) {
      ASSERT_TRUE(main && main->message);
      const auto& note = main->message->misc().back_notification();
      EXPECT_TRUE(note.has_block_input_state());
      EXPECT_EQ(note.block_input_state(), *c.refused);
      EXPECT_EQ(note.details, "No permission");
    } else {
      EXPECT_FALSE(main);
    }
    EXPECT_FALSE(conn_->main_queue().try_pop());
    EXPECT_TRUE(sent_to_peer().empty());
  }
}

struct PrivacyAnswer {
  Prv state;
  bool details;  // the not-supported text, else empty
  std::string key;
};

void expect_answer(const std::vector<message::Message>& sent, const std::optional<PrivacyAnswer>& want) {
  if (!want) {
    EXPECT_TRUE(sent.empty());
    return;
  }
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].has_misc() && sent[0].misc().has_back_notification());
  const auto& note = sent[0].misc().back_notification();
  ASSERT_TRUE(note.has_privacy_mode_state());
  EXPECT_EQ(note.privacy_mode_state(), want->state);
  EXPECT_EQ(note.impl_key, want->key);
  if (want->details) {
    EXPECT_EQ(note.details, server::kPrivacyNotSupported);
  } else {
    EXPECT_EQ(note.details, "");
  }
}

TEST_F(Options, PrivacyModeRequestsAreRefusedOrUnsupported) {
  EXPECT_TRUE(server::kPrivacyNotSupported.starts_with("Unsupported."));
  EXPECT_NE(server::kPrivacyNotSupported.find("ulti-screen"), std::string_view::npos);

  struct Case {
    const char* name;
    SessionKind kind;
    bool permission;
    bool on;
    bool through_misc;  // the toggle message, else the task itself
    std::string key;
    std::optional<PrivacyAnswer> answer;
  };
  const Case cases[] = {
      {"granted", SessionKind::Remote, true, true, true, "privacy_mode_impl_x", PrivacyAnswer{Prv::PrvNotSupported, true, "privacy_mode_impl_x"}},
      {"granted, empty key", SessionKind::Remote, true, true, true, "", PrivacyAnswer{Prv::PrvNotSupported, true, ""}},
      {"withdrawn", SessionKind::Remote, false, true, true, "k", PrivacyAnswer{Prv::PrvOnFailedDenied, false, "k"}},
      {"file transfer", SessionKind::FileTransfer, true, true, true, "k", PrivacyAnswer{Prv::PrvOnFailedDenied, false, "k"}},
      {"port forward", SessionKind::PortForward, true, true, true, "k", PrivacyAnswer{Prv::PrvOnFailedDenied, false, "k"}},
      {"terminal", SessionKind::Terminal, true, true, true, "k", PrivacyAnswer{Prv::PrvOnFailedDenied, false, "k"}},
      {"camera, asked directly", SessionKind::ViewCamera, true, true, false, "k", PrivacyAnswer{Prv::PrvOnFailedDenied, false, "k"}},
      {"camera toggle is dropped", SessionKind::ViewCamera, true, true, true, "k", std::nullopt},
      {"off", SessionKind::Remote, true, false, true, "k2", PrivacyAnswer{Prv::PrvNotSupported, true, "k2"}},
      {"off, withdrawn", SessionKind::Remote, false, false, false, "", PrivacyAnswer{Prv::PrvNotSupported, true, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn_->login().state().login_kind = kind_byte(c.kind);
    conn_->permissions().privacy_mode = c.permission;
    if (c.through_misc) {
      message::Misc m;
      m.mut_toggle_privacy_mode().impl_key = c.key;
      m.mut_toggle_privacy_mode().on = c.on;
      misc(std::move(m));
    } else if (c.on) {
      run(conn_->control().turn_on_privacy_mode_task(c.key));
    } else {
      run(conn_->control().turn_off_privacy_mode_task(c.key));
    }
    expect_answer(sent_to_peer(), c.answer);
  }
}

// Only a close on the exit channel (privacy mode taken by another) ends the session,
// and the peer hears why first.
TEST_F(Options, PrivacyModeTakenByAnotherEndsTheSession) {
  const auto exit_note = [&](ipc::Data data) {
    bool more = true;
    run([](server::ControlHandler& h, ipc::Data d, bool& out) -> asio::awaitable<void> {
      out = co_await h.on_privacy_exit(std::move(d));
    }(conn_->control(), std::move(data), more));
    return more;
  };
  EXPECT_TRUE(exit_note(ipc::Data{ipc::Data::Disconnected{}}));
  EXPECT_TRUE(sent_to_peer().empty());
  EXPECT_FALSE(conn_->is_closed());

  EXPECT_FALSE(exit_note(ipc::Data{ipc::Data::Close{}}));
  const auto sent = sent_to_peer();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].has_misc() && sent[0].misc().has_back_notification());
  EXPECT_EQ(sent[0].misc().back_notification().privacy_mode_state(), Prv::PrvOnByOther);
  EXPECT_TRUE(conn_->is_closed());
}

// The peer's chat waits for an answer until the manager brings the local user's;
// the manager's notes of the family reach the peer as they are.
TEST_F(Options, TheManagersControlNotesGoOnToThePeer) {
  using D = ipc::Data;
  message::Misc chat;
  chat.mut_chat_message().text = "hello";
  misc(std::move(chat));
  EXPECT_TRUE(conn_->control().state().chat_unanswered);
  auto told = conn_->to_cm_receiver()->try_pop();
  ASSERT_TRUE(told && std::holds_alternative<D::ChatMessage>(told->value));
  EXPECT_EQ(std::get<D::ChatMessage>(told->value).text, "hello");

  const auto privacy = [](ipc::PrivacyModeState which) {
    return D{D::PrivacyModeState{{7, which, "impl_k"}}};
  };
  const auto notice = [](Prv state) {
    message::Message m;
    auto& note = m.mut_misc().mut_back_notification();
    note.impl_key = "impl_k";
    note.set_privacy_mode_state(state);
    return m;
  };
  message::Message answer;
  answer.mut_misc().mut_chat_message().text = "hi there";
  message::Message back;
  back.mut_misc().mut_switch_back();
  struct Case {
    const char* name;
    D data;
    message::Message sent;
  } cases[] = {
      {"chat answer", D{D::ChatMessage{"hi there"}}, answer},
      {"privacy off", privacy({ipc::PrivacyModeState::OffSucceeded{}}), notice(Prv::PrvOffSucceeded)},
      {"privacy off by the peer", privacy({ipc::PrivacyModeState::OffByPeer{}}), notice(Prv::PrvOffByPeer)},
      {"privacy off, unknown", privacy({ipc::PrivacyModeState::OffUnknown{}}), notice(Prv::PrvOffUnknown)},
      {"switch back", D{D::SwitchSidesBack{}}, back},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server::ControlHandler::is_cm_control(c.data));
    run(conn_->control().on_cm_control(std::move(c.data)));
    const auto sent = sent_to_peer();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], c.sent);
  }
  EXPECT_FALSE(conn_->control().state().chat_unanswered);
  EXPECT_FALSE(server::ControlHandler::is_cm_control(D{D::Close{}}));
}

TEST_F(Options, OlderPeersAskForPrivacyModeInTheirOptions) {
  struct Case {
    const char* version;
    bool keyboard, permission;
    Bool option;
    std::optional<PrivacyAnswer> answer;
  } cases[] = {
      {"1.2.3", true, true, Bool::No, PrivacyAnswer{Prv::PrvNotSupported, true, ""}},
      {"1.2.3", true, true, Bool::Yes, PrivacyAnswer{Prv::PrvNotSupported, true, ""}},
      {"1.2.3", true, false, Bool::Yes, PrivacyAnswer{Prv::PrvOnFailedDenied, false, ""}},
      {"1.1.10", true, true, Bool::No, PrivacyAnswer{Prv::PrvNotSupported, true, ""}},
      {"1.2.3", false, true, Bool::No, std::nullopt},
      {"1.2.3", true, true, Bool::NotSet, std::nullopt},
      {"1.2.4", true, true, Bool::No, std::nullopt},
      {"1.2.4", true, true, Bool::Yes, std::nullopt},
      {"1.3.0", true, true, Bool::Yes, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " option " + std::to_string(static_cast<int>(c.option)));
    conn_->login().state().login_request->version = c.version;
    conn_->permissions().keyboard = c.keyboard;
    conn_->permissions().privacy_mode = c.permission;
    OptionMessage o;
    o.privacy_mode = c.option;
    apply(o);
    expect_answer(sent_to_peer(), c.answer);
  }
}

TEST(FilterOptionsForScope, KeepsWhatTheSessionKindMayChange) {
  OptionMessage all;
  all.image_quality = message::ImageQuality::Best;
  all.disable_audio = Bool::Yes;
  all.show_remote_cursor = Bool::Yes;
  all.terminal_persistent = Bool::Yes;
  OptionMessage camera;
  camera.image_quality = message::ImageQuality::Best;
  camera.disable_audio = Bool::Yes;
  OptionMessage terminal;
  terminal.terminal_persistent = Bool::Yes;
  OptionMessage cursor_only;
  cursor_only.show_remote_cursor = Bool::Yes;

  struct Case {
    SessionKind kind;
    const OptionMessage& options;
    std::optional<OptionMessage> expected;
  } cases[] = {
      {SessionKind::Remote, all, all},
      {SessionKind::Remote, cursor_only, cursor_only},
      {SessionKind::ViewCamera, all, camera},
      {SessionKind::ViewCamera, cursor_only, std::nullopt},
      {SessionKind::Terminal, all, terminal},
      {SessionKind::Terminal, camera, std::nullopt},
      {SessionKind::FileTransfer, all, std::nullopt},
      {SessionKind::PortForward, all, std::nullopt},
      {SessionKind::Unknown, all, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::ControlHandler::filter_options_for_scope(c.kind, c.options), c.expected)
        << server::session_kind_text(c.kind) << " " << c.options.fmt_text();
  }
}

TEST_F(Options, OptionMessagesOfASessionAreFilteredThenApplied) {
  wyq_common::log::Capture logs;
  conn_->permissions().keyboard = true;
  struct Case {
    SessionKind kind;
    bool applied;
  } cases[] = {{SessionKind::Remote, true},
               {SessionKind::ViewCamera, false},
               {SessionKind::FileTransfer, false},
               {SessionKind::Terminal, false}};
  for (const auto& c : cases) {
    logs.clear();
    conn_->login().state().login_kind = kind_byte(c.kind);
    conn_->display().state().show_remote_cursor = false;
    message::Misc m;
    m.mut_option().show_remote_cursor = Bool::Yes;
    misc(std::move(m));
    EXPECT_EQ(conn_->display().state().show_remote_cursor, c.applied) << server::session_kind_text(c.kind);
    EXPECT_EQ(logs.count_containing("Option update: "), c.applied ? 1u : 0u) << server::session_kind_text(c.kind);
  }
  // A member this step does not handle leaves the session running.
  message::Misc other;
  other.mut_refresh_video() = true;
  misc(std::move(other));
}

TEST_F(Options, OptionUpdateIsLoggedWithEveryField) {
  wyq_common::log::Capture logs;
  apply(OptionMessage{});
  ASSERT_EQ(logs.count_containing("Option update: "), 1u);
  std::string line;
  for (const auto& r : logs.records()) {
    if (r.message.starts_with("Option update: ")) line = r.message;
  }
  for (const char* field : {"image_quality", "show_my_cursor", "custom_fps", "terminal_persistent"}) {
    EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
  }
  EXPECT_TRUE(subscribed().empty());
  EXPECT_TRUE(sent_to_peer().empty());
}

// A root server's overlay runs as the desktop user: only that user's Xwayland
// counts, and the one this process's user runs is another user's.
TEST_F(Options, ShowMyCursorOnNativeWaylandIsRefusedWithANotice) {
  test::ScopedEnv forced("TARNOVEL_FORCED_DISPLAY_SERVER", "wayland");
  const uid_t desktop = ::geteuid() + 1;
  whiteboard::client::Hooks hooks;
  hooks.effective_user_name = [] { return std::string("root"); };
  hooks.desktop_uid = [desktop] { return std::optional<uint32_t>(desktop); };
  conn_->input().use_whiteboard(hooks);
  struct Case {
    const char* name;
    std::string cmdline;
  } cases[] = {{"no Xwayland", "/usr/bin/Xvfb\0:0"s}, {"another user's Xwayland", "/usr/bin/Xwayland\0:0"s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_test::ProcTree procs;
    procs.add(300, c.cmdline, "");
    OptionMessage yes;
    yes.show_my_cursor = Bool::Yes;
    apply(yes);
    auto sent = sent_to_peer();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].has_message_box());
    const auto& box = sent[0].message_box();
    EXPECT_EQ(box.msgtype, "nook-nocancel-hasclose");
    EXPECT_EQ(box.title, "Show my cursor");
    EXPECT_EQ(box.text, "This feature is not supported on native Wayland, please install XWayland or switch to X11.");
    EXPECT_EQ(box.link, "");
    EXPECT_TRUE(conn_->input().state().show_my_cursor);
    EXPECT_FALSE(whiteboard::client::is_registered(std::to_string(kId) + "-cursor"));

    OptionMessage no;
    no.show_my_cursor = Bool::No;
    apply(no);
    EXPECT_TRUE(sent_to_peer().empty());
    EXPECT_FALSE(conn_->input().state().show_my_cursor);
  }
}

TEST_F(Options, ShowMyCursorRegistersTheCursorNameOnce) {
  // No overlay is started from a test binary: every client thread ends at once.
  whiteboard::client::Hooks hooks;
  hooks.is_nologin_user = [] { return false; };
  hooks.effective_user_name = [] { return std::string("tester"); };
  hooks.spawn_self = [](const std::vector<std::string>&) -> wyq_common::Result<pid_t> {
    return wyq_common::make_error("no overlay in this test");
  };
  conn_->input().use_whiteboard(hooks);

  struct Case {
    const char* name;
    const char* server;
    std::string cmdline;  // the one process of the system
  } cases[] = {{"x11", "x11", "/usr/bin/Xvfb\0:0"s},
               {"wayland with its user's Xwayland", "wayland", "/usr/bin/Xwayland\0:1\0-rootless"s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv forced("TARNOVEL_FORCED_DISPLAY_SERVER", c.server);
    platform_test::ProcTree procs;
    procs.add(300, c.cmdline, "");
    const std::string name = std::to_string(kId) + "-cursor";
    const size_t starts = whiteboard::client::client_thread_starts();
    OptionMessage yes;
    yes.show_my_cursor = Bool::Yes;
    apply(yes);
    apply(yes);
    EXPECT_TRUE(whiteboard::client::is_registered(name));
    const auto names = whiteboard::client::registered_keys();
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1);
    EXPECT_EQ(whiteboard::client::client_thread_starts(), starts + 2);
    EXPECT_TRUE(sent_to_peer().empty());
    OptionMessage no;
    no.show_my_cursor = Bool::No;
    apply(no);
    EXPECT_FALSE(whiteboard::client::is_registered(name));
  }
  EXPECT_TRUE(test::eventually([] { return whiteboard::client::state() == whiteboard::client::State::Absent; }));
}

TEST_F(Options, TerminalPersistenceReachesTheService) {
  server::terminal_service::clear_for_test();
  auto service = server::terminal_service::attach_service("svc-options", false);
  if (!service || !*service) GTEST_SKIP() << "the terminal service registry is not built";
  conn_->terminal().state().terminal_service_id = "svc-options";
  for (Bool option : {Bool::Yes, Bool::NotSet, Bool::No}) {
    const bool before = conn_->terminal().state().terminal_persistent;
    OptionMessage o;
    o.terminal_persistent = option;
    apply(o);
    const bool want = option == Bool::NotSet ? before : option == Bool::Yes;
    EXPECT_EQ(conn_->terminal().state().terminal_persistent, want);
    std::lock_guard lock((*service)->mu);
    EXPECT_EQ((*service)->is_persistent, want);
  }
  // Another id: only the connection's choice changes.
  conn_->terminal().state().terminal_service_id = "svc-missing";
  OptionMessage o;
  o.terminal_persistent = Bool::Yes;
  apply(o);
  EXPECT_TRUE(conn_->terminal().state().terminal_persistent);
  {
    std::lock_guard lock((*service)->mu);
    EXPECT_FALSE((*service)->is_persistent);
  }
  server::terminal_service::clear_for_test();
}

TEST(KeyHelpers, ClaimsTheEightModifierControlKeys) {
  using K = message::ControlKey;
  struct Case {
    std::function<void(message::KeyEvent&)> set;
    bool claimed;
    const char* name;
  } cases[] = {
      {[](message::KeyEvent& e) { e.set_control_key(K::Alt); }, true, "Alt"},
      {[](message::KeyEvent& e) { e.set_control_key(K::Control); }, true, "Control"},
      {[](message::KeyEvent& e) { e.set_control_key(K::Meta); }, true, "Meta"},
      {[](message::KeyEvent& e) { e.set_control_key(K::Shift); }, true, "Shift"},
      {[](message::KeyEvent& e) { e.set_control_key(K::RWin); }, true, "RWin"},
      {[](message::KeyEvent& e) { e.set_control_key(K::RShift); }, true, "RShift"},
      {[](message::KeyEvent& e) { e.set_control_key(K::RControl); }, true, "RControl"},
      {[](message::KeyEvent& e) { e.set_control_key(K::RAlt); }, true, "RAlt"},
      {[](message::KeyEvent& e) { e.set_control_key(K::CapsLock); }, false, "CapsLock"},
      {[](message::KeyEvent& e) { e.set_control_key(K::NumLock); }, false, "NumLock"},
      {[](message::KeyEvent& e) { e.set_control_key(K(0)); }, false, "control key 0"},
      {[](message::KeyEvent& e) { e.set_chr(1); }, false, "chr 1 (the number of Alt)"},
      {[](message::KeyEvent& e) { e.set_unicode(75); }, false, "unicode"},
      {[](message::KeyEvent& e) { e.set_seq("a"); }, false, "seq"},
      {[](message::KeyEvent&) {}, false, "no member"},
  };
  for (const auto& c : cases) {
    message::KeyEvent e;
    c.set(e);
    EXPECT_EQ(server::InputHandler::is_modifier_control_key(e), c.claimed) << c.name;
  }
}

TEST_F(Options, PressedKeysAreForgottenByKeyAndSide) {
  using server::PlatformKey;
  const PlatformKey shift{PlatformKey::Kind::Raw, 50};
  const PlatformKey layout_shift{PlatformKey::Kind::Layout, 50};
  conn_->input().state().pressed_keys = {{shift, 0}, {shift, 1}, {layout_shift, 0}};
  conn_->input().forget_pressed_key(shift, 2);
  conn_->input().forget_pressed_key(PlatformKey{PlatformKey::Kind::Unicode, 50}, 0);
  EXPECT_EQ(conn_->input().state().pressed_keys.size(), 3u);
  conn_->input().forget_pressed_key(shift, 1);
  EXPECT_EQ(conn_->input().state().pressed_keys, (std::set<server::PressedKey>{{shift, 0}, {layout_shift, 0}}));
}

TEST_F(Options, KeyEventsAreQueuedWithTheirFlagAndDroppedWhenTheInputSideIsGone) {
  message::KeyEvent e;
  e.set_chr(97);
  e.down = true;
  server::InputHandler::queue_key_event(conn_->input().state().tx_input, e, true);
  auto item = conn_->input().state().rx_input->try_pop();
  ASSERT_TRUE(item && std::holds_alternative<server::KeyInput>(*item));
  EXPECT_TRUE(std::get<server::KeyInput>(*item).click);
  EXPECT_EQ(std::get<server::KeyInput>(*item).event, e);

  conn_->input().state().rx_input.reset();
  server::InputHandler::queue_key_event(conn_->input().state().tx_input, e, false);  // must not fail or throw
}

}  // namespace
