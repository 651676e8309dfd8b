// The connection-manager channel against the fake manager over a real Unix
// socket. A private application name gives every test its own socket directory
// under /tmp, so no running instance is touched; the pauses between attempts run
// on a clock the test moves.

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "fake_cm.h"
#include "ipc/server.h"
#include "manual_clock.h"
#include "server/core/background.h"
#include "server/core/cm_channel.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ipc::Data;
using server::CmChannelHooks;
using server::CmReceiver;
using server::CmSender;
namespace fs = std::filesystem;
namespace log = wyq_common::log;

std::string hex(const std::vector<uint8_t>& b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The from-manager queue as the connection's loop sees it.
class FromCm {
 public:
  FromCm() {
    rx_.set_on_push([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  ~FromCm() { rx_.set_on_push(nullptr); }
  CmSender sender() const { return rx_.sender(); }
  std::optional<Data> next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    std::optional<Data> got;
    cv_.wait_for(lock, limit, [&] { return (got = rx_.try_pop()).has_value(); });
    return got;
  }
  CmReceiver& rx() { return rx_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  CmReceiver rx_;
};

// One channel task on a loop thread of its own; its end reason once it ends.
class Task {
 public:
  Task(CmReceiver to_cm, CmSender from_cm, CmChannelHooks hooks) {
    asio::co_spawn(io_, server::start_cm_ipc(std::move(to_cm), std::move(from_cm), std::move(hooks)),
                   [this](std::exception_ptr, wyq_common::Error e) { ended_.set_value(e.message); });
    thread_ = std::thread([this] { io_.run(); });
    result_ = ended_.get_future();
  }
  ~Task() {
    io_.stop();
    thread_.join();
  }
  // The end reason; "running" when the task has not ended within `limit`.
  std::string ended(std::chrono::milliseconds limit = 10s) {
    if (result_.wait_for(limit) != std::future_status::ready) return "running";
    if (!reason_) reason_ = result_.get();
    return *reason_;
  }

 private:
  asio::io_context io_;
  std::promise<std::string> ended_;
  std::future<std::string> result_;
  std::optional<std::string> reason_;
  std::thread thread_;
};

class CmChannelTest : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    saved_app_ = wyq_common::config::get_app_name();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    app_ = "PtCm" + std::to_string(::getpid()) + std::string(info->name()).substr(0, 10);
    wyq_common::config::set_app_name(app_);
    ipc::CLICK_TIME().store(0);
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& dir : dirs_) fs::remove_all(dir, ec);
    fs::remove_all(ipc::socket_dir(::geteuid(), server::kCmPostfix), ec);
    wyq_common::config::set_app_name(saved_app_);
    TempHome::TearDown();
  }

  std::string cm_path(uid_t uid) {
    dirs_.push_back(ipc::socket_dir(uid, server::kCmPostfix));
    return dirs_.back() + "/ipc_cm";
  }
  std::string own_cm_path() { return cm_path(::geteuid()); }

  // A server that is not root, with nothing started unless the test says so.
  CmChannelHooks user_hooks() {
    CmChannelHooks h;
    h.is_nologin_user = [] { return false; };
    h.effective_user_name = [] { return std::string("tester"); };
    h.desktop_uid = [] { return std::optional<uint32_t>(); };
    h.spawn_self = [this](const std::vector<std::string>&) -> wyq_common::Result<pid_t> {
      ++spawns_;
      return wyq_common::make_error("not expected here");
    };
    h.run_as_user = [this](const std::vector<std::string>&) -> wyq_common::Result<std::optional<pid_t>> {
      ++runs_;
      return wyq_common::make_error("not expected here");
    };
    h.clock = &clock_;
    return h;
  }
  // A root server whose active desktop user is `uid`.
  CmChannelHooks root_hooks(std::optional<uint32_t> uid) {
    auto h = user_hooks();
    h.effective_user_name = [] { return std::string("root"); };
    h.desktop_uid = [uid] { return uid; };
    return h;
  }

  // Moves the clock over the next pause the task takes; its length.
  std::optional<std::chrono::steady_clock::duration> pass_pause() {
    const auto due = clock_.next_due_after(passed_);
    if (!due) return std::nullopt;
    ++passed_;
    const auto length = *due - clock_.now();
    clock_.advance_to(*due);
    return length;
  }

  std::string app_, saved_app_;
  std::vector<std::string> dirs_;
  test_support::ManualClock clock_;
  uint64_t passed_ = 0;
  int spawns_ = 0;
  int runs_ = 0;
};

TEST_F(CmChannelTest, EndpointIsTheActiveUsersDirectoryForARootServer) {
  struct Case {
    const char* user;
    std::optional<uint32_t> desktop;
    std::optional<uid_t> uid;  // none: no endpoint
  };
  const Case cases[] = {
      {"tester", 4242, ::geteuid()},  // not root: its own directory whoever is at the desk
      {"root", 4242, 4242},
      {"root", 0, 0},
      {"root", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = c.desktop ? root_hooks(c.desktop) : root_hooks(std::nullopt);
    h.effective_user_name = [u = std::string(c.user)] { return u; };
    auto ep = server::cm_endpoint(h);
    SCOPED_TRACE(std::string(c.user) + " / " + (c.desktop ? std::to_string(*c.desktop) : "none"));
    ASSERT_EQ(ep.has_value(), c.uid.has_value());
    if (!ep) continue;
    EXPECT_EQ(ep->uid, *c.uid);
    EXPECT_EQ(ep->path, fmt::format("/tmp/{}-{}/ipc_cm", app_, *c.uid));
  }
}

// Both directions over one manager that already listens: nothing is started.
TEST_F(CmChannelTest, BridgesBothDirections) {
  test::FakeCm cm(own_cm_path());
  log::Capture logs;
  FromCm from;
  channel::Mailbox<Data> to;
  CmSender to_cm = to.tx;
  Task task(std::move(to.rx), from.sender(), user_hooks());
  ASSERT_EQ(cm.event("connected")["ev"], "connected");
  EXPECT_EQ(spawns_, 0);
  EXPECT_EQ(logs.count("Start cm"), 0u);

  // To the manager, in order, each as one Data.
  server::CmLoginFacts facts;
  facts.conn_id = 7;
  facts.file_transfer = true;
  facts.avatar = "a.png";
  facts.port_forward_address = "10.0.0.2:22";
  facts.keyboard = true;
  facts.file = true;
  facts.from_switch = true;
  bool waiting = false;
  server::try_start_cm(to_cm, facts, "123456789", "Bob", false, waiting);
  EXPECT_TRUE(waiting);
  const Json login = cm.data();
  ASSERT_EQ(login["t"], "Login");
  const Json want = {{"id", 7},
                     {"is_file_transfer", true},
                     {"is_view_camera", false},
                     {"is_terminal", false},
                     {"peer_id", "123456789"},
                     {"name", "Bob"},
                     {"avatar", "a.png"},
                     {"authorized", false},
                     {"port_forward", "10.0.0.2:22"},
                     {"keyboard", true},
                     {"clipboard", false},
                     {"audio", false},
                     {"file", true},
                     {"file_transfer_enabled", true},
                     {"restart", false},
                     {"recording", false},
                     {"block_input", false},
                     {"privacy_mode", false},
                     {"from_switch", true}};
  EXPECT_EQ(login["c"], want);

  server::request_read_dir(to_cm, "/home/b", true);
  EXPECT_EQ(cm.data(), Json::parse(R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/home/b","include_hidden":true}}})"));
  server::request_read_empty_dirs(to_cm, "/srv", false);
  EXPECT_EQ(cm.data(), Json::parse(R"({"t":"FS","c":{"t":"ReadEmptyDirs","c":{"dir":"/srv","include_hidden":false}}})"));

  // A block of n bytes: the message without them, then exactly n raw bytes.
  std::vector<uint8_t> block(70000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  server::send_fs(to_cm, ipc::FS{ipc::FS::WriteBlock{3, 1, block, true}});
  EXPECT_EQ(cm.data(), Json::parse(R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":3,"file_num":1,"data":[],"compressed":true}}})"));
  const Json raw = cm.event("raw");
  EXPECT_EQ(raw["size"], block.size());
  EXPECT_EQ(raw["hex"], hex(block));
  std::vector<uint8_t> empty_block;
  server::send_fs(to_cm, ipc::FS{ipc::FS::WriteBlock{3, 2, empty_block, false}});
  EXPECT_EQ(cm.data()["c"]["c"]["file_num"], 2);
  EXPECT_EQ(cm.event("raw")["size"], 0);

  // The click-time question is answered here and never reaches the connection.
  ipc::CLICK_TIME().store(1700000000123);
  ASSERT_EQ(cm.call({{"cmd", "click_time"}})["ev"], "sent");
  EXPECT_EQ(cm.data(), Json::parse(R"({"t":"ClickTime","c":1700000000123})"));

  // From the manager: a block's raw frame is joined to its message, the rest as is.
  ASSERT_EQ(cm.call({{"cmd", "file_block"}, {"id", 4}, {"file_num", 2}, {"compressed", true}, {"conn_id", 7},
                     {"hex", "00ff10"}})["ev"],
            "sent");
  ASSERT_EQ(cm.call({{"cmd", "switch_permission"}, {"name", "keyboard"}, {"enabled", false}})["ev"], "sent");
  ASSERT_EQ(cm.call({{"cmd", "send_text"}, {"text", "not json"}})["ev"], "sent");
  ASSERT_EQ(cm.call({{"cmd", "authorize"}})["ev"], "sent");
  auto first = from.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Data{Data::FileBlockFromCM{4, 2, {0x00, 0xff, 0x10}, true, 7}}));
  auto second = from.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (Data{Data::SwitchPermission{"keyboard", false}}));
  auto third = from.next();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, Data{Data::Authorize{}});
  EXPECT_EQ(task.ended(0ms), "running");
}

