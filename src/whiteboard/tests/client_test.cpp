// The session server's whiteboard client against a real "_whiteboard" listener:
// the overlay's own IPC server in this process, its loop played by a recorder.

#include "whiteboard/client.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "eventually.h"
#include "fixture_process.h"
#include "ipc_channel_support.h"
#include "run_program.h"
#include "whiteboard/loop_proxy.h"
#include "whiteboard/server.h"
#include "wyq_common/log.h"
#include "xvfb.h"

namespace whiteboard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Plays the overlay's loop by storing pairs in order of arrival. The mutex is needed because post
// runs on the IPC thread while the test thread reads.
class Recorder : public LoopProxy {
 public:
  bool post(EventPair pair) override {
    std::lock_guard lock(mu_);
    pairs_.push_back(std::move(pair));
    return true;
  }
  // Returns a copy taken under the lock, so a test can index it while more pairs arrive.
  std::vector<EventPair> pairs() const {
    std::lock_guard lock(mu_);
    return pairs_;
  }
  size_t size() const { return pairs().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<EventPair> pairs_;
};

// Only the key and position vary; colour, button value and label are fixed, so expectations can
// compare whole pairs.
EventPair move(const char* key, float x, float y) { return cursor_event(key, {x, y, 0xFF112233, 0, "anna"}); }
CustomEvent event(const EventPair& p) { return std::get<1>(p); }

class WhiteboardClient : public ipc_test::ChannelTest {
 protected:
  void SetUp() override {
    ipc_test::ChannelTest::SetUp();
  }
  // The client's state is shared by the whole process, so peers left by a test that failed early
  // are removed here. The client must be Absent before its listener goes away, and the stop sender
  // must be dropped before the join, because ipc_thread_main returns only once it is told to stop.
  void TearDown() override {
    for (const auto& key : client::registered_keys()) client::unregister_peer(key);
    EXPECT_TRUE(test::eventually([] { return client::state() == client::State::Absent; }, 5s));
    stop_.reset();
    if (overlay_thread_.joinable()) overlay_thread_.join();
    ipc_test::ChannelTest::TearDown();
  }
  // A server not run as root whose "overlay" is the in-process listener.
  client::Hooks hooks() {
    client::Hooks h;
    h.is_nologin_user = [] { return false; };
    h.effective_user_name = [] { return std::string("tester"); };
    h.spawn_self = [this](const std::vector<std::string>& args) -> wyq_common::Result<pid_t> {
      spawned_.push_back(args);
      if (on_spawn_) on_spawn_();
      // The test's own pid stands for the started child, which lets a test recognise it in
      // tracked_.
      return ::getpid();
    };
    h.run_as_user = [this](const std::vector<std::string>& args) -> wyq_common::Result<std::optional<pid_t>> {
      ran_as_user_.push_back(args);
      if (on_spawn_) on_spawn_();
      // Success without a pid: the overlay was started, but there is no child to track.
      return std::optional<pid_t>();
    };
    h.track_child = [this](pid_t pid) { tracked_.push_back(pid); };
    return h;
  }
  // Runs the real IPC server on a thread and returns once a client can connect. Tests call it
  // directly when an overlay should already be listening, or from on_spawn_ when the client is to
  // start it.
  void start_overlay() {
    channel::Mailbox<std::monostate> stop;
    stop_ = std::move(stop.tx);
    overlay_thread_ = std::thread(
        [rx = std::move(stop.rx), overlay = overlay_]() mutable { server::ipc_thread_main(std::move(rx), overlay); });
    asio::io_context io;
    // Retried because the listener comes up on the other thread. The connection is a temporary, so
    // a successful probe closes at once.
    ASSERT_TRUE(test::eventually([&] { return bool(test::run(io, client::connect_overlay(hooks()))); }, 5s));
    // That probe was a client too: its end reached the recorder as Exit.
    ASSERT_TRUE(test::eventually([&] { return overlay_->size() == 1; }, 5s));
    probe_exits_ = 1;
  }
  // Leaves out the probe's Exit: with probe_exits_ at 1, received()[0] is the second recorded
  // pair.
  std::vector<EventPair> received() {
    auto all = overlay_->pairs();
    return {all.begin() + static_cast<long>(probe_exits_), all.end()};
  }
  // Waits for at least n pairs besides the probe's, so it does not notice extra ones; a test that
  // needs an exact count checks the size itself.
  bool receives(size_t n) {
    return test::eventually([&] { return overlay_->size() >= n + probe_exits_; }, 5s);
  }

