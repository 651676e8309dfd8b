// The "clipboard" service on a real X server, with xclip as the other program on
// the desktop, and the peer gates around a session's clipboard.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "clipboard/clipboard.h"
#include "clipboard/clipboard_listener.h"
#include "clipboard/png.h"
#include "clipboard/session_sync.h"
#include "platform/command.h"
#include "server/desktop/clipboard_service.h"
#include "server/input/input_keys.h"
#include "server/input/input_paste.h"
#include "server/core/queues.h"
#include "wyq_common/compress/compress.h"
#include "wyq_common/log.h"
#include "xvfb.h"
#include "eventually.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using message::ClipboardFormat;

constexpr const char* kXclip = "/usr/bin/xclip";

std::string payload(const message::Clipboard& c) {
  std::vector<uint8_t> bytes(c.content.data(), c.content.data() + c.content.size());
  if (c.compress) bytes = wyq_common::compress::decompress(bytes).value_or(std::vector<uint8_t>{});
  return {bytes.begin(), bytes.end()};
}

class ClipboardServiceX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& x = test_support::shared_xvfb();
    if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
    if (::access(kXclip, X_OK) != 0) GTEST_SKIP() << "xclip is not installed (scripts/install-deps)";
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    std::string tmpl = (fs::temp_directory_path() / "pt-clipsvc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (service_) service_->join();
    for (pid_t p : xclips_) {
      ::kill(p, SIGTERM);
      int st = 0;
      ::waitpid(p, &st, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // A new xclip takes the clipboard; the one before loses it and leaves by itself.
  void xclip_in(const std::string& target, const std::string& content) {
    const auto file = dir_ / ("in" + std::to_string(xclips_.size()));
    std::ofstream(file, std::ios::binary) << content;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {kXclip, "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, kXclip, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    xclips_.push_back(pid);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = platform::run_program(kXclip, {"-selection", "clipboard", "-t", target, "-o"});
      if (r && r->exit_ok && r->out == content) return;
    }
    FAIL() << "xclip never served its " << target;
  }

  void start_service() {
    service_ = server::clipboard_service::new_service(std::make_shared<server::input_service::InputState>());
    service_->subscribe(server::ConnSubscriber{1, conn_.sender(), std::nullopt});
    // Ready once the service's run has subscribed and the watch is in place (the
    // flag of an earlier listener may still read true).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(clipboard::clipboard_listener_lock());
        if (clipboard::listener_ready_locked(clipboard::clipboard_listener_record())) return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the clipboard listener never became ready";
  }

  message::MultiClipboards next_list() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto item = conn_.try_pop()) {
        EXPECT_EQ(item->message->union_case(), message::Message::UnionCase::kMultiClipboards);
        return item->message->multi_clipboards();
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no clipboard message";
    return {};
  }
  std::string next_text() {
    auto list = next_list();
    if (list.clipboards.size() != 1 || list.clipboards[0].format != ClipboardFormat::Text) {
      ADD_FAILURE() << "not one text item: " << list.clipboards.size();
      return {};
    }
    return payload(list.clipboards[0]);
  }

  fs::path dir_;
  std::vector<pid_t> xclips_;
  server::QueueReceiver conn_;
  std::unique_ptr<server::Service> service_;
};

TEST_F(ClipboardServiceX11, ChangesReachTheSubscriberOnceWithoutEchoes) {
  xclip_in("UTF8_STRING", "there before");
  start_service();

  // The selection present at the start is no change: the first message is the next content.
  xclip_in("UTF8_STRING", "first copy");
  EXPECT_EQ(next_text(), "first copy");

  const auto png = clipboard::encode_png(clipboard::Rgba{{255, 0, 0, 255, 0, 255, 0, 128}, 2, 1});
  ASSERT_TRUE(png);
  xclip_in("image/png", std::string(png->begin(), png->end()));
  auto pictures = next_list();
  ASSERT_EQ(pictures.clipboards.size(), 2u);
  EXPECT_EQ(pictures.clipboards[0].format, ClipboardFormat::ImageRgba);
  EXPECT_EQ(pictures.clipboards[0].width, 2);
  EXPECT_EQ(pictures.clipboards[0].height, 1);
  EXPECT_EQ(payload(pictures.clipboards[0]), std::string("\xff\0\0\xff\0\xff\0\x80", 8));
  EXPECT_EQ(pictures.clipboards[1].format, ClipboardFormat::ImagePng);
  EXPECT_FALSE(pictures.clipboards[1].compress);
  EXPECT_EQ(payload(pictures.clipboards[1]), std::string(png->begin(), png->end()));

  // Content written for the peer carries the marker and is not sent back ...
  clipboard::EventReceiver probe;
  ASSERT_TRUE(clipboard::clipboard_listener::subscribe("probe", probe.sender()));
  message::Clipboard from_peer;
  from_peer.format = ClipboardFormat::Text;
  from_peer.content = base::wire::Bytes(std::string_view("from the peer"));
  clipboard::apply_clipboard_items({from_peer}, clipboard::ClipboardSide::Host);
  // The service was told of that change together with the probe.
  auto seen = probe.recv_for(10s);
  clipboard::clipboard_listener::unsubscribe("probe");
  ASSERT_EQ(seen.status, clipboard::EventReceiver::Status::Event);
  // ... so the next message is the next change of another program.
  xclip_in("UTF8_STRING", "second copy");
  EXPECT_EQ(next_text(), "second copy");
  xclip_in("UTF8_STRING", "third copy");
  EXPECT_EQ(next_text(), "third copy");
}

TEST_F(ClipboardServiceX11, InitialSyncSendsOwnContentToo) {
  start_service();
  message::Clipboard from_peer;
  from_peer.format = ClipboardFormat::Text;
  from_peer.content = base::wire::Bytes(std::string_view("written for the peer"));
  clipboard::apply_clipboard_items({from_peer}, clipboard::ClipboardSide::Client);

  auto multi = clipboard::read_initial_clipboard("1.3.0", "Linux");
  ASSERT_TRUE(multi);
  ASSERT_EQ(multi->union_case(), message::Message::UnionCase::kMultiClipboards);
  ASSERT_EQ(multi->multi_clipboards().clipboards.size(), 1u);
  EXPECT_EQ(payload(multi->multi_clipboards().clipboards[0]), "written for the peer");

  auto single = clipboard::read_initial_clipboard("1.2.9", "Linux");
  ASSERT_TRUE(single);
  ASSERT_EQ(single->union_case(), message::Message::UnionCase::kClipboard);
  EXPECT_EQ(payload(single->clipboard()), "written for the peer");
}

// A paste leaves its text on CLIPBOARD and on PRIMARY, where a middle click finds it.
TEST_F(ClipboardServiceX11, PastedTextIsOnTheClipboardAndOnPrimary) {
  auto reset = [] {
    auto& holder = clipboard::clipboard_context_holder();
    std::lock_guard lock(holder.mutex);
    holder.context.reset();
  };
  reset();
  const std::string text = "pasted " + std::to_string(::getpid());
  server::input_service::InputState input_state;
  ASSERT_TRUE(server::input_service::set_clipboard_content(input_state, text));
  auto out = [](const char* selection, const char* target) {
    auto r = platform::run_program(kXclip, {"-selection", selection, "-t", target, "-o"});
    return r && r->exit_ok ? r->out : std::string();
  };
  EXPECT_EQ(out("primary", "UTF8_STRING"), text);
  EXPECT_EQ(out("primary", "dyn.com.tarnovel.owner"), std::string(1, '\x01'));
  EXPECT_EQ(out("clipboard", "UTF8_STRING"), text);
  reset();
}

TEST(ClipboardPeerGate, VersionsAndPlatforms) {
  struct Case {
    const char* version;
    const char* platform;
    bool multi;
  } cases[] = {{"1.2.9", "Linux", false}, {"1.3.0", "Linux", true}, {"9.0.0", "iOS", false},
               {"1.3.0", "", false},      {"1.3.0", "Android", false}, {"1.3.3", "Android", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(clipboard::peer_supports_multi_clipboards(c.version, c.platform), c.multi)
        << c.version << " " << c.platform;
  }

  message::MultiClipboards list;
  list.clipboards.push_back(clipboard::text_clipboard_message("<b>x</b>", ClipboardFormat::Html));
  list.clipboards.push_back(clipboard::text_clipboard_message("one", ClipboardFormat::Text));
  list.clipboards.push_back(clipboard::text_clipboard_message("two", ClipboardFormat::Text));
  EXPECT_FALSE(clipboard::single_clipboard_for_old_peer("1.3.0", "Linux", list));
  auto single = clipboard::single_clipboard_for_old_peer("1.2.0", "Linux", list);
  ASSERT_TRUE(single);
  EXPECT_EQ(payload(single->clipboard()), "one");
  list.clipboards.erase(list.clipboards.begin() + 1, list.clipboards.end());
  EXPECT_FALSE(clipboard::single_clipboard_for_old_peer("1.2.0", "Linux", list));
}

TEST(ClipboardTextPrefix, CutCharactersAndInvalidBytes) {
  auto bytes = [](const std::string& s) { return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  std::string long_text(4095, 'a');
  long_text += "\xc3\xa9 tail";  // the 4096th byte is the first half of a character
  EXPECT_EQ(server::clipboard_service::text_prefix(bytes(long_text)), std::string(4095, 'a'));
  EXPECT_EQ(server::clipboard_service::text_prefix(bytes("ok \xe2\x82")), "ok ");
  EXPECT_FALSE(server::clipboard_service::text_prefix(bytes("bad \xff here")));
  EXPECT_EQ(server::clipboard_service::text_prefix(bytes("")), "");
}

}  // namespace

namespace {


struct EmptyContext final : clipboard::ClipboardContext {
  clipboard::AccessResult<std::vector<clipboard::ClipboardData>> get(std::span<const clipboard::ReadFormat> f) override {
    return std::vector<clipboard::ClipboardData>(f.size(), clipboard::Empty{});
  }
  clipboard::AccessResult<void> set(std::vector<clipboard::ClipboardData>) override { return {}; }
};

// A listener whose watch ended by itself sends nothing more: the run ends with an
// error and the next run starts a fresh listener.
TEST(ClipboardServiceListener, DeadListenerEndsTheRunAndAFreshOneStarts) {
  clipboard::set_context_opener(
      [] { return clipboard::Result<std::unique_ptr<clipboard::ClipboardContext>>(std::make_unique<EmptyContext>()); });
  std::atomic<int> runs{0};
  clipboard::clipboard_listener::set_watcher([&](clipboard::ClipboardListenerHandler& h, clipboard::StopReceiver&) {
    ++runs;
    h.report_ready();
    return clipboard::Result<void>{};
  });
  wyq_common::log::Capture logs;
  server::QueueReceiver conn;
  auto service = server::clipboard_service::new_service(std::make_shared<server::input_service::InputState>());
  service->subscribe(server::ConnSubscriber{1, conn.sender(), std::nullopt});
  EXPECT_TRUE(test::eventually([&] { return runs.load() >= 2; }));
  EXPECT_GE(logs.count("Error of clipboard service: Clipboard listener is not running"), 1u);
  EXPECT_GE(logs.count("Cleaning up stale clipboard listener handle"), 1u);
  service->join();
  clipboard::clipboard_listener::set_watcher({});
  clipboard::set_context_opener({});
}

// The X server going away reaches the service as a stopped listener.
TEST(ClipboardServiceListener, XServerGoneEndsTheRunWithAnError) {
  auto x = std::make_unique<test_support::Xvfb>();
  if (!x->ok()) GTEST_SKIP() << "Xvfb is not available";
  ::setenv("DISPLAY", x->display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  clipboard::set_context_opener(
      [] { return clipboard::Result<std::unique_ptr<clipboard::ClipboardContext>>(std::make_unique<EmptyContext>()); });
  wyq_common::log::Capture logs;
  server::QueueReceiver conn;
  auto service = server::clipboard_service::new_service(std::make_shared<server::input_service::InputState>());
  service->subscribe(server::ConnSubscriber{1, conn.sender(), std::nullopt});
  ASSERT_TRUE(test::eventually([] {
    std::lock_guard lock(clipboard::clipboard_listener_lock());
    return clipboard::listener_ready_locked(clipboard::clipboard_listener_record());
  }));
  x.reset();
  EXPECT_TRUE(test::eventually([&] {
    return logs.count_containing("Error of clipboard service: Clipboard listener stopped with error: Clipboard "
                                 "listener error: The X connection of the clipboard listener is closed") > 0;
  }));
  service->join();
  clipboard::set_context_opener({});
}

}  // namespace

namespace {

// On Wayland a text just typed through the clipboard is not sent back, also when
// it arrives compressed and cut inside a character at 4096 bytes.
TEST(ClipboardTypedText, CompressedAndCutTextStillMatches) {
  using namespace server::input_service;
  set_input_setting(InputSetting{.on_x11 = false, .server_role = true});
  server::input_service::InputState input_state;
  std::string typed(4095, 'a');
  typed += "\xc3\xa9 and more";
  const auto t0 = PasteClock::now();
  remember_clipboard_injection(input_state, std::string(4095, 'a'), t0);
  message::MultiClipboards list;
  list.clipboards.push_back(clipboard::text_clipboard_message(typed, ClipboardFormat::Text));
  ASSERT_TRUE(list.clipboards[0].compress);
  EXPECT_TRUE(is_recent_clipboard_injection(input_state, list.clipboards[0], t0 + 500ms));
  EXPECT_FALSE(is_recent_clipboard_injection(input_state, list.clipboards[0], t0 + 1500ms));
  set_input_setting(std::nullopt);
}

}  // namespace
