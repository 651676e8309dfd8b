// The uinput channels on real sockets: who is served, who is refused, and the
// per-user device limit. Needs root (a second user, the shared socket directory).

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio.hpp>

#include <cstdlib>
#include <future>
#include <thread>

#include "asio_test_support.h"
#include "ipc/auth/ipc_auth.h"
#include "ipc/connection.h"
#include "server/input/uinput/service.h"
#include "temp_home.h"
#include "uinput_fake_device.h"
#include "wyq_common/bytes_codec.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

namespace fs = std::filesystem;
using namespace uinput_test;
using ipc::Data;

std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (f && std::fgets(buf, sizeof(buf), f)) out += buf;
  if (f) ::pclose(f);
  return out;
}

class UinputChannels : public test::TempHome {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (the shared service socket directory, a second user)";
    test::TempHome::SetUp();
    app_ = "PtUinp" + std::to_string(::getpid());
    wyq_common::config::set_app_name(app_);
    ipc::ipc_auth::set_active_uid_text_source([this] {
      std::lock_guard lock(mu_);
      return active_;
    });
    fake_ = std::make_shared<FakeSystem>();
    set_device_system(fake_);
    { UINPUT_MOUSE_RANGE().set({}); }
    std::promise<bool> c, k, m;
    asio::co_spawn(io_, run_control_service([&](bool ok) { c.set_value(ok); }), asio::detached);
    asio::co_spawn(io_, run_keyboard_service([&](bool ok) { k.set_value(ok); }), asio::detached);
    asio::co_spawn(io_, run_mouse_service([&](bool ok) { m.set_value(ok); }), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    ASSERT_TRUE(c.get_future().get());
    ASSERT_TRUE(k.get_future().get());
    ASSERT_TRUE(m.get_future().get());
  }
  void TearDown() override {
    if (::geteuid() != 0) return;
    io_.stop();
    if (thread_.joinable()) thread_.join();
    ipc::ipc_auth::set_active_uid_text_source({});
    set_device_system(nullptr);
    // -f: the uid may be a removed user's whose process still runs (another test's),
    // which would keep this user and fail the next useradd of its name.
    if (!user_.empty()) (void)!std::system(("/usr/sbin/userdel -f " + user_ + " >/dev/null 2>&1").c_str());
    std::error_code ec;
    fs::remove_all(ipc::socket_dir(0, "_uinput_keyboard"), ec);
    test::TempHome::TearDown();
  }
  uid_t make_user() {
    user_ = "ptuin" + std::to_string(::getpid());
    EXPECT_EQ(std::system(("/usr/sbin/useradd --system --no-create-home " + user_).c_str()), 0);
    auto* pw = ::getpwnam(user_.c_str());
    EXPECT_NE(pw, nullptr);
    return pw ? pw->pw_uid : 0;
  }
  void set_active(std::string text) {
    std::lock_guard lock(mu_);
    active_ = std::move(text);
  }
  ipc::Connection connect(std::string_view postfix) {
    auto c = test::run(client_io_, ipc::connect(1000, postfix));
    EXPECT_TRUE(c) << c.error().message;
    return std::move(*c);
  }
  std::optional<Data> ask(ipc::Connection& c, const Data& d) {
    if (!test::run(client_io_, c.send(d))) return std::nullopt;
    auto r = test::run(client_io_, c.next());
    if (!r || !*r) return std::nullopt;
    return **r;
  }
  // True when the server closed the connection without a reply.
  bool closed_by_server(ipc::Connection& c) {
    auto r = test::run(client_io_, c.next());
    return !r;
  }
  std::string python_client(std::string_view postfix, const std::string& json) {
    return std::string(PT_FIXTURES) + "/ipc_main_client.py " + ipc::get_path(postfix) + " '" + json + "'";
  }

  std::string app_;
  std::mutex mu_;
  std::string active_;
  std::shared_ptr<FakeSystem> fake_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
  asio::io_context client_io_;
  std::string user_;
};

Data resolution(int32_t a, int32_t b, int32_t c, int32_t d) {
  return Data{Data::Control{ipc::DataControl{ipc::Resolution{a, b, c, d}}}};
}
Data refresh() { return Data{Data::Mouse{ipc::DataMouse{ipc::DataMouse::Refresh{}}}}; }
Data key_state(ipc::KeyName k) {
  return Data{Data::Keyboard{ipc::DataKeyboard{ipc::DataKeyboard::GetKeyState{ipc::Key::named(k)}}}};
}