  std::shared_ptr<Recorder> overlay_ = std::make_shared<Recorder>();
  std::optional<server::StopSender> stop_;
  std::thread overlay_thread_;
  size_t probe_exits_ = 0;
  std::vector<std::vector<std::string>> spawned_, ran_as_user_;
  std::vector<pid_t> tracked_;  // the started overlays handed to the reaper
  // Called inside spawn_self and run_as_user after the arguments are recorded; a callback that
  // blocks holds the start-up open.
  std::function<void()> on_spawn_;
};

TEST_F(WhiteboardClient, ThinsMovesFlushesTheLastAndEndsTheOverlayWithTheLastPeer) {
  wyq_common::log::Capture logs;
  start_overlay();
  client::register_peer("3-cursor", hooks());
  // The second registration of the same key only logs that the overlay has started; the key stays
  // listed once.
  client::register_peer("3-cursor", hooks());
  ASSERT_TRUE(test::eventually([] { return client::state() == client::State::Running; }, 5s));
  EXPECT_TRUE(test::eventually([&] { return logs.count("Whiteboard already started") == 1; }, 5s));
  EXPECT_TRUE(spawned_.empty()) << "an overlay already listened";
  EXPECT_EQ(client::registered_keys(), std::vector<std::string>{"3-cursor"});

  // m1..m5: m4 passes at once, m5 is held back until the idle flush.
  for (int i = 1; i <= 5; ++i) client::update_peer_cursor("3-cursor", event(move("3-cursor", 10.0f * i, 1)));
  ASSERT_TRUE(receives(2));
  auto got = received();
  // Of x = 10 to 50, only 40 (the fourth) and 50 (the last) arrive; 10, 20 and 30 are never sent.
  EXPECT_EQ(got[0], move("3-cursor", 40, 1));
  EXPECT_EQ(got[1], move("3-cursor", 50, 1));
  // A click lands where the pointer is (m5, sent by the idle flush), with the
  // click's own colour and a label cut to 64 characters.
  const std::string long_label(80, 'n');
  client::update_peer_cursor("3-cursor", CustomEvent{CustomEvent::Cursor{{999, 999, 0xFF00FF00, 1, long_label}}});
  // Keys without an entry are dropped.
  client::update_peer_cursor("8-cursor", event(move("8-cursor", 5, 5)));
  // A pair wrongly sent for 8-cursor would take a later index and fail the checks on got[3] and
  // got[4].
  ASSERT_TRUE(receives(3));
  EXPECT_EQ(received()[2], cursor_event("3-cursor", {50, 1, 0xFF00FF00, 1, std::string(64, 'n')}));

  // A click right after held-back moves sends the latest of them first, and lands there.
  client::update_peer_cursor("3-cursor", event(move("3-cursor", 60, 2)));
  // Replaces the held-back 60, so the click below flushes only 70 and takes its position from it
  // instead of its own 0, 0.
  client::update_peer_cursor("3-cursor", event(move("3-cursor", 70, 2)));
  client::update_peer_cursor("3-cursor", CustomEvent{CustomEvent::Cursor{{0, 0, 0xFF00FF00, 1, "anna"}}});
  ASSERT_TRUE(receives(5));
  got = received();
  EXPECT_EQ(got[3], move("3-cursor", 70, 2));
  EXPECT_EQ(got[4], cursor_event("3-cursor", {70, 2, 0xFF00FF00, 1, "anna"}));

  client::unregister_peer("3-cursor");
  // Five pairs so far, plus the clear for the key and the closing Exit.
  ASSERT_TRUE(receives(7));
  got = received();
  EXPECT_EQ(got[5], clear_event("3-cursor"));
  // The client's Exit ends its connection; the loop gets the one Exit.
  EXPECT_EQ(got[6], exit_event());
  EXPECT_TRUE(test::eventually([] { return client::state() == client::State::Absent; }, 5s));
}

TEST_F(WhiteboardClient, StartsTheOverlayWithoutHoldingUpInput) {
  // The overlay comes up only when the test lets it; meanwhile input goes on.
  std::atomic<bool> release{false};
  on_spawn_ = [&] {
    while (!release) std::this_thread::sleep_for(1ms);
    start_overlay();
  };
  client::register_peer("5-cursor", hooks());
  // The arguments are recorded before on_spawn_ blocks, so a size of 1 means the start-up has
  // begun and cannot finish until release is set.
  ASSERT_TRUE(test::eventually([&] { return spawned_.size() == 1; }, 5s));
  EXPECT_EQ(spawned_[0], std::vector<std::string>{"--whiteboard"});
  EXPECT_EQ(client::state(), client::State::Starting);
  const auto t0 = std::chrono::steady_clock::now();
  // 400 moves: every fourth passes, of those the newest 64 wait for the overlay.
  for (int i = 1; i <= 400; ++i) client::update_peer_cursor("5-cursor", event(move("5-cursor", float(i), 0)));
  // The overlay is still held back here, so the bound shows that the updates do not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  release = true;
  ASSERT_TRUE(test::eventually([] { return client::state() == client::State::Running; }, 5s));
  EXPECT_EQ(tracked_, std::vector<pid_t>{::getpid()});
  ASSERT_TRUE(receives(client::kStartupBuffer));
  // Gives surplus pairs time to arrive, as receives is content with 64 or more and the exact count
  // is checked next.
  std::this_thread::sleep_for(50ms);
  auto got = received();
  ASSERT_EQ(got.size(), client::kStartupBuffer);
  // 400 / 4 = 100 moves pass, at x = 4, 8, ... 400. The newest 64 are numbers 37 to 100, so the
  // first one kept is at 4 * 37 = 148.
  EXPECT_EQ(got.front(), move("5-cursor", 4.0f * (100 - 63), 0));
  EXPECT_EQ(got.back(), move("5-cursor", 400, 0));
}

TEST_F(WhiteboardClient, TheLastPeerLeavingDuringStartUpStillEndsTheOverlay) {
  std::atomic<bool> release{false};
  on_spawn_ = [&] {
    while (!release) std::this_thread::sleep_for(1ms);
    start_overlay();
  };
  client::register_peer("6-cursor", hooks());
  ASSERT_TRUE(test::eventually([&] { return spawned_.size() == 1; }, 5s));
  // Leaves while the start-up is still blocked, so there is no connection yet: the clear and the
  // Exit have to be kept until the overlay is up.
  client::unregister_peer("6-cursor");
  release = true;
  ASSERT_TRUE(receives(2));
  auto got = received();
  EXPECT_EQ(got[0], clear_event("6-cursor"));
  EXPECT_EQ(got[1], exit_event());
  EXPECT_TRUE(test::eventually([] { return client::state() == client::State::Absent; }, 5s));
}

TEST_F(WhiteboardClient, ARootServerStartsTheOverlayAsTheDesktopUser) {
  auto h = hooks();
  h.effective_user_name = [] { return std::string("root"); };
  // The desktop user is given the test's own uid, so the client looks for the overlay where the
  // in-process listener really is.
  h.desktop_uid = [] { return std::optional<uint32_t>(::geteuid()); };
  on_spawn_ = [&] { start_overlay(); };
  client::register_peer("7-cursor", h);
  ASSERT_TRUE(test::eventually([] { return client::state() == client::State::Running; }, 5s));
  EXPECT_TRUE(spawned_.empty());
  EXPECT_EQ(ran_as_user_, std::vector<std::vector<std::string>>{{"--whiteboard"}});
  EXPECT_TRUE(tracked_.empty()) << "no child was given to track";
  auto endpoint = client::overlay_endpoint(h);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->uid, ::geteuid());
  // A uid unlike the test's own shows that both the endpoint's uid and its directory follow the
  // desktop user.
  h.desktop_uid = [] { return std::optional<uint32_t>(4321); };
  endpoint = client::overlay_endpoint(h);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->uid, 4321u);
  EXPECT_EQ(endpoint->path, ipc::socket_dir(4321, server::kChannel) + "/ipc_whiteboard");
  // With no desktop user there is no endpoint at all.
  h.desktop_uid = [] { return std::optional<uint32_t>(); };
  EXPECT_FALSE(client::overlay_endpoint(h));
}

