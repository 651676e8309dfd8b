#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>
#include <vector>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "fake_runner.h"
#include "ipc/auth/ipc_auth.h"
#include "ipc/client.h"
#include "ipc/fs/ipc_fs.h"
#include "ipc/listener.h"
#include "ipc/server.h"
#include "ipc/switch_sides.h"
#include "ipc_channel_support.h"
#include "platform/session.h"
#include "wyq_common/log.h"

extern char** environ;

namespace {

using ipc::Data;
using ipc_test::ChannelTest;
using ipc_test::LoopThread;
namespace fs = std::filesystem;
using wyq_common::config::Config;

// Serves `postfix` on the loop; returns once the listener is bound.
void serve(LoopThread& loop, std::string postfix) {
  std::promise<std::string> bound;
  auto f = bound.get_future();
  asio::co_spawn(loop.io(), [&bound, postfix]() -> asio::awaitable<void> {
    auto l = co_await ipc::new_listener(postfix);
    if (!l) {
      bound.set_value(l.error().message);
      co_return;
    }
    bound.set_value("");
    (void)co_await ipc::serve_listener(std::move(*l), postfix);
  }, asio::detached);
  ASSERT_EQ(f.get(), "");
}

using test::run;

asio::awaitable<ipc::Result<std::optional<Data>>> ask(std::string postfix, Data request, uint64_t reply_ms = 1000) {
  auto conn = co_await ipc::connect(1000, postfix);
  if (!conn) co_return std::unexpected(conn.error());
  if (auto s = co_await conn->send(request); !s) co_return std::unexpected(s.error());
  co_return co_await conn->next_timeout(reply_ms);
}

using MainChannel = ChannelTest;

TEST_F(MainChannel, AnswersConfigurationOptionsAndStatus) {
  LoopThread loop;
  serve(loop, "");
  auto unknown = ipc::get_config("no-such-name");
  ASSERT_TRUE(unknown) << unknown.error().message;
  EXPECT_FALSE(unknown->has_value());
  auto id = ipc::get_config("id");
  ASSERT_TRUE(id && id->has_value());
  EXPECT_EQ(**id, Config::get_id());
  auto servers = ipc::get_config("rendezvous_servers");
  ASSERT_TRUE(servers && servers->has_value());
  auto hyphen = ipc::get_config("rendezvous-server");
  ASSERT_TRUE(hyphen);
  EXPECT_FALSE(hyphen->has_value());
  // A peer running this executable may read secrets.
  auto temp = ipc::get_config("temporary-password");
  ASSERT_TRUE(temp && temp->has_value());
  auto set = ipc::set_options({{"custom-option", "on"}});
  ASSERT_TRUE(set);
  EXPECT_EQ(ipc::get_options().at("custom-option"), "on");
  auto nat = run(ask("", Data{Data::NatType{}}));
  ASSERT_TRUE(nat && *nat);
  EXPECT_EQ(**nat, (Data{Data::NatType{Config::get_nat_type()}}));
  auto online = run(ask("", Data{Data::OnlineStatus{}}));
  ASSERT_TRUE(online && *online);
  EXPECT_TRUE(std::holds_alternative<Data::OnlineStatus>((*online)->value));
  // Dropped kinds get no reply.
  auto none = run(ask("", Data{Data::InstallOption{std::tuple{std::string("a"), std::string("b")}}}, 100));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "deadline has elapsed");
}

