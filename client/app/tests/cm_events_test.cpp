// The connection-manager events: the bounded backlog, long chats and the raise limit.

#include "cm_events.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "asio_test_support.h"
#include "ipc/connection.h"
#include "temp_home.h"
#include "ui_cm_interface/start.h"
#include "wyq_common/config/config.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RecordingWindow final : public main::CmWindow {
 public:
  bool exists() const override { return true; }
  void show() override { log.push_back("show"); }
  void unminimize() override { log.push_back("unminimize"); }
  void set_always_on_top(bool on) override { log.push_back(on ? "top" : "untop"); }
  void set_focus() override { log.push_back("focus"); }
  void request_attention() override { log.push_back("attention"); }
  void minimize() override { log.push_back("minimize"); }
  void show_session(bool running) override { sessions.push_back(running ? "session on" : "session off"); }
  void close() override { log.push_back("close"); }
  std::vector<std::string> log;
  std::vector<std::string> sessions;
};

class CmEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    main::reset_cm_events_for_test();
    main::set_cm_clock_for_test([this] { return now_; });
    main::set_cm_emitter("cm", window_, [this](const json& e) { sent_.push_back(e); });
  }
  void TearDown() override {
    main::set_cm_emitter("main", nullptr, {});
    main::set_cm_clock_for_test({});
    main::reset_cm_events_for_test();
  }
  static json add(int id, bool authorized = false) {
    return {{"ev", "add"}, {"client", {{"id", id}, {"authorized", authorized}, {"name", "n"}}}};
  }
  static json chat(int id, std::string text) { return {{"ev", "chat"}, {"id", id}, {"text", std::move(text)}}; }

  Clock::time_point now_ = Clock::time_point(std::chrono::hours(1));
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  std::vector<json> sent_;
};