// A listener that is not this program run by the expected uid gets no peer
// names, and no overlay is started beside it.
TEST_F(WhiteboardClient, RefusesAListenerOfAnotherUidOrProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen in another user's directory";
  struct Case {
    const char* name;
    // The squatter runs as the test's user. In the first case that uid is the expected one and
    // only the program is wrong; in the second the expected uid is 65534, which the squatter does
    // not have.
    uint32_t desktop_uid;
  } cases[] = {{"another program", ::geteuid()}, {"another uid", 65534}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = hooks();
    h.effective_user_name = [] { return std::string("root"); };
    h.desktop_uid = [&c] { return std::optional<uint32_t>(c.desktop_uid); };
    auto endpoint = client::overlay_endpoint(h);
    ASSERT_TRUE(endpoint);
    fs::create_directories(fs::path(endpoint->path).parent_path());
    // Another program squats on the path; it reports how many bytes it was sent.
    test::FixtureProcess squatter({"/usr/bin/python3", "-c",
                                   "import socket,sys\n"
                                   "s=socket.socket(socket.AF_UNIX);s.bind(sys.argv[1]);s.listen()\n"
                                   "print('ready',flush=True)\n"
                                   "c,_=s.accept();n=0\n"
                                   "while True:\n"
                                   "  b=c.recv(4096)\n"
                                   "  if not b: break\n"
                                   "  n+=len(b)\n"
                                   "print(n,flush=True)\n",
                                   endpoint->path});
    // Waits until the socket listens; otherwise the connect could fail merely because nothing was
    // there, and the refusal would go untested.
    ASSERT_EQ(squatter.line(5s), std::optional<std::string>("ready"));
    asio::io_context io;
    EXPECT_FALSE(test::run(io, client::connect_overlay(h)));
    // The script prints its count only after a client has connected and hung up, so "0" proves
    // that the connection was made and closed with nothing sent.
    EXPECT_EQ(squatter.line(5s), std::optional<std::string>("0"));
    // Closing a Unix socket leaves its file behind, and a later bind to the same path would fail.
    fs::remove(endpoint->path);
  }
  EXPECT_TRUE(ran_as_user_.empty());
}