// A command or window sends only the keys it changes; what the server stored
// after the sender read its map (the AV1 result) stays.
TEST_F(MainChannel, AnOptionChangeLeavesTheKeysItDoesNotName) {
  LoopThread loop;
  serve(loop, "");
  ASSERT_TRUE(ipc::set_options({{"custom-rendezvous-server", "10.9.9.9"}, {"stale", "x"}}));
  (void)ipc::get_options();
  ASSERT_TRUE(Config::set_option("av1-test", "Y"));
  ASSERT_TRUE(ipc::set_options_on_server({{"custom-rendezvous-server", "10.1.2.3"}}));
  ASSERT_TRUE(ipc::set_options_on_server({{"stale", ""}}));
  ASSERT_TRUE(ipc::set_options({{"enable-tunnel", "N"}}));
  const auto now = ipc::get_options();
  EXPECT_EQ(now.at("av1-test"), "Y");
  EXPECT_EQ(now.at("custom-rendezvous-server"), "10.1.2.3");
  EXPECT_EQ(now.at("enable-tunnel"), "N");
  EXPECT_FALSE(now.contains("stale"));
  EXPECT_EQ(Config::get_option("av1-test"), "Y");
}

// The main channel issues codes for this device's viewer and checks the requests
// this device accepted; the two stores are distinct.
TEST_F(MainChannel, SwitchSidesCodesAreIssuedAndAcceptedRequestsCheckedThenConsumedOnce) {
  LoopThread loop;
  serve(loop, "");
  auto code = run(ask("", Data{Data::SwitchSidesRequest{"peer1"}}));
  ASSERT_TRUE(code && *code);
  std::string uuid = std::get<Data::SwitchSidesRequest>((*code)->value).value;
  ASSERT_EQ(uuid.size(), 36u);
  const auto parsed = ipc::parse_uuid(uuid);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)[6] >> 4, 4) << "a version-4 uuid";
  auto check = [&](std::string text, ipc::SwitchSidesUuidMode mode) {
    Data::SwitchSidesUuid q{text, "peer1", mode, std::nullopt};
    auto r = run(ask("", Data{q}));
    EXPECT_TRUE(r && *r);
    auto out = std::get<Data::SwitchSidesUuid>((*r)->value);
    EXPECT_EQ(out.uuid, text);
    return out.result.value_or(false);
  };
  // An issued code is not an accepted request.
  EXPECT_FALSE(check(uuid, ipc::SwitchSidesUuidMode::Check));
  ASSERT_TRUE(ipc::accept_switch_sides_request("peer1", *parsed));
  const struct {
    std::string text;
    ipc::SwitchSidesUuidMode mode;
    bool ok;
  } steps[] = {
      {"not-a-uuid", ipc::SwitchSidesUuidMode::Check, false},
      {uuid, ipc::SwitchSidesUuidMode::Check, true},
      {uuid, ipc::SwitchSidesUuidMode::Check, true},
      {uuid, ipc::SwitchSidesUuidMode::Consume, true},
      {uuid, ipc::SwitchSidesUuidMode::Consume, false},
      {uuid, ipc::SwitchSidesUuidMode::Check, false},
  };
  for (const auto& s : steps) EXPECT_EQ(check(s.text, s.mode), s.ok) << s.text;
  // The issued code still waits for the peer's answer, once.
  EXPECT_EQ(ipc::take_switch_sides_uuid("peer1"), parsed);
  EXPECT_FALSE(ipc::take_switch_sides_uuid("peer1"));
}

TEST_F(MainChannel, InvalidFrameIsSkippedAndTheNextRequestAnswered) {
  LoopThread loop;
  serve(loop, "");
  auto r = run([]() -> asio::awaitable<ipc::Result<std::optional<Data>>> {
    auto conn = co_await ipc::connect(1000, "");
    if (!conn) co_return std::unexpected(conn.error());
    co_await asio::async_write(conn->socket(), asio::buffer(std::string("\x20not json")), asio::use_awaitable);
    Data msg34 = Data{Data::ClickTime{0}};
    (void)co_await conn->send(msg34);
    co_return co_await conn->next_timeout(1000);
  }());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (Data{Data::ClickTime{0}}));
}

