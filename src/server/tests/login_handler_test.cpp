// The login handler's hand-over to its connection: only a login that passed
// every factor reaches accept_login, once, and the manager's approval counts only
// while a login waits for it.

#include "server/connection/login/login_handler.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "ipc/data.h"
#include "server/connection/files/file_handler.h"
#include "server/connection/forward/forward_handler.h"
#include "server/connection/terminal/terminal_handler.h"
#include "server/connection/video/display_handler.h"
#include "server/login/auth_2fa.h"
#include "server/video/video_service.h"
#include "temp_home.h"

namespace {

// The port, the subscriber and the file handler below are all given this one id.
constexpr server::ConnId kLoginConnId = 31;

// Records what the login asks of its connection.
class LoginPort final : public server::ConnectionPort {
 public:
  server::ConnId id() const override { return kLoginConnId; }
  // Keeps a copy, so the test can read the message after the coroutine has ended.
  asio::awaitable<void> send(const message::Message& msg) override {
    sent.push_back(msg);
    co_return;
  }
  asio::awaitable<void> close(std::string, bool) override { co_return; }
  // There is no stream to return a reference to, and ADD_FAILURE does not stop the test, so the
  // call has to end the process.
  wyq_common::Stream& peer_stream() override {
    ADD_FAILURE() << "the stream is not used here";
    std::terminate();
  }
  channel::MailboxSender<ipc::Data>& to_cm() override { return to_cm_; }
  const std::optional<message::LoginRequest>& login_request() const override { return no_request_; }
  const std::string& peer_ip() const override { return ip_; }
  asio::ip::address peer_address() const override { return asio::ip::make_address(ip_); }
  const server::Permissions& permissions() const override { return permissions_; }
  server::SessionKind session_kind() const override { return server::SessionKind::Unknown; }
  void set_subscription(std::string_view, bool) override {}
  bool views_camera() const override { return false; }
  int32_t shown_display() const override { return 0; }
  void note_input() override {}
  const server::video_service::WaylandCaptureHooks& video_capture() const override { return video_capture_; }
  server::display_service::DisplayServiceState& displays() const override { return *displays_; }
  const server::video_service::VideoServicesPtr& video() const override { return video_; }
  void open_cm_channel() override {}
  void post_alarm_audit(uint8_t, nlohmann::json) override {}
  // Counts the hand-over and answers with whatever the test chose, so a connection that refuses
  // the login can be played too.
  asio::awaitable<bool> accept_login() override {
    ++accepted;
    co_return accept_result;
  }

  std::vector<message::Message> sent;
  int accepted = 0;
  bool accept_result = true;

 private:
  // Must stay above to_cm_: members are initialised in declaration order, and the sender is made
  // from this receiver.
  channel::MailboxReceiver<ipc::Data> from_login_{16, "test to-cm"};
  channel::MailboxSender<ipc::Data> to_cm_ = from_login_.sender();
  std::optional<message::LoginRequest> no_request_;
  std::string ip_ = "127.0.0.1";
  server::Permissions permissions_;
  server::video_service::WaylandCaptureHooks video_capture_;
  const std::shared_ptr<server::display_service::DisplayServiceState> displays_ =
      std::make_shared<server::display_service::DisplayServiceState>();
  const server::video_service::VideoServicesPtr video_ = server::video_service::make_video_services();
};

class Login : public test::TempHome {
 protected:
  // Runs on_authorized to its end on this thread and returns its result; an exception from it is
  // rethrown by get().
  bool authorize() {
    auto done = asio::co_spawn(io_, login_.on_authorized(), asio::use_future);
    // Once run() has used up its work the context counts as stopped. Without the restart, the
    // second call in a test would run nothing and get() would wait for ever.
    io_.restart();
    io_.run();
    return done.get();
  }
  // A fresh login of this connection: nothing passed, nothing awaited.
  server::LoginState& fresh() {
    // The handler lives as long as the test, so its state is reset in place between cases. The
    // reference returned is the live state, and what a test sets through it is what the handler
    // sees.
    auto& state = login_.state();
    state.authorized = false;
    state.tfa_requested = false;
    state.trusted_device_bypass = false;
    state.awaiting_cm_approval = false;
    state.two_factor = 0;
    state.cm_authorized = 0;
    state.require_2fa.reset();
    return state;
  }
  static auth_2fa::Totp totp() {
    auto made = auth_2fa::Totp::create(std::vector<uint8_t>(20, 7), 6, "device");
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }

