#include "whiteboard/client.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "channel/loop_waker.h"
#include "channel/mailbox.h"
#include "channel/paced_interval.h"
#include "channel/run_to_completion.h"
#include "channel/scope_exit.h"
#include "channel/slot.h"
#include "common/identity/processes.h"
#include "ipc/auth/ipc_auth.h"
#include "platform/nologin.h"
#include "platform/processes.h"
#include "platform/run_as_user.h"
#include "platform/thread.h"
#include "platform/users.h"
#include "text/utf8.h"
#include "whiteboard/server.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace whiteboard::client {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::whiteboard::client";

using Clock = std::chrono::steady_clock;
using Sender = channel::MailboxSender<EventPair>;
using Waker = channel::LoopWaker<asio::steady_timer>;
using wyq_common::Result;

#define IGNORED(text) WLOG_DEBUG("{}, libtarnovel::whiteboard::client:src/whiteboard/client:{}:1", (text), __LINE__)

struct PeerCursor {
  std::optional<CustomEvent> pending;
  Clock::time_point updated_at = Clock::now();
  uint64_t event_count = 0;
  float last_x = 0, last_y = 0;
};

// PEER_CURSORS.
using PeerCursors = std::map<std::string, PeerCursor>;
channel::Slot<PeerCursors>& table() {
  static auto* t = new channel::Slot<PeerCursors>;
  return *t;
}

// OVERLAY_SENDER with the client's state: held only for a few steps, never across a wait.
struct Slot {
  std::mutex mu;
  State state = State::Absent;
  std::optional<Sender> sender;
  std::deque<EventPair> early;  // while starting
  bool stop_requested = false;  // the last peer left while starting
};
Slot& slot() {
  static auto* s = new Slot;
  return *s;
}

std::atomic<size_t>& starts() {
  static std::atomic<size_t> n{0};
  return n;
}

// The given hooks with the system's own answers where they leave a member empty.
Hooks filled(Hooks h) {
  if (!h.is_nologin_user) h.is_nologin_user = [] { return platform::is_nologin_user(); };
  if (!h.effective_user_name) {
    h.effective_user_name = [] {
      std::string name = platform::effective_user_name();
      return name.empty() ? std::string("Unknown") : name;
    };
  }
  if (!h.desktop_uid) h.desktop_uid = [] { return ipc::ipc_auth::active_user_uid(); };
  if (!h.run_as_user) {
    h.run_as_user = [](const std::vector<std::string>& args) -> Result<std::optional<pid_t>> {
      // The overlay needs the session's display, which setpriv's clean environment lacks.
      platform::linux::EnvList env;
      for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"}) {
        if (const char* v = std::getenv(name); v && *v) env.emplace_back(name, v);
      }
      auto child = platform::linux::run_as_user(args, std::nullopt, env);
      if (!child) return std::unexpected(child.error());
      return std::optional<pid_t>(child->pid());
    };
  }
  if (!h.spawn_self) h.spawn_self = [](const std::vector<std::string>& args) { return common::spawn_self(args); };
  if (!h.own_exe) h.own_exe = [] { return platform::current_exe(); };
  if (!h.clock) h.clock = &wyq_common::steady_wait_clock();
  return h;
}

bool runs_as_root(const Hooks& h) { return h.effective_user_name() == "root"; }

// At most kMaxLabelChars characters of valid UTF-8.
std::string cap_label(const std::string& text) {
  const std::string s = text::is_valid_utf8(text) ? text : text::utf8_lossy(text);
  return std::string(text::utf8_first_chars(s, kMaxLabelChars));
}

void queue_pair(EventPair pair) {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  switch (s.state) {
    case State::Running:
      if (s.sender) {
        if (auto r = s.sender->push(std::move(pair)); !r) IGNORED(r.error().message);
      }
      break;
    case State::Starting:
      // The newest pairs matter most: the overlay shows where each pointer is now.
      if (s.early.size() >= kStartupBuffer) s.early.pop_front();
      s.early.push_back(std::move(pair));
      break;
    default: break;
  }
}

// queue_event of the table: remembers where the last move went.
void queue_event(PeerCursor& entry, std::string key, CustomEvent event) {
  if (auto* c = std::get_if<CustomEvent::Cursor>(&event.value); c && c->value.btns == 0) {
    entry.last_x = c->value.x;
    entry.last_y = c->value.y;
  }
  queue_pair({std::move(key), std::move(event)});
}

bool peer_is_our_program(const Hooks& h, const ipc::Connection& conn) {
  namespace fs = std::filesystem;
  auto cred = conn.peer();
  auto own = h.own_exe();
  if (!cred || !own) return false;
  std::error_code ec, ec2;
  const fs::path theirs = fs::canonical(fs::path(platform::proc_root()) / std::to_string(cred->pid) / "exe", ec);
  const fs::path ours = fs::canonical(*own, ec2);
  return !ec && !ec2 && theirs == ours;
}

