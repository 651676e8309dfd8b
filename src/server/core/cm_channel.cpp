// The connection-manager channel of a connection.

#include "server/core/cm_channel.h"

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "channel/loop_waker.h"
#include "common/identity/processes.h"
#include "ipc/auth/ipc_auth.h"
#include "ipc/connection.h"
#include "ipc/server.h"
#include "platform/nologin.h"
#include "platform/run_as_user.h"
#include "platform/users.h"
#include "server/core/background.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";
using wyq_common::Error;
using wyq_common::Result;
using D = ipc::Data;

// What a window in the user's session needs of the server's own environment; the
// user gets nothing else of root's.
platform::linux::EnvList session_display_env() {
  return platform::linux::desktop_session_env({"PULSE_SERVER", "TARNOVEL_HEADLESS_CM"});
}

// Fills every empty member with the system's own answer.
CmChannelHooks complete(CmChannelHooks h) {
  if (!h.is_nologin_user) h.is_nologin_user = [] { return platform::is_nologin_user(); };
  if (!h.effective_user_name) h.effective_user_name = [] { return platform::effective_user_name(); };
  if (!h.desktop_uid) h.desktop_uid = [] { return ipc::ipc_auth::active_user_uid(); };
  if (!h.run_as_user) {
    h.run_as_user = [](const std::vector<std::string>& args) -> Result<std::optional<pid_t>> {
      auto child = platform::linux::run_as_user(args, std::nullopt, session_display_env());
      if (!child) return std::unexpected(child.error());
      // The reaper collects it by its id; the handle only closes its pidfd.
      return std::optional<pid_t>(child->pid());
    };
  }
  if (!h.spawn_self) h.spawn_self = [](const std::vector<std::string>& args) { return common::spawn_self(args); };
  if (!h.clock) h.clock = &wyq_common::steady_wait_clock();
  return h;
}

bool runs_as_root(const CmChannelHooks& h) { return h.effective_user_name() == "root"; }

asio::awaitable<Result<ipc::Connection>> connect_cm(const CmChannelHooks& h) {
  auto endpoint = cm_endpoint(h);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  co_return co_await ipc::connect_path(kCmConnectMs, endpoint->path, endpoint->uid);
}

void track_child(pid_t pid) {
  CHILD_PROCESSES().with([&](std::vector<pid_t>& pids) { pids.push_back(pid); });
}

// Finds the manager, starting it when none answers.
asio::awaitable<Result<ipc::Connection>> reach_cm(const CmChannelHooks& h) {
  while (h.is_nologin_user()) co_await h.clock->wait_for(kCmNologinPause);
  if (auto conn = co_await connect_cm(h)) co_return conn;

  const std::vector<std::string> args = {"--cm"};
  if (runs_as_root(h)) {
    Result<std::optional<pid_t>> started = wyq_common::make_error("not started");
    for (int attempt = 0; attempt < kCmRunAttempts; ++attempt) {
      WLOG_DEBUG("Start cm");
      started = h.run_as_user(args);
      if (started) break;
      WLOG_ERROR("Failed to run cm: Err({:?})", started.error().message);
      co_await h.clock->wait_for(kCmRunPause);
    }
    if (!started) co_return std::unexpected(started.error());
    if (*started) track_child(**started);
  } else {
    WLOG_DEBUG("Start cm");
    auto child = CHILD_PROCESSES().with([&](std::vector<pid_t>& pids) {
      auto spawned = h.spawn_self(args);
      if (spawned) pids.push_back(*spawned);
      return spawned;
    });
    if (!child) co_return std::unexpected(child.error());
  }

  // The manager just started answers in the socket folder of the user it was
  // started for: that place is looked up once, not on every attempt (for a root
  // server each look-up asks loginctl for the desktop user).
  std::optional<CmEndpoint> endpoint;
  for (int attempt = 0; attempt < kCmReconnectAttempts; ++attempt) {
    co_await h.clock->wait_for(kCmReconnectPause);
    if (!endpoint) {
      auto found = cm_endpoint(h);
      if (!found) continue;
      endpoint = std::move(*found);
    }
    if (auto conn = co_await ipc::connect_path(kCmConnectMs, endpoint->path, endpoint->uid)) co_return conn;
  }
  co_return wyq_common::make_error(kCmConnectFailed);
}

