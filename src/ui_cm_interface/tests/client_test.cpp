// The client records, the page's operations, the page's texts and the event
// channel of the window.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cm_events.h"
#include "ipc_task_support.h"
#include "ui_cm_interface/cm_events.h"
#include "pellam_client/switch_sides.h"
#include "ui_cm_interface/client.h"
#include "ui_cm_interface/ipc_task.h"
#include "ui_cm_interface/page_text.h"
#include "ui_cm_interface/quit.h"
#include "ui_cm_interface/start.h"
#include "wyq_common/log.h"

namespace {

using nlohmann::json;
using namespace ui_cm_interface;
using cm_test::Recorder;

ipc::Login login(int32_t id, std::string peer) {
  ipc::Login l;
  l.id = id;
  l.peer_id = std::move(peer);
  l.name = "Alice";
  return l;
}

class Clients : public ::testing::Test {
 protected:
  void SetUp() override { cm_test::clear_table(); }
  void TearDown() override { cm_test::clear_table(); }
  Recorder rec;
  CmReceiver rx;
};

TEST_F(Clients, LoginReplacesDisconnectedRecordsOfThePeerOnly) {
  add_client(rec.sink, login(1, "111"), rx.sender());
  add_client(rec.sink, login(2, "222"), rx.sender());
  remove_client(rec.sink, 1, false);
  remove_client(rec.sink, 2, false);
  rec.events.clear();
  add_client(rec.sink, login(3, "111"), rx.sender());
  auto all = client_snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, 2);  // another peer's disconnected record stays
  EXPECT_TRUE(all[0].disconnected);
  EXPECT_EQ(all[1].id, 3);
  // The dropped record gets no "remove".
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0]["ev"], "add");
  // The same id replaces the record.
  auto again = login(3, "333");
  again.name = "Bob";
  add_client(rec.sink, again, rx.sender());
  all = client_snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].name, "Bob");
}

TEST_F(Clients, RemoveKeepsOrDropsAndAlwaysTellsThePage) {
  add_client(rec.sink, login(5, "555"), rx.sender());
  remove_client(rec.sink, 5, false);
  ASSERT_EQ(client_snapshot().size(), 1u);
  EXPECT_TRUE(client_snapshot()[0].disconnected);
  remove_client(rec.sink, 5, true);
  EXPECT_TRUE(client_snapshot().empty());
  remove_client(rec.sink, 99, true);
  ASSERT_EQ(rec.events.size(), 4u);
  EXPECT_EQ(rec.events[1], (json{{"ev", "remove"}, {"id", 5}, {"close", false}}));
  EXPECT_EQ(rec.events[2], (json{{"ev", "remove"}, {"id", 5}, {"close", true}}));
  EXPECT_EQ(rec.events[3], (json{{"ev", "remove"}, {"id", 99}, {"close", true}}));
}

TEST_F(Clients, PageOperationsReachTheQueueAndAuthorizeOutlivesTheTask) {
  add_client(rec.sink, login(4, "444"), rx.sender());
  authorize(4);
  send_chat(4, "hi");
  switch_permission(4, "keyboard", false);
  ui_cm_interface::close(4);
  send_chat(77, "nobody");
  std::vector<std::string> kinds;
  while (auto d = rx.try_pop()) kinds.emplace_back(d->variant_name());
  EXPECT_EQ(kinds, (std::vector<std::string>{"Authorize", "ChatMessage", "SwitchPermission", "Close"}));
  EXPECT_TRUE(client_snapshot()[0].authorized);

  // The task is gone: the queue refuses, the flag is still set.
  CmReceiver gone;
  add_client(rec.sink, login(6, "666"), gone.sender());
  gone = CmReceiver();
  wyq_common::log::Capture cap;
  authorize(6);
  EXPECT_TRUE(client_snapshot()[1].authorized);
  EXPECT_EQ(cap.count_containing("channel closed"), 1u);
}