// Whether a dial found a listener at all (a refused one must not be answered by starting another).
struct Dialled {
  Result<ipc::Connection> conn;
  bool refused = false;
};

Result<Endpoint> endpoint_for(const Hooks& h) {
  const std::string file = fmt::format("ipc{}", server::kChannel);
  uid_t uid = ::geteuid();
  if (runs_as_root(h)) {
    // The overlay runs as the desktop user and listens in that user's directory.
    auto desktop = h.desktop_uid();
    if (!desktop) return wyq_common::make_error("No active desktop user for the whiteboard");
    uid = static_cast<uid_t>(*desktop);
  }
  return Endpoint{fmt::format("{}/{}", ipc::socket_dir(uid, server::kChannel), file), uid};
}

asio::awaitable<Dialled> dial(const Hooks& h) {
  auto endpoint = endpoint_for(h);
  if (!endpoint) co_return Dialled{std::unexpected(endpoint.error())};
  auto conn = co_await ipc::connect_path(kConnectMs, endpoint->path, endpoint->uid);
  if (!conn) {
    const bool squatted = conn.error().message.find("is not run by uid") != std::string::npos;
    co_return Dialled{std::unexpected(conn.error()), squatted};
  }
  if (!peer_is_our_program(h, *conn)) {
    co_return Dialled{wyq_common::make_error(fmt::format("the listener at {} is not this program", endpoint->path)),
                      true};
  }
  co_return Dialled{std::move(*conn)};
}

asio::awaitable<Result<ipc::Connection>> reach_overlay(const Hooks& h) {
  auto first = co_await dial(h);
  if (first.conn || first.refused) co_return std::move(first.conn);
  const std::vector<std::string> args = {"--whiteboard"};
  if (runs_as_root(h)) {
    Result<std::optional<pid_t>> started = wyq_common::make_error("not started");
    for (int attempt = 0; attempt < kRunAttempts; ++attempt) {
      WLOG_DEBUG("Start whiteboard");
      started = h.run_as_user(args);
      if (started) break;
      WLOG_ERROR("Failed to run whiteboard: {}", started.error().message);
      co_await h.clock->wait_for(kRunPause);
    }
    if (!started) co_return std::unexpected(started.error());
    if (*started && h.track_child) h.track_child(**started);
  } else {
    WLOG_DEBUG("Start whiteboard");
    auto child = h.spawn_self(args);
    if (!child) co_return std::unexpected(child.error());
    if (h.track_child) h.track_child(*child);
  }
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    co_await h.clock->wait_for(kPause);
    auto d = co_await dial(h);
    if (d.conn || d.refused) co_return std::move(d.conn);
  }
  co_return wyq_common::make_error("Failed to connect to the whiteboard overlay");
}

// The one client past its start-up empties the slot however it ends.
struct SlotOwner {
  ~SlotOwner() {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    s.state = State::Absent;
    s.sender.reset();
    s.early.clear();
    s.stop_requested = false;
  }
};

// Absent → Starting for this client; false when another one runs.
asio::awaitable<bool> claim(const Hooks& h) {
  for (;;) {
    {
      auto& s = slot();
      std::lock_guard lock(s.mu);
      if (s.state == State::Absent) {
        s.state = State::Starting;
        co_return true;
      }
      if (s.state != State::Stopping) co_return false;
    }
    // The last client is saying goodbye to its overlay; start afresh after it.
    co_await h.clock->wait_for(std::chrono::milliseconds(50));
  }
}

channel::MailboxReceiver<EventPair> install_queue() {
  channel::Mailbox<EventPair> q;
  auto& s = slot();
  std::lock_guard lock(s.mu);
  for (auto& p : s.early) (void)q.tx.push(std::move(p));
  s.early.clear();
  if (s.stop_requested) {
    (void)q.tx.push(exit_event());
    s.state = State::Stopping;
  } else {
    s.sender = std::move(q.tx);
    s.state = State::Running;
  }
  return std::move(q.rx);
}

asio::awaitable<void> send(ipc::Connection& conn, EventPair pair) {
  // Named: gcc 12 destroys a temporary inside a co_await expression twice.
  const ipc::Data data{ipc::Data::Whiteboard{std::move(pair)}};
  auto r = co_await conn.send(data);
  if (!r) IGNORED(r.error().message);
}

// The held-back moves at least kFlushAge old, taken out of the table (the idle flush).
std::vector<EventPair> take_stale_moves() {
  std::vector<EventPair> out;
  const auto now = Clock::now();
  table().with([&](PeerCursors& peers) {
    for (auto& [key, entry] : peers) {
      if (entry.updated_at > now || now - entry.updated_at < kFlushAge || !entry.pending) continue;
      // The next click is drawn where this move put the pointer, not at an older one.
      if (const auto* c = std::get_if<CustomEvent::Cursor>(&entry.pending->value)) {
        entry.last_x = c->value.x;
        entry.last_y = c->value.y;
      }
      out.emplace_back(key, std::move(*entry.pending));
      entry.pending.reset();
      entry.event_count = 0;
    }
  });
  return out;
}

}  // namespace