TEST_F(MainChannel, ServiceChannelAcceptsOnlySyncConfig) {
  ipc::ipc_auth::set_active_uid_text_source([] { return std::to_string(::geteuid()); });
  LoopThread loop;
  serve(loop, "_service");
  wyq_common::log::Capture cap;
  auto sync = run(ask("_service", Data{Data::SyncConfig{}}));
  ASSERT_TRUE(sync && *sync) << (sync ? "no message" : sync.error().message);
  EXPECT_TRUE(std::get<Data::SyncConfig>((*sync)->value).value.has_value());
  auto opts = run(ask("_service", Data{Data::Options{}}));
  ASSERT_FALSE(opts);
  EXPECT_EQ(opts.error().message, "reset by the peer");
  EXPECT_EQ(cap.count_containing("Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                                 "data_kind=Discriminant(11), peer_uid=Some("),
            1u);
  EXPECT_TRUE(run(ipc::probe_existing_server("_service")));
  ipc::ipc_auth::set_active_uid_text_source({});
}

TEST_F(MainChannel, ClientRequestsWithoutServerFallBack) {
  auto opts = ipc::get_options();
  EXPECT_EQ(opts, Config::get_options());
  ASSERT_TRUE(ipc::set_options({{"fallback-key", "v"}}));
  EXPECT_EQ(Config::get_options().at("fallback-key"), "v");
  auto id = ipc::get_config("id");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, "No such file or directory");
  bool ran = false;
  std::promise<void> done;
  ipc::test_rendezvous_server([&] {
    ran = true;
    done.set_value();
  });
  done.get_future().wait();
  EXPECT_TRUE(ran);
}

// A change is answered once the server has stored it, and a store waits its turn
// on the file's lock (and on a busy disk): a command must not call a change that
// the server is storing a failure.
TEST_F(MainChannel, AChangeStoredAfterAWaitOnTheFileIsAnsweredAsDone) {
  LoopThread loop;
  serve(loop, "");
  ASSERT_TRUE(ipc::set_options({{"before", "1"}}));
  const struct {
    const char* name;
    std::function<bool()> change;
  } cases[] = {
      {"options", [] { return ipc::set_options_on_server({{"waited", "Y"}}); }},
      {"permanent password", [] {
         auto r = ipc::set_permanent_password_or_local("Waited-Pass-7q");
         return r && *r;
       }},
  };
  for (const auto& c : cases) {
    // Another process holds both stored files for a while.
    std::vector<int> held;
    for (const auto& file : {Config::file_path(""), Config::file_path("2")}) {
      const int fd = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      held.push_back(fd);
    }
    std::thread holder([&held] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      for (int fd : held) ::close(fd);
    });
    EXPECT_TRUE(c.change()) << c.name;
    holder.join();
  }
  EXPECT_EQ(ipc::get_options().at("waited"), "Y");
  EXPECT_TRUE(Config::has_permanent_password());
}

TEST(ClientAnswers, YesAndStoragePayloads) {
  for (auto [text, yes] : std::vector<std::pair<std::string, bool>>{{"Y", true}, {" Y\n", true}, {"y", false}, {"YES", false}, {"", false}}) {
    EXPECT_EQ(ipc::is_yes(text), yes) << text;
  }
  auto bad = ipc::store_storage_and_salt("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid permanent-password-storage-and-salt payload");
  EXPECT_EQ(ipc::format_fingerprint(std::vector<uint8_t>{0x01, 0xab, 0xcd, 0xef, 0x10}), "01ab cdef 10");
  EXPECT_EQ(ipc::format_fingerprint(std::vector<uint8_t>{0x7f}), "7f");
  EXPECT_EQ(ipc::format_fingerprint(std::vector<uint8_t>(32, 0)).size(), 64u + 15u);
}