// The connection's close routine queues Close and drops its sender: Close still
// goes out, then the task ends with "expected" and both queue ends are dropped.
TEST_F(CmChannelTest, ClosingTheConnectionEndsWithExpected) {
  test::FakeCm cm(own_cm_path());
  log::Capture logs;
  FromCm from;
  std::optional<CmSender> to_cm;
  std::optional<Task> task;
  {
    channel::Mailbox<Data> to;
    to_cm.emplace(to.tx);
    task.emplace(std::move(to.rx), from.sender(), user_hooks());
  }
  ASSERT_EQ(cm.event("connected")["ev"], "connected");
  (void)to_cm->push(Data{Data::Close{}});
  to_cm.reset();
  EXPECT_EQ(cm.data(), Json::parse(R"({"t":"Close"})"));
  EXPECT_EQ(task->ended(), "expected");
  EXPECT_EQ(logs.count("ipc to connection manager exit: expected"), 1u);
  EXPECT_EQ(cm.event("eof")["ev"], "eof");
  EXPECT_TRUE(from.rx().closed());
}

TEST_F(CmChannelTest, EndsWhenTheManagerOrTheConnectionGoes) {
  struct Case {
    const char* name;
    Json script;  // what the manager does
    bool drop_from_cm;
    const char* reason;
  };
  const Case cases[] = {
      {"block without its raw frame", Json::array({{{"cmd", "file_block"}, {"hex", nullptr}}, {{"cmd", "hangup"}}}),
       false, "reset by the peer"},
      {"manager hangs up", Json::array({{{"cmd", "hangup"}}}), false, "reset by the peer"},
      {"connection's loop gone", Json::array({{{"cmd", "authorize"}}}), true, "channel closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeCm cm(own_cm_path());
    log::Capture logs;
    auto from = std::make_unique<FromCm>();
    channel::Mailbox<Data> to;
    CmSender to_cm = to.tx;
    Task task(std::move(to.rx), from->sender(), user_hooks());
    ASSERT_EQ(cm.event("connected")["ev"], "connected");
    if (c.drop_from_cm) from.reset();
    for (const auto& cmd : c.script) ASSERT_EQ(cm.call(cmd)["ev"], "sent");
    EXPECT_EQ(task.ended(), c.reason);
    EXPECT_EQ(logs.count(std::string("ipc to connection manager exit: ") + c.reason), 1u);
    if (from) {
      EXPECT_FALSE(from->next(0ms));
    }
    // Later sends of the connection are dropped without a fault.
    server::request_read_dir(to_cm, "/", false);
    EXPECT_FALSE(to_cm.receiver_alive());
  }
}

TEST_F(CmChannelTest, WaitsForARealUserSessionFirst) {
  test::FakeCm cm(own_cm_path());
  auto h = user_hooks();
  auto greeter_asks = std::make_shared<std::atomic<int>>(2);
  h.is_nologin_user = [greeter_asks] { return greeter_asks->fetch_sub(1) > 0; };
  FromCm from;
  channel::Mailbox<Data> to;
  Task task(std::move(to.rx), from.sender(), h);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(pass_pause(), std::optional<std::chrono::steady_clock::duration>(1s));
  EXPECT_EQ(cm.event("connected")["ev"], "connected");
  EXPECT_EQ(clock_.parks(), 2u);
}

// No manager answers: a server that is not root starts one itself and reaches it
// on a later attempt, 0.3 s apart.
TEST_F(CmChannelTest, StartsTheManagerWhenNoneAnswers) {
  log::Capture logs;
  std::unique_ptr<test::FakeCm> started;
  std::vector<std::string> args_seen;
  auto h = user_hooks();
  const std::string path = own_cm_path();
  h.spawn_self = [&](const std::vector<std::string>& args) -> wyq_common::Result<pid_t> {
    args_seen = args;
    started = std::make_unique<test::FakeCm>(path);
    return started->pid();
  };
  FromCm from;
  channel::Mailbox<Data> to;
  Task task(std::move(to.rx), from.sender(), h);
  EXPECT_EQ(pass_pause(), std::optional<std::chrono::steady_clock::duration>(300ms));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->event("connected")["ev"], "connected");
  EXPECT_EQ(args_seen, std::vector<std::string>{"--cm"});
  EXPECT_EQ(logs.count("Start cm"), 1u);
  server::CHILD_PROCESSES().with([&](std::vector<pid_t>& pids) { EXPECT_EQ(std::erase(pids, started->pid()), 1u); });
}