TEST_F(Clients, QuitEmptiesTheTableAndCallsTheShell) {
  add_client(rec.sink, login(8, "888"), rx.sender());
  int quits = 0;
  set_quit_hook([&] { ++quits; });
  quit_cm();
  set_quit_hook({});
  EXPECT_TRUE(client_snapshot().empty());
  EXPECT_EQ(quits, 1);
}

TEST(CmClientEvent, AllMembersSortedAndPeerTextsMadeSafe) {
  Recorder rec;
  CmClient c;
  c.id = 7;
  c.name = std::string("Eve\xE2\x80\xAE") + "lanif.exe\x07";
  c.peer_id = std::string(300, '1');
  c.avatar = "javascript:alert(1)";
  c.port_forward = "<b>host</b>:22";
  ui_cm_interface::cm_client_event(rec.sink, c);
  ASSERT_EQ(rec.events.size(), 1u);
  const json& client = rec.events[0]["client"];
  EXPECT_EQ(rec.events[0]["ev"], "add");
  EXPECT_EQ(client.size(), 21u);
  EXPECT_EQ(client["id"], 7);
  EXPECT_EQ(client["name"], "Evelanif.exe");
  EXPECT_EQ(client["peer_id"].get<std::string>().size(), kPageNameCap);
  EXPECT_EQ(client["avatar"], "");
  EXPECT_EQ(client["port_forward"], "<b>host</b>:22");  // text, never markup
  std::string text = rec.events[0].dump();
  EXPECT_LT(text.find("\"authorized\""), text.find("\"avatar\""));
  EXPECT_LT(text.find("\"block_input\""), text.find("\"clipboard\""));
  EXPECT_LT(text.find("\"privacy_mode\""), text.find("\"recording\""));
}

TEST(PageText, CapsAndStrips) {
  struct Case {
    std::string in;
    size_t cap;
    bool multiline;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", 256, false, "plain"},
      {"a\tb\nc\x1b[31m", 256, false, "abc[31m"},
      {"a\tb\nc", 256, true, "a\tb\nc"},
      {"x\xC2\x85y\x7Fz", 256, false, "xyz"},                       // C1 and DEL
      {"\xE2\x80\xAE" "abc\xE2\x81\xA6" "d\xE2\x80\xA8", 256, false, "abcd"},  // override, isolate, separator
      {std::string(255, 'a') + "\xC3\xA9", 256, false, std::string(255, 'a')},
      {std::string(256, 'a') + "b", 256, false, std::string(256, 'a')},
      {"\xFF" "ok", 256, false, "\xEF\xBF\xBD" "ok"},
      {std::string(5000, 'c'), kPageChatCap, true, std::string(kPageChatCap, 'c')},
  };
  for (const auto& c : cases) EXPECT_EQ(page_text(c.in, c.cap, c.multiline), c.want) << c.in;
}