// The root service's cached session first, then the seat0 session; never the uid
// of this process.
TEST(IpcAuth, ActiveUidFollowsTheCacheThenTheSeat0Session) {
  ipc::ipc_auth::set_active_uid_text_source({});
  platform_test::FakeRunner r;
  r.outputs["loginctl"] = "SESSION UID USER SEAT TTY\n 3 1002 carol seat0 tty2\n\n1 sessions listed.\n";
  r.outputs["loginctl show-session -p State 3"] = "State=active\n";
  r.outputs["loginctl show-session -p Type 3"] = "Type=x11\n";
  r.outputs["loginctl show-session -p State -p Type 3"] = "State=active\nType=x11\n";
  platform::linux::set_active_user_cache(std::make_pair(std::string("1000"), std::string("alice")));
  EXPECT_EQ(ipc::ipc_auth::active_user_uid(), 1000u);
  EXPECT_TRUE(r.calls.empty());
  platform::linux::set_active_user_cache(std::nullopt);
  EXPECT_EQ(ipc::ipc_auth::active_user_uid(), 1002u);
  // loginctl's answers are kept for a second: the changed sessions come from a new runner.
  platform_test::FakeRunner changed;
  changed.outputs["loginctl"] = "0 sessions listed.\n";
  EXPECT_EQ(ipc::ipc_auth::active_user_uid(), std::nullopt);
}

TEST(IpcAuth, ActiveUidTextAndThrottledRefusals) {
  wyq_common::log::Capture cap;
  for (auto [text, uid] : std::vector<std::pair<std::string, std::optional<uint32_t>>>{
           {" 1000\n", 1000u}, {"+7", 7u}, {"abc", std::nullopt}, {"-1", std::nullopt}, {"4294967296", std::nullopt}, {"", std::nullopt}}) {
    ipc::ipc_auth::set_active_uid_text_source([t = text] { return t; });
    EXPECT_EQ(ipc::ipc_auth::active_user_uid(), uid) << text;
  }
  EXPECT_EQ(cap.count("Failed to parse active user uid on linux: 'abc'"), 1u);
  ipc::ipc_auth::set_active_uid_text_source({});
  auto now = std::chrono::steady_clock::now();
  ipc::ipc_auth::set_throttle_clock([&] { return now; });
  const std::string line = "Rejected unauthorized connection on uinput ipc channel: postfix=_uinput_mouse, peer_uid=Some(1001), active_uid=Some(1000)";
  for (int i = 0; i < 10; ++i) ipc::ipc_auth::log_rejected_uinput_peer("_uinput_mouse", 1001, 1000);
  EXPECT_EQ(cap.count(line), 1u);
  now += std::chrono::seconds(5);
  ipc::ipc_auth::log_rejected_uinput_peer("_uinput_mouse", 1001, 1000);
  EXPECT_EQ(cap.count(line + " (x10)"), 1u);
  ipc::ipc_auth::set_throttle_clock({});
}

// ---- listener set-up ----

using ListenerSetup = ChannelTest;

mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(ListenerSetup, FirstStartStaleSocketAndLiveServer) {
  const std::string path = ipc::get_path("_cm");
  const std::string dir = ipc::socket_dir(::geteuid(), "_cm");
  {
    asio::io_context io;
    auto l = test::run(io, ipc::new_listener("_cm"));
    ASSERT_TRUE(l) << l.error().message;
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(test::TempHome::read(path + ".pid"), std::to_string(::getpid()));
  }
  // The socket file stays behind a dead server: the next set-up replaces it.
  ASSERT_TRUE(fs::exists(path));
  LoopThread loop;
  serve(loop, "_cm");
  // A live server keeps its socket.
  asio::io_context io;
  wyq_common::log::Capture cap;
  auto second = test::run(io, ipc::new_listener("_cm"));
  ASSERT_FALSE(second);
  EXPECT_EQ(cap.count_containing("Failed to start ipc_cm server at path " + path), 1u);
  EXPECT_TRUE(run(ipc::probe_existing_server("_cm")));
}