TEST_F(CmChannelTest, GivesUpWhenTheStartedManagerNeverAnswers) {
  auto h = user_hooks();
  h.spawn_self = [](const std::vector<std::string>&) -> wyq_common::Result<pid_t> { return pid_t{999999}; };
  FromCm from;
  channel::Mailbox<Data> to;
  Task task(std::move(to.rx), from.sender(), h);
  for (int i = 0; i < server::kCmReconnectAttempts; ++i) {
    ASSERT_EQ(pass_pause(), std::optional<std::chrono::steady_clock::duration>(300ms)) << i;
  }
  EXPECT_EQ(task.ended(), server::kCmConnectFailed);
  EXPECT_EQ(clock_.parks(), static_cast<uint64_t>(server::kCmReconnectAttempts));
  {
    server::CHILD_PROCESSES().with([](std::vector<pid_t>& pids) { EXPECT_EQ(std::erase(pids, pid_t{999999}), 1u); });
  }

  // A start that fails ends the task at once, with that failure.
  auto failing = user_hooks();
  FromCm from2;
  channel::Mailbox<Data> to2;
  Task task2(std::move(to2.rx), from2.sender(), failing);
  EXPECT_EQ(task2.ended(), "not expected here");
  EXPECT_EQ(spawns_, 1);
}