Result<Endpoint> overlay_endpoint(const Hooks& hooks) { return endpoint_for(filled(hooks)); }

asio::awaitable<Result<ipc::Connection>> connect_overlay(Hooks hooks) {
  const Hooks h = filled(std::move(hooks));
  auto d = co_await dial(h);
  co_return std::move(d.conn);
}

void register_peer(std::string key, const Hooks& hooks) {
  starts().fetch_add(1);
  platform::spawn_detached_thread([h = filled(hooks)]() mutable { client_thread_main(std::move(h)); });
  table().with([&](PeerCursors& peers) { peers.try_emplace(std::move(key)); });
}

void unregister_peer(std::string key) {
  bool empty = false;
  {
    table().with([&](PeerCursors& peers) {
      peers.erase(key);
      empty = peers.empty();
    });
  }
  queue_pair(clear_event(std::move(key)));
  if (empty) stop();
}

void update_peer_cursor(std::string key, CustomEvent event) {
  table().with([&](PeerCursors& peers) {
    auto it = peers.find(key);
    if (it == peers.end()) return;
    PeerCursor& entry = it->second;
    auto* c = std::get_if<CustomEvent::Cursor>(&event.value);
    if (!c) {
      queue_event(entry, std::move(key), std::move(event));
      return;
    }
    c->value.text = cap_label(c->value.text);
    ++entry.event_count;
    entry.updated_at = Clock::now();
    if (c->value.btns != 0) {
      if (auto held = std::exchange(entry.pending, std::nullopt)) {
        queue_event(entry, key, std::move(*held));
        entry.event_count = 0;
      }
      Cursor click{entry.last_x, entry.last_y, c->value.argb, c->value.btns, std::move(c->value.text)};
      queue_event(entry, std::move(key), CustomEvent{CustomEvent::Cursor{std::move(click)}});
      return;
    }
    if (entry.event_count > kPassEvery - 1) {
      entry.event_count = 0;
      entry.pending.reset();
      queue_event(entry, std::move(key), std::move(event));
    } else {
      entry.pending = std::move(event);
    }
  });
}

void stop() {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  if (s.state == State::Starting) {
    s.stop_requested = true;
    return;
  }
  if (s.state != State::Running || !s.sender) return;
  if (auto r = s.sender->push(exit_event()); !r) IGNORED(r.error().message);
  // Dropping the only sender closes the queue behind the Exit.
  s.sender.reset();
  s.state = State::Stopping;
}

asio::awaitable<Result<void>> run_with(Hooks hooks) {
  const Hooks h = filled(std::move(hooks));
  while (h.is_nologin_user()) co_await h.clock->wait_for(kNologinPause);
  if (!co_await claim(h)) {
    WLOG_WARN("Whiteboard already started");
    co_return Result<void>{};
  }
  SlotOwner owner;
  auto conn = co_await reach_overlay(h);
  if (!conn) co_return std::unexpected(conn.error());
  auto rx = install_queue();

  auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
  rx.set_on_push([waker] { waker->wake(); });
  rx.set_on_closed([waker] { waker->wake(); });
  channel::ScopeExit unhook([&rx, waker] {
    rx.set_on_push(nullptr);
    rx.set_on_closed(nullptr);
    waker->close();
  });

  // The stale moves go out a pause after the last send, then once a pause.
  auto idle_ticks = [] { return channel::PacedInterval<Clock>(kPause, Clock::now() + kPause); };
  auto ticks = idle_ticks();
  for (;;) {
    while (auto pair = rx.try_pop()) {
      if (std::holds_alternative<CustomEvent::Exit>(std::get<1>(*pair).value)) {
        co_await send(*conn, exit_event());
        // Give the old overlay a moment to go before another client dials.
        co_await h.clock->wait_for(kPause);
        co_return Result<void>{};
      }
      co_await send(*conn, std::move(*pair));
      ticks = idle_ticks();
    }
    if (rx.closed()) co_return wyq_common::make_error("expected");
    if (ticks.poll()) {
      for (auto& pair : take_stale_moves()) co_await send(*conn, std::move(pair));
    }
    co_await waker->wait_until(ticks.next_due());
  }
}

void client_thread_main(Hooks h) {
  auto ended = channel::run_to_completion(run_with(std::move(h)));
  if (!ended) {
    IGNORED("whiteboard client failed");
  } else if (!*ended) {
    IGNORED(ended->error().message);
  }
}

State state() {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  return s.state;
}

bool is_registered(const std::string& key) {
  return table().with([&](const PeerCursors& peers) { return peers.contains(key); });
}

std::vector<std::string> registered_keys() {
  return table().with([&](PeerCursors& peers) -> std::vector<std::string> {
    std::vector<std::string> keys;
    keys.reserve(peers.size());
    for (const auto& [key, entry] : peers) keys.push_back(key);
    return keys;
  });
}

size_t client_thread_starts() { return starts().load(); }

}  // namespace whiteboard::client