// Three connections that find no manager each start one, at once. Without a turn
// for the take-over, a second could remove the first one's fresh socket and bind
// its own: two managers then listened, each with part of the sessions.
TEST_F(ListenerSetup, TwoStartingAtOnceLeaveOneListening) {
  int both = 0;
  for (int trial = 0; trial < 60; ++trial) {
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::array<bool, 2> got{};
    std::array<asio::io_context, 2> ios;
    std::array<std::optional<ipc::Listener>, 2> held;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        start.wait();
        auto l = test::run(ios[i], ipc::new_listener("_cm"));
        got[i] = l.has_value();
        if (l) held[i].emplace(std::move(*l));
      });
    }
    go.set_value();
    for (auto& t : threads) t.join();
    if (got[0] && got[1]) ++both;
    EXPECT_TRUE(got[0] || got[1]) << "trial " << trial;
    held = {};
  }
  EXPECT_EQ(both, 0) << "trials where both took the channel";
}

TEST_F(ListenerSetup, LooseDirectoryIsRepairedAndScrubbed) {
  const std::string dir = ipc::socket_dir(::geteuid(), "_cm");
  fs::create_directories(dir + "/ipc_cm");  // an empty directory in the socket's place
  fs::permissions(dir, fs::perms(0755));
  test::TempHome::write(dir + "/ipc_cm.pid", "1");
  test::TempHome::write(dir + "/other", "kept");
  auto repaired = ipc::ipc_fs::ensure_secure_parent_dir(ipc::get_path("_cm"), "_cm");
  ASSERT_TRUE(repaired && *repaired);
  EXPECT_EQ(mode_of(dir), 0700u);
  ASSERT_TRUE(ipc::ipc_fs::scrub_parent_dir(ipc::get_path("_cm"), "_cm"));
  EXPECT_FALSE(fs::exists(dir + "/ipc_cm"));
  EXPECT_FALSE(fs::exists(dir + "/ipc_cm.pid"));
  EXPECT_TRUE(fs::exists(dir + "/other"));
  fs::create_directories(dir + "/ipc_cm/inner");
  auto full = ipc::ipc_fs::scrub_parent_dir(ipc::get_path("_cm"), "_cm");
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().message.find("failed to remove preexisting ipc parent dir entry by fd"), std::string::npos);
  auto repaired_again = ipc::ipc_fs::ensure_secure_parent_dir(ipc::get_path("_cm"), "_cm");
  ASSERT_TRUE(repaired_again);
  EXPECT_FALSE(*repaired_again);
}

TEST_F(ListenerSetup, SymlinksAreRefused) {
  const std::string dir = ipc::socket_dir(::geteuid(), "_cm");
  const std::string real = home().string() + "/elsewhere";
  fs::create_directories(real);
  fs::create_symlink(real, dir);
  asio::io_context io;
  // A link in the directory's place is never followed: the channel goes to a
  // private directory instead.
  auto l = test::run(io, ipc::new_listener("_cm"));
  ASSERT_TRUE(l) << l.error().message;
  const fs::path moved = fs::path(ipc::get_path("_cm")).parent_path();
  EXPECT_NE(moved, fs::path(dir));
  EXPECT_TRUE(fs::is_empty(real));
  l->close();
  fs::remove_all(moved);
  fs::remove(dir);
  // A pid file that is a link: no old pid, a warning, and the listener starts anyway.
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0700));
  test::TempHome::write(real + "/target", "123");
  fs::create_symlink(real + "/target", ipc::get_path("_cm") + ".pid");
  EXPECT_FALSE(ipc::ipc_fs::read_pid_file(ipc::get_path("_cm") + ".pid"));
  wyq_common::log::Capture cap;
  auto l2 = test::run(io, ipc::new_listener("_cm"));
  ASSERT_TRUE(l2) << l2.error().message;
  EXPECT_EQ(cap.count_containing("Failed to write pid file for postfix '_cm'"), 1u);
  EXPECT_EQ(test::TempHome::read(real + "/target"), "123");
  // A client refuses a socket path that is a link.
  l2->close();
  fs::remove(ipc::get_path("_cm"));
  fs::create_symlink(real + "/target", ipc::get_path("_cm"));
  auto c = test::run(io, ipc::connect(1000, "_cm"));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message.find("symbolic link"), std::string::npos);
}