TEST_F(CmChannelTest, RootServerGivesUpAfterTenFailedStarts) {
  log::Capture logs;
  auto h = root_hooks(::geteuid());
  FromCm from;
  channel::Mailbox<Data> to;
  Task task(std::move(to.rx), from.sender(), h);
  for (int i = 0; i < server::kCmRunAttempts; ++i) {
    ASSERT_EQ(pass_pause(), std::optional<std::chrono::steady_clock::duration>(1s)) << i;
  }
  EXPECT_EQ(task.ended(), "not expected here");
  EXPECT_EQ(runs_, server::kCmRunAttempts);
  EXPECT_EQ(logs.count("Failed to run cm: Err(\"not expected here\")"), 10u);
  EXPECT_EQ(logs.count("Start cm"), 10u);
  EXPECT_EQ(logs.count("ipc to connection manager exit: not expected here"), 1u);
  // No connection attempt follows: ten pauses, no more.
  EXPECT_EQ(clock_.parks(), 10u);
}

// A root server reaches the manager it started in the desktop user's directory,
// and only when that user runs it.
TEST_F(CmChannelTest, RootServerTalksOnlyToTheDesktopUsersManager) {
  constexpr uid_t kOtherUser = 4242;
  if (::geteuid() == kOtherUser) GTEST_SKIP() << "runs as the uid this test plays";
  struct Case {
    uid_t desktop;
    bool reached;
  };
  for (const Case c : {Case{::geteuid(), true}, Case{kOtherUser, false}}) {
    SCOPED_TRACE(c.desktop);
    // The fake runs as this test's user, in the desktop user's directory.
    test::FakeCm cm(cm_path(c.desktop));
    const uint64_t parks_before = clock_.parks();
    int runs = 0;
    auto h = root_hooks(c.desktop);
    // Each look-up of the desktop user runs loginctl.
    int lookups = 0;
    h.desktop_uid = [&lookups, d = c.desktop]() -> std::optional<uint32_t> {
      ++lookups;
      return d;
    };
    h.run_as_user = [&runs](const std::vector<std::string>&) -> wyq_common::Result<std::optional<pid_t>> {
      ++runs;
      return std::optional<pid_t>();
    };
    FromCm from;
    channel::Mailbox<Data> to;
    CmSender to_cm = to.tx;
    Task task(std::move(to.rx), from.sender(), h);
    if (c.reached) {
      ASSERT_EQ(cm.event("connected")["ev"], "connected");
      server::request_read_dir(to_cm, "/", false);
      EXPECT_EQ(cm.data()["t"], "FS");
      EXPECT_EQ(runs, 0);
      continue;
    }
    for (int i = 0; i < server::kCmReconnectAttempts; ++i) ASSERT_TRUE(pass_pause()) << i;
    EXPECT_EQ(task.ended(), server::kCmConnectFailed);
    EXPECT_EQ(runs, 1);
    // Once before the start and once for the started manager's place, not once an attempt.
    EXPECT_EQ(lookups, 2);
    EXPECT_EQ(clock_.parks() - parks_before, static_cast<uint64_t>(server::kCmReconnectAttempts));
    // It was reached and refused each time: every connection ended before a value.
    for (int i = 0; i <= server::kCmReconnectAttempts; ++i) ASSERT_EQ(cm.event("eof")["ev"], "eof") << i;
    for (const auto& e : cm.pending()) EXPECT_NE(e["ev"], "data") << e.dump();
  }
}