TEST_F(UinputChannels, RootIsServedWithinTwoDevicesPerChannel) {
  wyq_common::log::Capture cap;
  // No rectangle stored yet: the mouse channel turns clients away.
  auto early = connect("_uinput_mouse");
  EXPECT_TRUE(closed_by_server(early));

  auto control = connect("_uinput_control");
  auto ack = ask(control, resolution(0, 1919, 0, 1079));
  ASSERT_TRUE(ack);
  EXPECT_TRUE(std::holds_alternative<Data::Empty>(ack->value));

  auto m1 = connect("_uinput_mouse");
  auto m2 = connect("_uinput_mouse");
  ASSERT_TRUE(ask(m1, refresh()));
  ASSERT_TRUE(ask(m2, refresh()));
  auto m3 = connect("_uinput_mouse");
  EXPECT_TRUE(closed_by_server(m3));

  auto k1 = connect("_uinput_keyboard");
  auto k2 = connect("_uinput_keyboard");
  ASSERT_TRUE(test::run(client_io_, k1.send(Data{Data::Keyboard{ipc::DataKeyboard{ipc::DataKeyboard::Sequence{"Ab"}}}})));
  auto r1 = ask(k1, key_state(ipc::KeyName::Shift));
  ASSERT_TRUE(r1);
  EXPECT_TRUE(std::holds_alternative<Data::KeyboardResponse>(r1->value));
  ASSERT_TRUE(ask(k2, key_state(ipc::KeyName::Shift)));
  auto k3 = connect("_uinput_keyboard");
  EXPECT_TRUE(closed_by_server(k3));
  EXPECT_EQ(cap.count("Refused connection on uinput ipc channel _uinput_keyboard: uid 0 already holds 2 devices"), 1u);
  EXPECT_EQ(cap.count("Refused connection on uinput ipc channel _uinput_mouse: uid 0 already holds 2 devices"), 1u);
  EXPECT_EQ(cap.count("Got new connection of uinput ipc _uinput_keyboard"), 3u);

  // The first keyboard typed "Ab" on its own device.
  std::shared_ptr<FileRecord> typed;
  for (size_t i = 0; i < fake_->file_count(); ++i) {
    auto f = fake_->file(i);
    if (f->count("SETUP 3 ") && !f->events.empty()) typed = f;
  }
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->events, (std::vector<InputEvent>{{kEvKey, 42, 1}, kReport, {kEvKey, 30, 1}, {kEvKey, 30, 0}, kReport,
                                                    {kEvKey, 42, 0}, kReport, {kEvKey, 48, 1}, {kEvKey, 48, 0}, kReport}));
}

TEST_F(UinputChannels, OtherUsersAndOtherProgramsAreRefused) {
  const uid_t uid = make_user();
  const std::string as_user = "/usr/bin/setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
                              " --clear-groups " + PT_PYTHON3 + " ";
  const std::string probe = python_client("_uinput_keyboard", R"({"t":"Empty"})");
  wyq_common::log::Capture cap;
  EXPECT_EQ(run_capture(as_user + probe), "EOF\n");
  EXPECT_EQ(cap.count("Rejected unauthorized connection on uinput ipc channel: postfix=_uinput_keyboard, peer_uid=Some(" +
                      std::to_string(uid) + "), active_uid=None"),
            1u);
  EXPECT_EQ(run_capture(std::string(PT_PYTHON3) + " " + probe), "EOF\n");
  EXPECT_EQ(cap.count_containing("Rejected connection on protected uinput ipc channel due to executable mismatch: "
                                 "postfix=_uinput_keyboard, err=Peer executable path mismatch on ipc channel "
                                 "'_uinput_keyboard'"),
            1u);
  // The active user passes the user rule, but python3 is still another program.
  set_active(std::to_string(uid));
  EXPECT_EQ(run_capture(as_user + python_client("_uinput_control", R"({"t":"Empty"})")), "EOF\n");
  EXPECT_EQ(cap.count_containing("executable mismatch: postfix=_uinput_control"), 1u);
  EXPECT_EQ(fake_->file_count(), 0u);
}

TEST_F(UinputChannels, TheActiveUserRunningThisProgramIsServed) {
  const uid_t uid = make_user();
  set_active("+" + std::to_string(uid));
  const std::string path = ipc::get_path("_uinput_control");
  auto payload = ipc::serialize(resolution(0, 1023, 0, 767));
  ASSERT_TRUE(payload);
  wyq_common::bytes_codec::BytesCodec codec;
  ipc::Bytes frame;
  ASSERT_TRUE(codec.encode(ipc::Bytes(payload->begin(), payload->end()), frame));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // A child of this very executable, as the other user: only system calls after the fork.
  const pid_t pid = ::fork();
  if (pid == 0) {
    char verdict = 'X';
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof(addr.sun_path) - 1));
    int s = -1;
    if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0 &&
        (s = ::socket(AF_UNIX, SOCK_STREAM, 0)) >= 0 &&
        ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::write(s, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())) {
      char buf[64];
      verdict = ::read(s, buf, sizeof(buf)) > 0 ? 'A' : 'E';
    }
    (void)!::write(out[1], &verdict, 1);
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  ::close(out[1]);
  char verdict = 0;
  EXPECT_EQ(::read(out[0], &verdict, 1), 1);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(verdict, 'A');
  EXPECT_EQ(UINPUT_MOUSE_RANGE().get(), (MouseRange{0, 1023, 0, 767}));
}

}  // namespace