// Wakes the writer from any thread; wake-ups given while it is busy collapse into one.
using Waker = channel::LoopWaker<asio::steady_timer>;

// Both directions at once on one strand: the reader never waits for the writer and
// the other way round, so neither direction can hold up the other. Only the writer
// writes, so a block's two frames always go out together.
class Bridge {
 public:
  Bridge(ipc::Connection& conn, CmReceiver& to_cm, const CmSender& from_cm, const asio::any_io_executor& ex)
      : conn_(conn), to_cm_(to_cm), from_cm_(from_cm), waker_(std::make_shared<Waker>(ex)) {
    std::weak_ptr<Waker> weak = waker_;
    auto wake = [weak] {
      if (auto w = weak.lock()) w->wake();
    };
    to_cm_.set_on_push(wake);
    to_cm_.set_on_closed(wake);
  }
  ~Bridge() {
    to_cm_.set_on_push(nullptr);
    to_cm_.set_on_closed(nullptr);
    waker_->close();
  }

  asio::awaitable<Error> run() {
    using namespace asio::experimental::awaitable_operators;
    auto ended = co_await (read_from_cm() || write_to_cm());
    co_return std::visit([](Error& e) { return std::move(e); }, ended);
  }

 private:
  asio::awaitable<Error> read_from_cm() {
    for (;;) {
      auto got = co_await conn_.next();
      if (!got) co_return got.error();
      if (!*got) continue;
      D data = std::move(**got);
      if (std::holds_alternative<D::ClickTime>(data.value)) {
        // Answered here; the connection never sees the question.
        replies_.push_back(D{D::ClickTime{ipc::CLICK_TIME().load(std::memory_order_relaxed)}});
        waker_->wake();
        continue;
      }
      if (auto* block = std::get_if<D::FileBlockFromCM>(&data.value)) {
        auto raw = co_await conn_.next_raw();
        if (!raw) co_return Error(ipc::kResetByPeer);
        block->data = std::move(*raw);
      }
      if (auto pushed = from_cm_.push(std::move(data)); !pushed) co_return pushed.error();
    }
  }

  asio::awaitable<Error> write_to_cm() {
    for (;;) {
      bool busy = false;
      // One of each per round: a flood of questions cannot hold up the queue.
      if (!replies_.empty()) {
        D reply = std::move(replies_.front());
        replies_.pop_front();
        if (auto sent = co_await conn_.send(reply); !sent) co_return sent.error();
        busy = true;
      }
      if (auto data = to_cm_.try_pop()) {
        if (auto sent = co_await send_one(std::move(*data)); !sent) co_return sent.error();
        busy = true;
      }
      if (busy) continue;
      if (to_cm_.closed()) co_return Error(kCmExpected);
      co_await waker_->wait();
    }
  }

  asio::awaitable<Result<void>> send_one(D data) {
    if (auto* fs = std::get_if<D::FS>(&data.value)) {
      if (auto* block = std::get_if<ipc::FS::WriteBlock>(&fs->value.value)) {
        // The bytes follow in a raw frame of their own; the message carries none.
        ipc::Bytes bytes = std::move(block->data);
        block->data.clear();
        if (auto sent = co_await conn_.send(data); !sent) co_return sent;
        co_return co_await conn_.send_raw(std::move(bytes));
      }
    }
    co_return co_await conn_.send(data);
  }

  ipc::Connection& conn_;
  CmReceiver& to_cm_;
  const CmSender& from_cm_;
  std::shared_ptr<Waker> waker_;
  std::deque<D> replies_;
};

// Owns both ends, so they are dropped as soon as it ends, however it ends.
asio::awaitable<Error> channel_task(CmReceiver to_cm, CmSender from_cm, CmChannelHooks hooks) {
  auto conn = co_await reach_cm(hooks);
  if (!conn) co_return conn.error();
  Bridge bridge(*conn, to_cm, from_cm, co_await asio::this_coro::executor);
  co_return co_await bridge.run();
}

}  // namespace

