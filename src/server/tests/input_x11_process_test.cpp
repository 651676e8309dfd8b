// Peer input on the built `--server` over X11: the test controlling peer logs in
// and sends mouse and key events; the test's own X server shows what arrived
// (xinput's XI2 raw events, xdotool's pointer position, xmodmap's key map).
//
// Each server runs in its own box (HOME and /tmp), so these tests need root.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rendezvous_test_server.h"
#include "server_box.h"
#include "test_peer.h"
#include "xvfb.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using test::RendezvousTestServer;
using test::ServerBox;
using test::TestPeer;
using Json = nlohmann::json;

constexpr const char* kPassword = "Input-Pass-4kd";

std::string display_env() { return "DISPLAY=" + test_support::shared_xvfb().display(); }

std::vector<std::string> x_env() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("DISPLAY=")) continue;
    env.emplace_back(*e);
  }
  env.push_back(display_env());
  return env;
}

// One X tool's output on the shared X server.
std::string x_tool(std::vector<std::string> argv) {
  std::string out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto env = x_env();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return out;
}

std::pair<int, int> pointer() {
  const std::string out = x_tool({"/usr/bin/xdotool", "getmouselocation"});
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(x:(-?\d+) y:(-?\d+))"))) return {-1, -1};
  return {std::stoi(m[1]), std::stoi(m[2])};
}

// Polls the pointer until it is at (x, y); the time it took, or none at the limit.
std::optional<std::chrono::milliseconds> wait_pointer(int x, int y, std::chrono::milliseconds limit = 3s) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (pointer() == std::pair{x, y}) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
  }
  return std::nullopt;
}

// The XI2 raw events of the root window, as `xinput test-xi2 --root` prints them.
class RawEvents {
 public:
  struct Event {
    std::string name;  // RawKeyPress, RawButtonRelease, ...
    int detail = 0;
  };
  RawEvents() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Line-buffered: xinput's output to a pipe would otherwise wait in its buffer.
    std::vector<std::string> argv{"/usr/bin/stdbuf", "-oL", "/usr/bin/xinput", "test-xi2", "--root"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    auto env = x_env();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
  }
  ~RawEvents() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  // Waits until xinput listens: a pointer nudge of our own shows up. It may not
  // have selected its events yet when the first nudge goes out, so nudges repeat.
  bool ready() {
    const auto [x, y] = pointer();
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
      x_tool({"/usr/bin/xdotool", "mousemove", std::to_string(i % 2 == 0 ? 5 : 6), "5"});
      seen = wait([](const std::vector<Event>& e) {
        return std::any_of(e.begin(), e.end(), [](const Event& v) { return v.name == "Motion"; });
      }, 100ms);
    }
    x_tool({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    return seen;
  }
  bool wait(const std::function<bool(const std::vector<Event>&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done(events_); });
  }
  // The presses and releases of keys or buttons since the last take, as "press 38".
  std::vector<std::string> take(const std::string& kind) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.name == "Raw" + kind + "Press") out.push_back("press " + std::to_string(e.detail));
      if (e.name == "Raw" + kind + "Release") out.push_back("release " + std::to_string(e.detail));
    }
    events_.clear();
    return out;
  }
  // Waits for at least `n` presses and releases of the kind.
  bool wait_count(const std::string& kind, size_t n, std::chrono::milliseconds limit = 3s) {
    return wait([&](const std::vector<Event>& ev) {
      return static_cast<size_t>(std::count_if(ev.begin(), ev.end(), [&](const Event& e) {
               return e.name == "Raw" + kind + "Press" || e.name == "Raw" + kind + "Release";
             })) >= n;
    }, limit);
  }

 private:
  void read_lines(int fd) {
    std::string buf;
    char chunk[4096];
    std::optional<Event> current;
    ssize_t n;
    static const std::regex head(R"(EVENT type \d+ \((\w+)\))");
    static const std::regex detail(R"(^\s+detail: (\d+))");
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        const std::string line = buf.substr(0, nl);
        std::smatch m;
        if (std::regex_search(line, m, head)) {
          current = Event{m[1], 0};

        } else if (current && std::regex_search(line, m, detail)) {
          current->detail = std::stoi(m[1]);
          push(*current);
          current.reset();
        }
      }
    }
    ::close(fd);
  }
  void push(Event e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

using Lines = std::vector<std::string>;

class InputX11Process : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: each server gets a private /tmp in a mount namespace";
    for (const char* tool : {"/usr/bin/xinput", "/usr/bin/xdotool", "/usr/bin/xmodmap", "/usr/bin/Xvfb"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing (scripts/install-deps installs it)";
    }
    if (test_support::shared_xvfb().display().empty()) GTEST_SKIP() << "Xvfb did not start";
  }
  void start(std::map<std::string, std::string> options = {}) {
    port_ = test::HeldTcpPort();
    box_.seed_device("123456789");
    options.emplace("custom-rendezvous-server", rv_.host());
    options.emplace("key", rv_.key());
    options.emplace("direct-server", "Y");
    options.emplace("direct-access-port", std::to_string(port_.port()));
    box_.set_options(options);
    const auto [status, out] = box_.run_installed({"--password", kPassword});
    ASSERT_EQ(status, 0) << out;
    box_.start();
    ASSERT_TRUE(box_.wait_log("Direct server listening on")) << box_.log_text();
  }
  void log_in(TestPeer& peer) {
    const Json c = peer.connect("127.0.0.1", port_.port(), {{"device_config", box_.config_file().string()}});
    ASSERT_EQ(c["ev"], "connected") << c.dump();
    peer.call({{"cmd", "auto_test_delay"}, {"on", true}});
    ASSERT_EQ(peer.handshake(1, "sealed").value("secured", false), true) << box_.log_text();
    ASSERT_EQ(peer.expect("hash", 5)["ev"], "msg");
    peer.login({{"password", kPassword}});
    const Json got = peer.expect("login_response", 10);
    ASSERT_TRUE(got.value("msg", Json::object()).value("login_response", Json::object()).contains("peer_info"))
        << got.dump() << box_.log_text();
  }
  static void mouse(TestPeer& peer, int mask, int x = 0, int y = 0) {
    peer.send({{"mouse_event", {{"mask", mask}, {"x", x}, {"y", y}}}});
  }
  static void key(TestPeer& peer, Json event) { peer.send({{"key_event", std::move(event)}}); }

  RendezvousTestServer rv_;
  ServerBox box_;
  test::HeldTcpPort port_;
};