TEST_F(CmEvents, BacklogKeepsTheLatestAddEveryRemoveAndTheLastChats) {
  main::emit_cm_event(add(1));
  main::emit_cm_event(add(2));
  main::emit_cm_event(add(1, true));
  for (int i = 0; i < 250; ++i) main::emit_cm_event(chat(1, "c" + std::to_string(i)));
  main::emit_cm_event(chat(2, "other"));
  main::emit_cm_event({{"ev", "remove"}, {"id", 2}, {"close", false}});
  main::emit_cm_event({{"ev", "remove"}, {"id", 2}, {"close", false}});
  main::emit_cm_event({{"ev", "elevation"}, {"show", true}});
  main::emit_cm_event({{"ev", "elevation"}, {"show", false}});

  const json backlog = main::cm_backlog();
  std::vector<uint64_t> add_seqs;
  int chats1 = 0, chats2 = 0, removes = 0;
  std::vector<json> elevations;
  for (const auto& e : backlog) {
    if (e["ev"] == "elevation") elevations.push_back(e["show"]);
    if (e["ev"] == "add") add_seqs.push_back(e["seq"]);
    if (e["ev"] == "chat") (e["id"] == 1 ? chats1 : chats2)++;
    if (e["ev"] == "remove") ++removes;
  }
  // Client 1's first add gave way to its later one; numbers stay as given.
  EXPECT_EQ(add_seqs, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(chats1, static_cast<int>(main::kCmChatsKept));
  EXPECT_EQ(chats2, 1);
  EXPECT_EQ(removes, 2);
  EXPECT_EQ(elevations, (std::vector<json>{false}));
  const auto first_chat = std::find_if(backlog.begin(), backlog.end(), [](const json& e) { return e["ev"] == "chat"; });
  EXPECT_EQ((*first_chat)["text"], "c50");
  EXPECT_EQ((*first_chat)["seq"], 54);
  EXPECT_EQ(sent_.size(), 258U);
  EXPECT_EQ(sent_.back()["seq"], 258);

  main::emit_cm_event({{"ev", "remove"}, {"id", 1}, {"close", true}});
  for (const auto& e : main::cm_backlog()) {
    EXPECT_NE(e.value("id", json()), 1);
    if (e.contains("client")) {
      EXPECT_NE(e["client"]["id"], 1);
    }
  }
}

// The tray says a session runs from the first accepted client to the last one's end,
// whether it was accepted here or logged in with a password.
TEST_F(CmEvents, TheSessionSignFollowsTheAcceptedClients) {
  const auto signs = [this] { return window_->sessions; };
  main::emit_cm_event(add(1));
  EXPECT_TRUE(signs().empty());
  main::emit_cm_event(add(1, true));
  main::emit_cm_event(add(2, true));
  main::emit_cm_event({{"ev", "remove"}, {"id", 1}, {"close", true}});
  EXPECT_EQ(signs(), (std::vector<std::string>{"session on"}));
  main::emit_cm_event({{"ev", "remove"}, {"id", 2}, {"close", false}});
  EXPECT_EQ(signs(), (std::vector<std::string>{"session on", "session off"}));
}

TEST_F(CmEvents, LongChatsAreCutOnACharacterBoundary) {
  main::emit_cm_event(chat(7, std::string(4095, 'x') + "\xC3\xA8" + "tail"));
  ASSERT_EQ(sent_.size(), 1U);
  EXPECT_EQ(sent_[0]["text"], std::string(4095, 'x'));
  EXPECT_EQ(main::cm_backlog()[0]["text"], std::string(4095, 'x'));
  main::emit_cm_event(chat(7, "short"));
  EXPECT_EQ(sent_[1]["text"], "short");
}

TEST_F(CmEvents, TheWindowIsRaisedAtMostOncePerSecond) {
  main::emit_cm_event(add(1));
  EXPECT_EQ(window_->log, (std::vector<std::string>{"show", "unminimize", "top", "focus", "attention"}));
  window_->log.clear();
  now_ += std::chrono::milliseconds(500);
  main::emit_cm_event(chat(1, "a"));
  main::emit_cm_event(add(2));
  EXPECT_EQ(window_->log, std::vector<std::string>{"top"});
  window_->log.clear();
  // Minimising an accepted session is no raise and does not wait.
  main::emit_cm_event(add(1, true));
  EXPECT_EQ(window_->log, std::vector<std::string>{"minimize"});
  window_->log.clear();
  now_ += std::chrono::milliseconds(500);
  main::emit_cm_event(chat(1, "b"));
  EXPECT_EQ(window_->log, (std::vector<std::string>{"show", "unminimize", "focus"}));
  // Every event still reaches the page.
  EXPECT_EQ(sent_.size(), 5U);
}

// The manager's window closes with its last client, as its page would close it,
// without waiting for the page; a window that never had one stays, and so does
// the main window.
TEST_F(CmEvents, TheManagersWindowClosesWithItsLastClient) {
  const json gone1 = {{"ev", "remove"}, {"id", 1}, {"close", true}};
  const json gone2 = {{"ev", "remove"}, {"id", 2}, {"close", false}};
  main::emit_cm_event(gone1);
  EXPECT_EQ(std::count(window_->log.begin(), window_->log.end(), "close"), 0);
  main::emit_cm_event(add(1));
  main::emit_cm_event(add(2, true));
  main::emit_cm_event(gone1);
  EXPECT_EQ(std::count(window_->log.begin(), window_->log.end(), "close"), 0);
  main::emit_cm_event(gone2);
  EXPECT_EQ(std::count(window_->log.begin(), window_->log.end(), "close"), 1);

  main::reset_cm_events_for_test();
  main::set_cm_emitter("main", window_, {});
  window_->log.clear();
  main::emit_cm_event(add(3));
  main::emit_cm_event({{"ev", "remove"}, {"id", 3}, {"close", true}});
  EXPECT_EQ(std::count(window_->log.begin(), window_->log.end(), "close"), 0);
}

// The manager's real thread: a server that connects as the last session ends
// reaches a manager that stays for it, and once every connection is gone the
// window closes and the channel is free for the next manager.
class CmWindowAndListener : public test::TempHome {
 protected:
  // Written on the manager's thread, read by the test.
  class Window final : public main::HeadlessWindow {
   public:
    bool exists() const override { return true; }
    void close() override {
      std::lock_guard lock(mu);
      ++closes;
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<json> sent;
    int closes = 0;
  };

  void SetUp() override {
    test::TempHome::SetUp();
    wyq_common::config::set_app_name("PtCmW" + std::to_string(::getpid()));
    main::reset_cm_events_for_test();
    main::set_cm_emitter("cm", window_, [w = window_](const json& e) {
      std::lock_guard lock(w->mu);
      w->sent.push_back(e);
      w->cv.notify_all();
    });
  }
  void TearDown() override {
    main::set_cm_emitter("main", nullptr, {});
    main::reset_cm_events_for_test();
    std::error_code ec;
    fs::remove_all(ipc::socket_dir(::geteuid(), "_cm"), ec);
    test::TempHome::TearDown();
  }
  bool saw(const std::string& ev, int id, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(window_->mu);
    return window_->cv.wait_for(lock, limit, [&] {
      return std::any_of(window_->sent.begin(), window_->sent.end(), [&](const json& e) {
        const json& got = ev == "add" ? e.value("client", json::object()).value("id", json()) : e.value("id", json());
        return e.value("ev", "") == ev && got == id;
      });
    });
  }
  int closes() {
    std::lock_guard lock(window_->mu);
    return window_->closes;
  }
  std::optional<ipc::Connection> login(int id) {
    auto conn = test::run(io_, ipc::connect(1000, "_cm"));
    if (!conn) return std::nullopt;
    ipc::Login l;
    l.id = id;
    l.peer_id = "p" + std::to_string(id);
    l.authorized = true;
    if (!test::run(io_, conn->send(ipc::Data{l}))) return std::nullopt;
    return std::move(*conn);
  }

  std::shared_ptr<Window> window_ = std::make_shared<Window>();
  asio::io_context io_;
};

TEST_F(CmWindowAndListener, AConnectionThatCameAsTheLastSessionEndedKeepsTheManager) {
  bool listener_failed = true;
  std::atomic<bool> ended{false};
  std::thread cm([&] {
    listener_failed = ui_cm_interface::start_ipc_thread(main::cm_event_sink());
    ended = true;
  });
  // Whatever fails below, the thread is stopped and joined.
  const auto join = [&] {
    for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(10ms);
    const bool by_itself = ended;
    if (!by_itself) ui_cm_interface::stop_ipc_thread();
    cm.join();
    return by_itself;
  };
  const auto until = Clock::now() + 10s;
  while (!fs::exists(ipc::get_path("_cm")) && Clock::now() < until) std::this_thread::sleep_for(10ms);

  auto first = login(1);
  if (!first || !saw("add", 1)) {
    join();
    FAIL() << "the first session did not reach the manager";
  }
  // The next session's server has connected and not yet logged in when the first ends.
  std::optional<ipc::Connection> next;
  if (auto c = test::run(io_, ipc::connect(1000, "_cm"))) next = std::move(*c);
  EXPECT_TRUE(next);
  first.reset();
  EXPECT_TRUE(saw("remove", 1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(closes(), 0) << "the window closed under a connection it had taken";

  if (next) {
    ipc::Login l;
    l.id = 2;
    l.peer_id = "p2";
    l.authorized = true;
    EXPECT_TRUE(test::run(io_, next->send(ipc::Data{l})));
    EXPECT_TRUE(saw("add", 2));
    next.reset();
    EXPECT_TRUE(saw("remove", 2));
  }
  {
    std::unique_lock lock(window_->mu);
    EXPECT_TRUE(window_->cv.wait_for(lock, 10s, [&] { return window_->closes > 0; }));
  }
  // The thread ends with its last task, and a server finds nobody on the channel.
  EXPECT_TRUE(join()) << "the manager's thread went on after its window closed";
  EXPECT_FALSE(listener_failed);
  EXPECT_FALSE(test::run(io_, ipc::connect(300, "_cm")));
  EXPECT_EQ(closes(), 1);
}

}  // namespace