Result<CmEndpoint> cm_endpoint(const CmChannelHooks& hooks) {
  const CmChannelHooks h = complete(hooks);
  const std::string file = fmt::format("ipc{}", kCmPostfix);
  if (!runs_as_root(h)) {
    const uid_t own = ::geteuid();
    return CmEndpoint{fmt::format("{}/{}", ipc::socket_dir(own, kCmPostfix), file), own};
  }
  auto uid = h.desktop_uid();
  if (!uid) return wyq_common::make_error("No active desktop user for the connection manager");
  return CmEndpoint{fmt::format("{}/{}", ipc::socket_dir(*uid, kCmPostfix), file), static_cast<uid_t>(*uid)};
}

asio::awaitable<Error> start_cm_ipc(CmReceiver to_cm, CmSender from_cm, CmChannelHooks hooks) {
  // The two directions share the IPC stream: keep them on one strand even on a
  // multi-threaded loop.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  Error ended("");
  try {
    ended = co_await asio::co_spawn(
        strand, channel_task(std::move(to_cm), std::move(from_cm), complete(std::move(hooks))), asio::use_awaitable);
  } catch (const std::exception& e) {
    ended = Error(e.what());
  }
  WLOG_WARN("ipc to connection manager exit: {}", ended.message);
  co_return ended;
}

bool ensure_cm_channel(std::optional<CmReceiver>& slot, const CmSender& from_cm, const asio::any_io_executor& ex,
                       CmChannelHooks hooks) {
  if (!slot) return false;
  CmReceiver to_cm = std::move(*slot);
  slot.reset();
  // A channel that ends with an error tells its connection, which must not wait for a
  // decision or a file listing that can no longer come.
  asio::co_spawn(ex, start_cm_ipc(std::move(to_cm), from_cm, std::move(hooks)), [from_cm](std::exception_ptr, Error ended) {
    if (ended.message != kCmExpected) (void)from_cm.push(ipc::Data{ipc::Data::CmErr{std::move(ended.message)}});
  });
  return true;
}

ipc::Login cm_login(const CmLoginFacts& f, std::string peer_id, std::string peer_name, bool authorized) {
  ipc::Login l;
  l.id = f.conn_id;
  l.is_file_transfer = f.file_transfer;
  l.is_view_camera = f.view_camera;
  l.is_terminal = f.terminal;
  l.peer_id = std::move(peer_id);
  l.name = std::move(peer_name);
  l.avatar = f.avatar;
  l.authorized = authorized;
  l.port_forward = f.port_forward_address;
  l.keyboard = f.keyboard;
  l.clipboard = f.clipboard;
  l.audio = f.audio;
  l.file = f.file;
  l.file_transfer_enabled = f.file;
  l.restart = f.restart;
  l.recording = f.recording;
  l.block_input = f.block_input;
  l.privacy_mode = f.privacy_mode;
  l.from_switch = f.from_switch;
  return l;
}

void try_start_cm(const CmSender& to_cm, const CmLoginFacts& facts, std::string peer_id, std::string peer_name,
                  bool authorized, bool& waiting_for_cm_approval) {
  waiting_for_cm_approval = !authorized;
  (void)to_cm.push(D{cm_login(facts, std::move(peer_id), std::move(peer_name), authorized)});
}

bool take_cm_authorize(bool& waiting_for_cm_approval, bool authorized) {
  if (!waiting_for_cm_approval || authorized) {
    WLOG_WARN("Ignored an authorization from the connection manager: no login waits for it");
    return false;
  }
  waiting_for_cm_approval = false;
  return true;
}

void send_fs(const CmSender& to_cm, ipc::FS request) { (void)to_cm.push(D{D::FS{std::move(request)}}); }

void request_read_dir(const CmSender& to_cm, std::string path, bool include_hidden) {
  send_fs(to_cm, ipc::FS{ipc::FS::ReadDir{std::move(path), include_hidden}});
}

void request_read_empty_dirs(const CmSender& to_cm, std::string path, bool include_hidden) {
  send_fs(to_cm, ipc::FS{ipc::FS::ReadEmptyDirs{std::move(path), include_hidden}});
}

}  // namespace server
