// The viewer's clipboard through a session loop on a loopback stream whose far end
// the test plays (decoding with the stock protobuf classes), on a real X server
// where xclip is the other program on the desktop.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clipboard/client_clipboard.h"
#include "client/io_loop/io_loop.h"
#include "clipboard/clipboard_listener.h"
#include "message.pb.h"
#include "stream_pair.h"
#include "temp_home.h"
#include "pellam_viewer/handlers.h"
#include "wyq_common/compress/compress.h"
#include "wyq_common/log.h"
#include "wyq_common/config/peer_config.h"
#include "xclip.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using client::io_loop::IoLoop;
using client::io_loop::PeerConnection;
using test_support::Xclip;
using client::session::Session;
using Json = nlohmann::json;

constexpr const char* kPeerId = "127.0.0.1:1";

std::string payload(const wyq::Clipboard& c) {
  std::vector<uint8_t> bytes(c.content().begin(), c.content().end());
  if (c.compress()) bytes = wyq_common::compress::decompress(bytes).value_or(std::vector<uint8_t>{});
  return {bytes.begin(), bytes.end()};
}

// The texts of a clipboard message from the viewer, in order.
std::vector<std::string> texts_of(const wyq::Message& m) {
  std::vector<std::string> out;
  if (m.has_clipboard() && m.clipboard().format() == wyq::Text) out.push_back(payload(m.clipboard()));
  if (m.has_multi_clipboards()) {
    for (const auto& c : m.multi_clipboards().clipboards()) {
      if (c.format() == wyq::Text) out.push_back(payload(c));
    }
  }
  return out;
}

bool is_clipboard(const wyq::Message& m) { return m.has_clipboard() || m.has_multi_clipboards(); }

wyq::Message text_clipboard(const std::string& text) {
  wyq::Message m;
  m.mutable_clipboard()->set_content(text);
  m.mutable_clipboard()->set_format(wyq::Text);
  return m;
}

// One session round whose loop runs on its own thread; the test sends as the peer
// and waits for what the viewer sends.
class Round {
 public:
  Round()
      : session_(Session::create(std::make_shared<pellam_viewer::ViewerScreenHandler>(
                                     [](const Json&) {}, false),
                                 kPeerId, client::ConnType::DefaultConn, std::nullopt, std::nullopt, std::nullopt)),
        loop_(std::make_shared<IoLoop>(session_)) {
    // The peer lets this side type and share its clipboard.
    session_.set_peer_allows_keyboard(true);
    session_.set_peer_allows_clipboard(true);
    const uint32_t round = session_.round().begin();
    auto [near, far] = test::stream_pair(ctx_);
    far_ = std::make_shared<wyq_common::Stream>(std::move(far));
    asio::co_spawn(ctx_, loop_->run_established(PeerConnection{std::move(near), true}, round),
                   [this](std::exception_ptr) { mark_done(); });
    asio::co_spawn(ctx_, read_far(), asio::detached);
    runner_ = std::thread([this] { ctx_.run(); });
  }
  ~Round() {
    session_.send(client::cmd::Close{});
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 10s, [&] { return loop_done_; });
    }
    ctx_.stop();
    runner_.join();
  }
  Round(const Round&) = delete;
  Round& operator=(const Round&) = delete;

  void send(const wyq::Message& m) {
    std::promise<void> sent;
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
          auto bytes = m.SerializeAsString();
          (void)co_await far_->send_raw(wyq_common::Bytes(bytes.begin(), bytes.end()));
        },
        [&](std::exception_ptr) { sent.set_value(); });
    sent.get_future().wait();
  }
  // The next message the viewer sent that matches, skipping the others, within 10 s.
  std::optional<wyq::Message> next(const std::function<bool(const wyq::Message&)>& match) {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
      while (!got_.empty()) {
        wyq::Message m = std::move(got_.front());
        got_.pop_front();
        if (match(m)) return m;
      }
      if (far_ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (got_.empty()) return std::nullopt;
      }
    }
  }
  // Every frame sent before this has been handled by the loop once it returns.
  bool barrier() {
    wyq::Message probe;
    probe.mutable_test_delay()->set_time(++probes_);
    send(probe);
    const int64_t t = probes_;
    return next([t](const wyq::Message& m) { return m.has_test_delay() && m.test_delay().time() == t; }).has_value();
  }
  // The login answer with the peer's information.
  bool log_in(const std::string& version = "1.4.2") {
    wyq::Message login;
    auto* pi = login.mutable_login_response()->mutable_peer_info();
    pi->set_version(version);
    pi->set_platform("Linux");
    pi->add_displays()->set_width(800);
    send(login);
    return barrier();
  }

 private:
  asio::awaitable<void> read_far() {
    while (true) {
      auto item = co_await far_->next();
      if (!item || !*item) break;
      wyq::Message m;
      if (!m.ParseFromArray((*item)->data(), static_cast<int>((*item)->size()))) continue;
      std::lock_guard lock(mu_);
      got_.push_back(std::move(m));
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    far_ended_ = true;
    cv_.notify_all();
  }
  void mark_done() {
    std::lock_guard lock(mu_);
    loop_done_ = true;
    cv_.notify_all();
  }

  asio::io_context ctx_;
  Session session_;
  std::shared_ptr<IoLoop> loop_;
  std::shared_ptr<wyq_common::Stream> far_;
  std::thread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<wyq::Message> got_;
  bool far_ended_ = false;
  bool loop_done_ = false;
  int64_t probes_ = 0;
};