TEST_F(CmChannelTest, EnsureStartsOneTaskPerConnection) {
  test::FakeCm cm(own_cm_path());
  auto h = user_hooks();
  h.clock = nullptr;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  FromCm from;
  std::optional<CmReceiver> slot{std::in_place};
  CmSender to_cm = slot->sender();
  EXPECT_TRUE(server::ensure_cm_channel(slot, from.sender(), io.get_executor(), h));
  EXPECT_FALSE(slot);
  EXPECT_FALSE(server::ensure_cm_channel(slot, from.sender(), io.get_executor(), h));
  EXPECT_EQ(cm.event("connected")["ev"], "connected");
  server::request_read_dir(to_cm, "/a", false);
  EXPECT_EQ(cm.data()["c"]["c"]["dir"], "/a");
  guard.reset();
  io.stop();
  loop.join();
}

// A connection learns when its manager cannot be reached, and only then: a channel
// its own connection closed tells it nothing.
TEST_F(CmChannelTest, EnsureTellsTheConnectionWhenTheManagerIsUnreachable) {
  auto h = user_hooks();
  h.clock = nullptr;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  FromCm failed;
  std::optional<CmReceiver> slot{std::in_place};
  ASSERT_TRUE(server::ensure_cm_channel(slot, failed.sender(), io.get_executor(), h));
  auto got = failed.next();
  ASSERT_TRUE(got);
  auto* err = std::get_if<Data::CmErr>(&got->value);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->value, "not expected here");
  EXPECT_EQ(spawns_, 1);

  test::FakeCm cm(own_cm_path());
  FromCm closed;
  std::optional<CmReceiver> second{std::in_place};
  std::optional<CmSender> to_cm{second->sender()};
  ASSERT_TRUE(server::ensure_cm_channel(second, closed.sender(), io.get_executor(), h));
  EXPECT_EQ(cm.event("connected")["ev"], "connected");
  to_cm.reset();
  EXPECT_EQ(cm.event("eof")["ev"], "eof");
  EXPECT_FALSE(closed.next(300ms));
  guard.reset();
  io.stop();
  loop.join();
}

TEST(CmApproval, AuthorizeCountsOnlyWhileALoginWaitsForIt) {
  struct Case {
    bool announced_authorized;  // the last Login told the manager
    bool authorized;            // the connection's state when Authorize comes
    bool obeyed;
  };
  const Case cases[] = {
      {false, false, true},   // waiting for the local user's click
      {false, true, false},   // authorised meanwhile (a password came after all)
      {true, true, false},    // an authorised session: nothing to approve
      {true, false, false},   // announced authorised, authorisation failed later
  };
  for (const auto& c : cases) {
    channel::Mailbox<Data> to;
    bool waiting = c.announced_authorized;  // the opposite of what the announcement sets
    server::try_start_cm(to.tx, {}, "1", "n", c.announced_authorized, waiting);
    EXPECT_EQ(waiting, !c.announced_authorized);
    EXPECT_EQ(server::take_cm_authorize(waiting, c.authorized), c.obeyed);
    // Used up: a second one is never obeyed.
    EXPECT_FALSE(server::take_cm_authorize(waiting, c.authorized));
  }
  // Never announced: nothing to approve.
  bool never = false;
  EXPECT_FALSE(server::take_cm_authorize(never, false));
  // A login announced after the channel ended is dropped quietly.
  bool waiting = false;
  channel::Mailbox<Data> gone;
  CmSender orphan = gone.tx;
  { CmReceiver drop = std::move(gone.rx); }
  server::try_start_cm(orphan, {}, "1", "n", false, waiting);
  EXPECT_TRUE(waiting);
}

}  // namespace