TEST_F(InputX11Process, MouseEventsMoveClickAndScrollThePointer) {
  ASSERT_NO_FATAL_FAILURE(start());
  RawEvents raw;
  ASSERT_TRUE(raw.ready());
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(log_in(peer));
  raw.take("Button");

  mouse(peer, 0, 640, 360);
  const auto took = wait_pointer(640, 360);
  ASSERT_TRUE(took) << "pointer at " << pointer().first << "," << pointer().second << box_.log_text();
  EXPECT_LE(*took, 100ms);

  mouse(peer, 9);
  mouse(peer, 10);
  ASSERT_TRUE(raw.wait_count("Button", 2));
  EXPECT_EQ(raw.take("Button"), (Lines{"press 1", "release 1"}));

  mouse(peer, 0x81);
  mouse(peer, 0x82);
  ASSERT_TRUE(raw.wait_count("Button", 2));
  EXPECT_EQ(raw.take("Button"), (Lines{"press 9", "release 9"}));

  mouse(peer, 3, 0, 3);
  ASSERT_TRUE(raw.wait_count("Button", 6));
  EXPECT_EQ(raw.take("Button"),
            (Lines{"press 4", "release 4", "press 4", "release 4", "press 4", "release 4"}));

  // Relative moves are clamped, and the X server keeps the pointer on the screen.
  mouse(peer, 0, 100, 100);
  ASSERT_TRUE(wait_pointer(100, 100));
  mouse(peer, 5, 25000, -30000);
  EXPECT_TRUE(wait_pointer(1279, 0)) << pointer().first << "," << pointer().second;

  // 66036 is 500 in 16 bits; clamped first, it lands on the right edge.
  mouse(peer, 0, 66036, 100);
  EXPECT_TRUE(wait_pointer(1279, 100)) << pointer().first << "," << pointer().second;
}

TEST_F(InputX11Process, KeysArriveAsTheirKeycodesAndNoneStaysDown) {
  ASSERT_NO_FATAL_FAILURE(start());
  RawEvents raw;
  ASSERT_TRUE(raw.ready());
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(log_in(peer));
  raw.take("Key");

  // A mapped key press is clicked: press and release of X keycode 38.
  key(peer, {{"mode", "Map"}, {"chr", 38}, {"down", true}});
  ASSERT_TRUE(raw.wait_count("Key", 2));
  EXPECT_EQ(raw.take("Key"), (Lines{"press 38", "release 38"}));

  key(peer, {{"mode", "Legacy"}, {"seq", "abc"}, {"down", true}});
  ASSERT_TRUE(raw.wait_count("Key", 6));
  EXPECT_EQ(raw.take("Key"), (Lines{"press 38", "release 38", "press 56", "release 56", "press 54", "release 54"}));

  // é is not on the layout: it goes through a spare keycode.
  key(peer, {{"mode", "Legacy"}, {"chr", 0xE9}, {"down", true}});
  ASSERT_TRUE(raw.wait_count("Key", 2));
  const auto typed = raw.take("Key");
  ASSERT_EQ(typed.size(), 2u);
  const std::string spare = typed[0].substr(6);
  const std::regex mapped("keycode +" + spare + " = eacute");
  EXPECT_TRUE(std::regex_search(x_tool({"/usr/bin/xmodmap", "-pke"}), mapped));

  // A modifier the peer holds down stays down until the connection goes.
  key(peer, {{"mode", "Map"}, {"chr", 50}, {"down", true}});
  ASSERT_TRUE(raw.wait_count("Key", 1));
  EXPECT_EQ(raw.take("Key"), (Lines{"press 50"}));
  peer.close();
  EXPECT_TRUE(raw.wait_count("Key", 1, 1s)) << box_.log_text();
  EXPECT_EQ(raw.take("Key"), (Lines{"release 50"}));
  // The spare keycode is free again once the session's input has ended.
  ASSERT_TRUE(box_.wait_log("Input thread exited", 5s)) << box_.log_text();
  EXPECT_FALSE(std::regex_search(x_tool({"/usr/bin/xmodmap", "-pke"}), mapped));
}

TEST_F(InputX11Process, WithoutTheKeyboardPermissionNothingIsInjected) {
  ASSERT_NO_FATAL_FAILURE(start({{"enable-keyboard", "N"}}));
  RawEvents raw;
  ASSERT_TRUE(raw.ready());
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(log_in(peer));
  raw.take("Key");
  raw.take("Button");
  mouse(peer, 9);
  mouse(peer, 10);
  key(peer, {{"mode", "Map"}, {"chr", 38}, {"down", true}});
  peer.sync();
  // Nothing can be waited for here: a short window shows that nothing arrives.
  EXPECT_FALSE(raw.wait_count("Button", 1, 500ms));
  EXPECT_TRUE(raw.take("Key").empty());
  EXPECT_TRUE(raw.take("Button").empty());
}

}  // namespace