// Once the listener thread of the current subscription watches the clipboard.
bool listener_watching() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(clipboard::clipboard_listener_lock());
      if (clipboard::listener_ready_locked(clipboard::clipboard_listener_record())) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

class ClientClipboard : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    const auto& x = test_support::shared_xvfb();
    if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
    if (!Xclip::available()) GTEST_SKIP() << "xclip is not installed (scripts/install-deps)";
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  static void save_sync_init(bool on) {
    auto saved = wyq_common::config::PeerConfig::load(kPeerId);
    saved.sync_init_clipboard = on;
    saved.store_locked(kPeerId);
  }
};

TEST_F(ClientClipboard, ALocalChangeReachesThePeerOnceInTheFormItTakes) {
  struct Case {
    const char* version;
    bool single;  // a Clipboard rather than MultiClipboards
  };
  const Case cases[] = {{"1.4.2", false}, {"1.2.9", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Xclip xclip;
    wyq_common::log::Capture logs;
    const std::string text = std::string("copied here for ") + c.version;
    {
      Round r;
      ASSERT_TRUE(r.log_in(c.version));
      ASSERT_TRUE(clipboard::client_clipboard_running());
      ASSERT_TRUE(listener_watching());
      ASSERT_TRUE(xclip.set(text));
      auto got = r.next(is_clipboard);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->has_clipboard(), c.single) << got->DebugString();
      EXPECT_EQ(texts_of(*got), std::vector<std::string>{text});
      // One change, one message: the next one the peer gets is the next change.
      ASSERT_TRUE(xclip.set("and then this"));
      got = r.next(is_clipboard);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(texts_of(*got), std::vector<std::string>{"and then this"});
    }
    // The round's end stops the thread; nothing copied ever reaches the log.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (clipboard::client_clipboard_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_FALSE(clipboard::client_clipboard_running());
    EXPECT_EQ(logs.count_containing(text), 0u);
    EXPECT_EQ(logs.count_containing("and then this"), 0u);
  }
}

TEST_F(ClientClipboard, ThePeersClipboardIsWrittenOnlyAfterLoginAndOnlyWhenItIsSound) {
  Xclip xclip;
  wyq_common::log::Capture logs;
  ASSERT_TRUE(xclip.set("mine"));
  Round r;
  // Before the peer let this side in, nothing of it is applied.
  r.send(text_clipboard("too early"));
  ASSERT_TRUE(r.barrier());
  EXPECT_EQ(logs.count("Clipboard from the peer before login ignored"), 1u);
  EXPECT_EQ(Xclip::get(), "mine");

  ASSERT_TRUE(r.log_in());
  r.send(text_clipboard("the peer's words"));
  EXPECT_TRUE(Xclip::wait_for("the peer's words"));
  ASSERT_TRUE(listener_watching());

  // Items the writer refuses leave the clipboard as it is.
  wyq::Message unknown = text_clipboard("unknown kind");
  unknown.mutable_clipboard()->set_format(static_cast<wyq::ClipboardFormat>(7));
  wyq::Message huge;
  {
    const std::string big((32u << 20) + 1, 'a');
    auto packed = wyq_common::compress::compress(std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
    huge.mutable_clipboard()->set_content(std::string(packed.begin(), packed.end()));
    huge.mutable_clipboard()->set_compress(true);
    huge.mutable_clipboard()->set_format(wyq::Text);
  }
  wyq::Message list;
  *list.mutable_multi_clipboards()->add_clipboards() = unknown.clipboard();
  *list.mutable_multi_clipboards()->add_clipboards() = huge.clipboard();
  for (const auto* m : {&unknown, &huge, &list}) r.send(*m);
  ASSERT_TRUE(r.barrier());
  r.send(text_clipboard("after the refused ones"));
  EXPECT_TRUE(Xclip::wait_for("after the refused ones"));

  // What this side wrote for the peer is not sent back: the next message the peer
  // gets is the next change made here.
  ASSERT_TRUE(xclip.set("typed here"));
  auto got = r.next(is_clipboard);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(texts_of(*got), std::vector<std::string>{"typed here"});
  for (const char* t : {"too early", "the peer's words", "after the refused ones", "typed here"}) {
    EXPECT_EQ(logs.count_containing(t), 0u) << t;
  }
}

TEST_F(ClientClipboard, TheInitialSyncSendsTheCurrentClipboardOnceWhenAsked) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "sync-init-clipboard on" : "off");
    save_sync_init(on);
    Xclip xclip;
    ASSERT_TRUE(xclip.set(on ? "there before, on" : "there before, off"));
    Round r;
    ASSERT_TRUE(r.log_in());
    ASSERT_TRUE(listener_watching());
    if (on) {
      auto got = r.next(is_clipboard);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(texts_of(*got), std::vector<std::string>{"there before, on"});
    }
    // Whatever came first, the next clipboard the peer gets is this change.
    ASSERT_TRUE(xclip.set(on ? "changed, on" : "changed, off"));
    auto got = r.next(is_clipboard);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(texts_of(*got), std::vector<std::string>{on ? "changed, on" : "changed, off"});
  }
}

}  // namespace