// The whole way: the client starts the real overlay process on an X server, it
// draws there, and it ends within a second of the last peer leaving.
TEST_F(WhiteboardClient, StartsTheOverlayProcessAndEndsItWithTheLastPeer) {
  test_support::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not available";
  pid_t overlay = -1;
  auto h = hooks();
  // The overlay is a separate runner binary here, not the test executable, so the client is told
  // to take that binary as its own program.
  h.own_exe = [] { return std::optional<std::string>(PT_OVERLAY_RUNNER); };
  h.spawn_self = [&](const std::vector<std::string>& args) -> wyq_common::Result<pid_t> {
    spawned_.push_back(args);
    std::vector<std::string> argv = {PT_OVERLAY_RUNNER, app_};
    // This is the child's whole environment; nothing is inherited from the test.
    std::vector<std::string> env = {"DISPLAY=" + xvfb.display(), "TARNOVEL_FORCED_DISPLAY_SERVER=x11",
                                    "HOME=" + home().string(), "PATH=/usr/bin:/bin"};
    // posix_spawn wants null-terminated pointer arrays. The pointers lead into the strings of argv
    // and env, so those must stay unchanged until the call returns.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    if (::posix_spawn(&overlay, a[0], nullptr, nullptr, a.data(), e.data()) != 0) {
      return wyq_common::make_error("cannot start the overlay");
    }
    return overlay;
  };
  client::register_peer("3-cursor", h);
  ASSERT_TRUE(test::eventually([] { return client::state() == client::State::Running; }, 10s));
  EXPECT_EQ(spawned_, std::vector<std::vector<std::string>>{{"--whiteboard"}});
  const std::string display = xvfb.display();
  // Running does not tell that the window is mapped yet, so the X server is polled for it.
  EXPECT_TRUE(test::eventually(
      [&] {
        return test::run({"/usr/bin/xwininfo", "-display", display, "-name", "Tarnovel whiteboard"})
                   .out.find("IsViewable") != std::string::npos;
      },
      5s));
  client::update_peer_cursor("3-cursor", event(move("3-cursor", 100, 100)));

  client::unregister_peer("3-cursor");
  const auto left = std::chrono::steady_clock::now();
  int status = 0;
  // WNOHANG gives 0 while the overlay runs and its pid once it has ended, which also reaps it. The
  // track_child hook only records pids, so the status is left for this call.
  EXPECT_TRUE(test::eventually([&] { return ::waitpid(overlay, &status, WNOHANG) == overlay; }, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - left, 1100ms);
  // After a successful reap this returns -1, not 0, so the kill is reached only when the overlay
  // is still running.
  if (::waitpid(overlay, &status, WNOHANG) == 0) {
    ::kill(overlay, SIGKILL);
    ::waitpid(overlay, &status, 0);
  }
}

}  // namespace
}  // namespace whiteboard