  asio::io_context io_;
  LoginPort port_;
  // Left empty, so locking it yields no server.
  std::weak_ptr<server::Server> no_server_;
  server::ConnSubscriber subscriber_{kLoginConnId, std::nullopt, std::nullopt};
  server::FileHandler files_{port_, kLoginConnId};
  server::DisplayHandler display_{port_, no_server_, subscriber_};
  server::TerminalHandler terminal_{port_};
  server::ForwardHandler forward_{port_};
  // Declared last because it is built from the port and the four handlers above; it is therefore
  // also destroyed before them.
  server::LoginHandler login_{port_, {files_, display_, terminal_, forward_}};
};

TEST_F(Login, OnlyALoginPastEveryFactorIsHandedToTheConnectionOnce) {
  struct Case {
    const char* what;
    bool authorized;
    bool two_factor;
    bool trusted_device;
    bool accept_result;
    int accepted;
    bool result;
    bool code_asked;
  };
  // A true result does not mean that the login was handed over: it is also true when the login was
  // in already and when a code is still due, both with accept_login uncalled. It is false only
  // where the connection itself refuses.
  const Case cases[] = {
      {"in already", true, false, false, true, 0, true, false},
      {"no second factor", false, false, false, true, 1, true, false},
      {"the connection refuses it", false, false, false, false, 1, false, false},
      {"a code is due", false, true, false, true, 0, true, true},
      {"a trusted device stands for the code", false, true, true, true, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& state = fresh();
    state.authorized = c.authorized;
    // A value in require_2fa is what makes a code due; fresh() has just emptied it.
    if (c.two_factor) state.require_2fa = totp();
    state.trusted_device_bypass = c.trusted_device;
    // The port is shared by the cases as well, and its messages and count would otherwise add up.
    port_.sent.clear();
    port_.accepted = 0;
    port_.accept_result = c.accept_result;

    EXPECT_EQ(authorize(), c.result);
    EXPECT_EQ(port_.accepted, c.accepted);
    EXPECT_EQ(state.tfa_requested, c.code_asked);
    if (c.code_asked) {
      // Fatal, because the next line reads the first message.
      ASSERT_EQ(port_.sent.size(), 1u);
      EXPECT_EQ(port_.sent[0].login_response().error(), "2FA Required");
    } else {
      EXPECT_TRUE(port_.sent.empty());
    }
    if (c.trusted_device) {
      // Skipping the code leaves its mark: two_factor goes from the 0 set by fresh() to 2.
      EXPECT_EQ(state.two_factor, 2u);
    }
  }
}

TEST_F(Login, TheManagersApprovalCountsOnlyWhileALoginWaitsForIt) {
  struct Case {
    bool awaiting;
    bool authorized;
    bool taken;
  };
  for (const auto& c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
    SCOPED_TRACE(testing::Message() << "awaiting " << c.awaiting << ", authorized " << c.authorized);
    auto& state = fresh();
    state.awaiting_cm_approval = c.awaiting;
    state.authorized = c.authorized;
    // Set in each case so that both outcomes show: an approval that is taken also drops the
    // pending second factor, and one that is not leaves it in place.
    state.require_2fa = totp();

    EXPECT_EQ(login_.take_cm_authorize(), c.taken);
    EXPECT_EQ(state.cm_authorized.load(), c.taken ? 1u : 0u);
    EXPECT_EQ(state.require_2fa.has_value(), !c.taken);
    if (c.taken) {
      EXPECT_FALSE(state.awaiting_cm_approval);
    }
  }
  // Used up: a repeated approval opens nothing.
  fresh().awaiting_cm_approval = true;
  EXPECT_TRUE(login_.take_cm_authorize());
  // The first call cleared awaiting_cm_approval and nothing has set it since, so this one is
  // refused just like an approval nobody waited for.
  EXPECT_FALSE(login_.take_cm_authorize());
}

}  // namespace