TEST(PageText, AvatarOnlyAsSmallInlinePicture) {
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  const std::string jpeg = "data:image/jpeg;base64,/9j/4AAQ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {png, png},
      {jpeg, jpeg},
      {"data:image/svg+xml;base64,PHN2Zz4=", ""},
      {"https://example.invalid/a.png", ""},
      {"data:image/png;base64,", ""},
      {"data:image/png;base64,iVBO\"><script>", ""},
      {"data:image/png;base64,abc", ""},  // not whole Base64
      {"data:image/png;base64," + std::string(kPageAvatarCap, 'A'), ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(page_avatar(in), want) << in.substr(0, 60);
}

TEST(ChatLimit, BurstThenSteadyRate) {
  ChatLimiter limit;
  const auto t0 = ChatLimiter::Clock::time_point{} + std::chrono::hours(1);
  int allowed = 0;
  for (int i = 0; i < 30; ++i) allowed += limit.allow(t0);
  EXPECT_EQ(allowed, 20);
  EXPECT_EQ(limit.take_refused(), 10u);
  allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += limit.allow(t0 + std::chrono::seconds(1));
  EXPECT_EQ(allowed, 5);
}

TEST(JobTimerRules, SlowFastAndMinimumSpacing) {
  using namespace std::chrono;
  const auto t0 = JobClock::time_point{} + hours(1);
  auto slow = JobTimer::slow(t0);
  EXPECT_FALSE(slow.is_fast());
  EXPECT_EQ(slow.deadline(), t0 + seconds(30));
  EXPECT_FALSE(slow.take(t0 + seconds(29)));
  EXPECT_TRUE(slow.take(t0 + seconds(30)));

  auto fast = JobTimer::fast(t0);
  EXPECT_TRUE(fast.is_fast());
  EXPECT_EQ(fast.deadline(), t0);
  EXPECT_TRUE(fast.take(t0));
  // After a stall the missed ticks come at once; only the first is taken, and the
  // rest are swallowed in one step rather than one poll each.
  const auto late = t0 + milliseconds(50);
  int taken = 0, polls = 0;
  while (fast.deadline() <= late) {
    ++polls;
    taken += fast.take(late);
  }
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(fast.deadline(), late + milliseconds(5));
  // A tick less than 4.5 ms after the last taken one is passed over.
  auto spaced = JobTimer::fast(t0);
  EXPECT_TRUE(spaced.take(t0));
  EXPECT_TRUE(spaced.take(t0 + microseconds(5000)));
  EXPECT_TRUE(spaced.take(t0 + microseconds(14400)));   // the tick due at 10 ms, late
  EXPECT_FALSE(spaced.take(t0 + microseconds(15000)));  // 0.6 ms after it
  EXPECT_TRUE(spaced.take(t0 + microseconds(20000)));
}

TEST(AcceptPause, RisesOnExhaustionOnly) {
  AcceptBackoff b;
  std::vector<long> pauses;
  for (int i = 0; i < 6; ++i) pauses.push_back(b.after_failure(std::error_code(EMFILE, std::system_category())).count());
  EXPECT_EQ(pauses, (std::vector<long>{100, 200, 400, 800, 1000, 1000}));
  b.after_success();
  EXPECT_EQ(b.after_failure(std::error_code(ENFILE, std::system_category())).count(), 100);
  EXPECT_EQ(b.after_failure(std::error_code(ENOBUFS, std::system_category())).count(), 200);
  EXPECT_EQ(b.after_failure(std::error_code(ECONNABORTED, std::system_category())).count(), 0);
}

// ---- the window's event channel ----

struct RecordingWindow final : main::CmWindow {
  std::vector<std::string> calls;
  bool exists() const override { return true; }
  void show() override { calls.push_back("show"); }
  void unminimize() override { calls.push_back("unminimize"); }
  void set_always_on_top(bool on) override { calls.push_back(on ? "on_top" : "not_on_top"); }
  void set_focus() override { calls.push_back("focus"); }
  void request_attention() override { calls.push_back("attention"); }
  void minimize() override { calls.push_back("minimize"); }
};

class CmEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    main::reset_cm_events_for_test();
    window = std::make_shared<RecordingWindow>();
  }
  void use(std::string label) {
    main::set_cm_emitter(std::move(label), window, [this](const json& j) { broadcast.push_back(j); });
  }
  void TearDown() override {
    main::set_cm_emitter("main", nullptr, nullptr);
    main::reset_cm_events_for_test();
  }
  std::shared_ptr<RecordingWindow> window;
  std::vector<json> broadcast;
};

json add_event(int id, bool authorized) {
  return {{"ev", "add"}, {"client", {{"id", id}, {"authorized", authorized}}}};
}