TEST_F(ListenerSetup, PidFiles) {
  const std::string dir = home().string();
  const std::string p = dir + "/x.pid";
  for (auto [text, pid] : std::vector<std::pair<std::string, std::optional<pid_t>>>{
           {"123", 123}, {" +45\n", 45}, {"0", std::nullopt}, {"", std::nullopt}, {"12a", std::nullopt},
           {std::string(100, '1'), std::nullopt}, {"00000000000000000000000000000000000000000000000000000000000000000007", std::nullopt}}) {
    test::TempHome::write(p, text);
    EXPECT_EQ(ipc::ipc_fs::read_pid_file(p), pid) << text;
  }
  ASSERT_TRUE(ipc::ipc_fs::write_pid_file(p));
  EXPECT_EQ(test::TempHome::read(p), std::to_string(::getpid()));
  EXPECT_EQ(mode_of(p), 0600u);
  fs::create_directories(dir + "/d.pid");
  auto d = ipc::ipc_fs::write_pid_file(dir + "/d.pid");
  ASSERT_FALSE(d);
}

// ---- a server in a process of its own ----

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  std::string first_line() {
    char buf[256];
    if (!std::fgets(buf, sizeof(buf), out)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  int wait() {
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (out) std::fclose(out);
    out = nullptr;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

Child spawn(std::vector<std::string> args) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  c.out = ::fdopen(fds[0], "r");
  return c;
}

std::vector<std::string> python_client(const std::string& path, std::vector<std::string> requests) {
  std::vector<std::string> args{PT_PYTHON3, std::string(PT_FIXTURES) + "/ipc_main_client.py", path};
  args.insert(args.end(), requests.begin(), requests.end());
  Child c = spawn(args);
  std::vector<std::string> lines;
  for (std::string l = c.first_line(); !l.empty(); l = c.first_line()) lines.push_back(l);
  c.wait();
  return lines;
}

using ServerProcess = ChannelTest;

TEST_F(ServerProcess, ExactRepliesCloseAndTheSecondServer) {
  Child server = spawn({PT_IPC_TEST_SERVER, "--server", app_});
  ASSERT_EQ(server.first_line(), "ready");
  const std::string path = ipc::get_path("");
  auto lines = python_client(path, {R"({"t":"Config","c":["no-such-name",null]})", R"({"t":"ClickTime","c":0})",
                                    R"({"t":"Config","c":["temporary-password",null]})"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"t":"Config","c":["no-such-name",null]})");
  EXPECT_EQ(lines[1], R"({"t":"ClickTime","c":0})");
  // Not this program: no secret.
  EXPECT_EQ(lines[2], R"({"t":"Config","c":["temporary-password",null]})");
  // A second server leaves the healthy one alone.
  Child second = spawn({PT_IPC_TEST_SERVER, "--server", app_});
  EXPECT_EQ(second.wait(), 255);
  EXPECT_EQ(python_client(path, {R"({"t":"ClickTime","c":0})"}), std::vector<std::string>{R"({"t":"ClickTime","c":0})"});
  EXPECT_EQ(python_client(path, {R"({"t":"Close"})"}), std::vector<std::string>{"EOF"});
  EXPECT_EQ(server.wait(), 255);
}

TEST_F(ServerProcess, HungHolderIsToldToClose) {
  fs::create_directories(ipc::socket_dir(::geteuid(), ""));
  fs::permissions(ipc::socket_dir(::geteuid(), ""), fs::perms(0700));
  Child hung = spawn({PT_IPC_TEST_SERVER, "--server", app_, "--hung"});
  ASSERT_EQ(hung.first_line(), "ready");
  Child second = spawn({PT_IPC_TEST_SERVER, "--server", app_});
  EXPECT_EQ(second.wait(), 255);
  EXPECT_EQ(hung.wait(), 0);
}

}  // namespace