TEST_F(CmEvents, NumbersKeepsAndDropsClosedClients) {
  use("cm");
  main::emit_cm_event(add_event(1, false));
  main::emit_cm_event({{"ev", "chat"}, {"id", 1}, {"text", "hi"}});
  main::emit_cm_event(add_event(2, false));
  auto backlog = main::cm_backlog();
  ASSERT_EQ(backlog.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(backlog[i]["seq"], i + 1);
  main::emit_cm_event({{"ev", "remove"}, {"id", 2}, {"close", false}});
  EXPECT_EQ(main::cm_backlog_size(), 4u);
  main::emit_cm_event({{"ev", "remove"}, {"id", 1}, {"close", true}});
  backlog = main::cm_backlog();
  ASSERT_EQ(backlog.size(), 2u);
  EXPECT_EQ(backlog[0]["seq"], 3);
  EXPECT_EQ(backlog[1]["seq"], 4);
  // The closing event itself still reaches the page, numbered on.
  ASSERT_EQ(broadcast.size(), 5u);
  EXPECT_EQ(broadcast[4]["seq"], 5);
  main::emit_cm_event({{"ev", "elevation"}, {"show", true}});
  EXPECT_EQ(main::cm_backlog()[2]["seq"], 6);
}

TEST_F(CmEvents, WindowActionsByKindAndLabel) {
  struct Case {
    std::string label;
    json event;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"cm", add_event(1, false), {"show", "unminimize", "on_top", "focus", "attention"}},
      {"main", add_event(1, true), {"not_on_top", "minimize"}},
      {"cm", add_event(1, true), {"minimize"}},
      {"cm", {{"ev", "remove"}, {"id", 1}, {"close", false}}, {}},
      {"main", {{"ev", "remove"}, {"id", 1}, {"close", false}}, {"not_on_top"}},
      {"cm", {{"ev", "chat"}, {"id", 1}, {"text", "x"}}, {"show", "unminimize", "focus"}},
      {"cm", {{"ev", "elevation"}, {"show", true}}, {}},
      {"cm", {{"no_ev", 1}}, {}},
  };
  for (const auto& c : cases) {
    window->calls.clear();
    use(c.label);
    // Each case starts clear of the once-a-second raise limit.
    main::reset_cm_events_for_test();
    main::emit_cm_event(c.event);
    EXPECT_EQ(window->calls, c.calls) << c.label << " " << c.event.dump();
  }
  EXPECT_EQ(broadcast.size(), cases.size());
}

TEST_F(CmEvents, AuthorizeOfAnUnknownIdIsNull) {
  cm_test::clear_table();
  EXPECT_TRUE(main::cm_authorize(12345).is_null());
  EXPECT_TRUE(broadcast.empty());
}

}  // namespace

namespace {

// The window process exits while its status worker, told the server is gone,
// still ends the clients: nothing it reaches may be destroyed under it. A handler
// registered before the table exists runs after the table's own destructor would.
TEST(ClientsAtExit, AQuitDuringTheProcessExitReachesNothingDestroyed) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atexit([] { ui_cm_interface::quit_cm(); });
    client_table().with([](CmClients& clients) {
      for (int32_t id = 1; id <= 4; ++id) clients[id].id = id;
    });
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(SwitchSidesViewer, AsTheDesktopUserOnlyFromRootWithTheIdentifierOnStandardInput) {
  for (const std::string user : {"root", "alice"}) {
    std::vector<std::string> as_user, direct;
    std::string input;
    pellam_client::ViewerStarters s;
    s.effective_user_name = [&] { return user; };
    s.run_as_user = [&](const std::vector<std::string>& a, const std::string& in) -> wyq_common::Result<void> {
      as_user = a;
      input = in;
      return {};
    };
    s.spawn_self = [&](const std::vector<std::string>& a, const std::string& in) -> wyq_common::Result<void> {
      direct = a;
      input = in;
      return wyq_common::make_error("no such program");
    };
    wyq_common::log::Capture cap;
    pellam_client::start_switch_sides_viewer("123456789", "0b1c-uuid", s);
    // The identifier never appears on the command line, which every local user can read.
    const std::vector<std::string> want = {"--pellam-view", "123456789", "--switch_uuid", "-"};
    EXPECT_EQ(user == "root" ? as_user : direct, want) << user;
    EXPECT_EQ(input, "0b1c-uuid\n") << user;
    EXPECT_TRUE((user == "root" ? direct : as_user).empty()) << user;
    EXPECT_EQ(cap.count("pellam: viewer for switch sides not started: no such program"), user == "root" ? 0u : 1u);
  }
}

}  // namespace
