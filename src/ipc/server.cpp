#include "ipc/server.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "channel/run_to_completion.h"
#include "channel/scope_exit.h"
#include "channel/slot.h"
#include "ipc/auth/ipc_auth.h"
#include "ipc/fs/ipc_fs.h"
#include "ipc/listener.h"
#include "ipc/switch_sides.h"
#include "platform/processes.h"
#include "platform/thread.h"
#include "platform/users.h"
#include "text/utf8.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/config/online_status.h"
#include "wyq_common/log.h"
#include "wyq_common/timeout.h"

namespace ipc {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::ipc";
using wyq_common::config::Config;
using wyq_common::config::Config2;
using wyq_common::config::LocalConfig;

bool screencast_session_held(const ServerHooks& h) { return h.has_screencast_session && h.has_screencast_session(); }

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(1);  // never joined: a worker may hold the portal at exit
  return *pool;
}

// Closes the held session off the loop thread: the portal close may block on D-Bus.
asio::awaitable<void> clear_screencast_on_worker(const ServerHooks& h) {
  auto drop = h.drop_screencast_session;
  if (!drop) co_return;
  std::optional<std::string> failure;
  // Named: g++ 12 destroys a lambda temporary inside a co_await expression twice.
  auto job = [drop = std::move(drop)]() -> asio::awaitable<void> {
    drop();
    co_return;
  };
  try {
    co_await asio::co_spawn(blocking_pool(), std::move(job), asio::use_awaitable);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) WLOG_DEBUG("screencast clear task failed: {}", *failure);
}

template <typename F, typename... A>
void call(const F& f, A&&... args) {
  if (f) f(std::forward<A>(args)...);
}

// Role flags, read once from the command line.
const std::vector<std::string>& own_args() {
  static const std::vector<std::string> args = platform::process_arguments(::getpid());
  return args;
}
bool is_server_process() {
  static const bool v = own_args().size() >= 2 && own_args()[1] == "--server";
  return v;
}
bool is_desktop_process() {
  static const bool v = own_args().size() < 2 || !own_args()[1].starts_with("--");
  return v;
}

// Each answer is named before the co_await: gcc 12 destroys some temporaries of a
// co_await's operands twice.
asio::awaitable<void> reply(Connection& conn, const Data& data) {
  if (auto r = co_await conn.send(data); !r) WLOG_DEBUG("{}", r.error().message);
}

std::string utf8_or_empty(const std::filesystem::path& p) {
  std::string s = p.string();
  return text::is_valid_utf8(s) ? s : std::string();
}

[[noreturn]] void close_process(const ServerHooks& h) {
  WLOG_INFO("Receive close message");
  call(h.fix_key_down_timeout_at_exit);
  if (is_server_process()) call(h.privacy_mode_turn_off);
  if (is_desktop_process()) {
    ::unlink(get_path("").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    call(h.spawn_self, std::vector<std::string>{"--no-server"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    call(h.quit_main_loop);
  }
  std::fflush(nullptr);
  std::_Exit(255);
}

}  // namespace

std::atomic<int64_t>& CLICK_TIME() {
  static std::atomic<int64_t> v{0};
  return v;
}
std::atomic<int64_t>& MOUSE_MOVE_TIME() {
  static std::atomic<int64_t> v{0};
  return v;
}

bool direct_path_state() { return !Config::get_socks().has_value() && Config::get_option("allow-websocket") != "Y"; }

void check_direct_path_change(bool captured, const std::function<void()>& start_network_probes) {
  if (direct_path_state() != captured) call(start_network_probes);
}

NetworkOptionsSnapshot snapshot_network_options() {
  return NetworkOptionsSnapshot{Config::get_option("stop-service"),        Config::get_rendezvous_servers(),
                                Config::get_option("audio-input"),         Config::get_option("voice-call-input"),
                                Config::get_option("allow-websocket"),     Config::get_option("disable-udp"),
                                Config::get_option("allow-insecure-tls-fallback"), Config::get_option("api-server")};
}

bool peer_may_read_secrets(Connection& conn) {
  auto cred = conn.peer();
  if (!cred || cred->pid <= 0) return false;
  return ipc_auth::verify_peer_executable(cred->pid, "").has_value();
}

namespace {

std::string system_info_text() {
  std::string user = platform::effective_user_name();
  if (user.empty()) user = "Unknown";
  return fmt::format("log_path: {}, config: {}, username: {}", utf8_or_empty(Config::log_path()),
                     utf8_or_empty(Config::file_path("")), user);
}

// A read of the options, or a change of the keys sent.
asio::awaitable<void> on_options(Connection& conn, const Data::Options& o, const ServerHooks& h) {
  if (!o.value) {
    const Data answer = Data{Data::Options{Config::get_options()}};
    co_await reply(conn, answer);
    co_return;
  }
  auto snapshot = snapshot_network_options();
  const bool before = direct_path_state();
  channel::ScopeExit check{[before, &h] { check_direct_path_change(before, h.start_network_probes); }};
  if (auto it = o.value->find("privacy-mode-impl-key"); it != o.value->end()) {
    call(h.privacy_mode_apply_impl_key_option, it->second);
  }
  // Only the keys sent change (an empty value removes one): a sender's copy,
  // read earlier, must not undo what another writer stored meanwhile.
  (void)Config::update_options(*o.value);
  const Data answer = Data{Data::Options{}};
  co_await reply(conn, answer);
  call(h.apply_changed_options, snapshot);
}

// The key pair goes only to this program's own processes.
asio::awaitable<void> on_confirmed_key(Connection& conn, const Data::ConfirmedKey& k) {
  if (k.value) co_return;
  Data::ConfirmedKey out;
  if (Config::get_key_confirmed() && peer_may_read_secrets(conn)) {
    auto pair = Config::get_key_pair();
    out.value = std::tuple{pair.secret_key, pair.public_key};
  }
  const Data answer = Data{std::move(out)};
  co_await reply(conn, answer);
}

asio::awaitable<void> on_socks(Connection& conn, const Data::Socks& s, const ServerHooks& h) {
  if (!s.value) {
    const Data answer = Data{Data::Socks{Config::get_socks()}};
    co_await reply(conn, answer);
    co_return;
  }
  const bool before = direct_path_state();
  Config::set_socks(s.value->proxy.empty() ? std::nullopt : std::optional(*s.value));
  call(h.rendezvous_restart);
  WLOG_INFO("socks updated");
  check_direct_path_change(before, h.start_network_probes);
}

asio::awaitable<void> on_sync_config(Connection& conn, Data::SyncConfig& sc, const ServerHooks& h) {
  if (!sc.value) {
    Data::SyncConfig out;
    if (peer_may_read_secrets(conn)) out.value = std::tuple{Config::get(), Config2::get()};
    const Data answer = Data{std::move(out)};
    co_await reply(conn, answer);
    co_return;
  }
  auto snapshot = snapshot_network_options();
  (void)Config::set(std::move(std::get<0>(*sc.value)));
  (void)Config2::set(std::move(std::get<1>(*sc.value)));
  const Data answer = Data{Data::SyncConfig{}};
  co_await reply(conn, answer);
  call(h.apply_changed_options, snapshot);
}

asio::awaitable<void> on_switch_sides_request(Connection& conn, const Data::SwitchSidesRequest& sr) {
  auto uuid = new_uuid_v4();
  WLOG_INFO("switch sides code created for {}", sr.value);
  new_switch_sides_uuid(sr.value, uuid);
  const Data answer = Data{Data::SwitchSidesRequest{format_uuid(uuid)}};
  co_await reply(conn, answer);
}

asio::awaitable<void> on_switch_sides_uuid(Connection& conn, const Data::SwitchSidesUuid& su) {
  if (su.result) co_return;
  const auto checked = check_switch_sides_uuid(su.uuid, su.peer_id, su.mode);
  if (!checked) WLOG_WARN("switch sides check for {}: {}", su.peer_id, checked.error().message);
  Data::SwitchSidesUuid out = su;
  out.result = checked && *checked;
  const Data answer = Data{std::move(out)};
  co_await reply(conn, answer);
}

asio::awaitable<void> on_restore_token(Connection& conn, const Data::WaylandScreencastRestoreToken& wt,
                                       const ServerHooks& h) {
  const auto& [key, action] = wt.value;
  if (action == "get") {
    std::string token = get_option_normalised(key, h);
    if (token.empty() && screencast_session_held(h)) token = "fake token";
    const Data answer = Data{Data::WaylandScreencastRestoreToken{std::tuple{key, token}}};
    co_await reply(conn, answer);
  } else if (action == "clear") {
    LocalConfig::set_option(key, "");
    co_await clear_screencast_on_worker(h);
    const Data answer = Data{Data::WaylandScreencastRestoreToken{std::tuple{key, std::string()}}};
    co_await reply(conn, answer);
  }
}

}  // namespace

asio::awaitable<void> handle_message(Connection& conn, Data data, const ServerHooks& h) {
  auto& v = data.value;
  if (std::holds_alternative<Data::SystemInfo>(v)) {
    const Data answer = Data{Data::SystemInfo{system_info_text()}};
    co_await reply(conn, answer);
  } else if (std::holds_alternative<Data::ClickTime>(v)) {
    const Data answer = Data{Data::ClickTime{CLICK_TIME().load()}};
    co_await reply(conn, answer);
  } else if (std::holds_alternative<Data::MouseMoveTime>(v)) {
    const Data answer = Data{Data::MouseMoveTime{MOUSE_MOVE_TIME().load()}};
    co_await reply(conn, answer);
  } else if (std::holds_alternative<Data::Close>(v)) {
    close_process(h);
  } else if (std::holds_alternative<Data::OnlineStatus>(v)) {
    co_await reply(conn,
                   Data{Data::OnlineStatus{std::tuple{wyq_common::config::online_status(), Config::get_key_confirmed()}}});
  } else if (auto* c = std::get_if<Data::Config>(&v)) {
    co_await handle_config(conn, std::move(std::get<0>(c->value)), std::move(std::get<1>(c->value)), h);
  } else if (auto* o = std::get_if<Data::Options>(&v)) {
    co_await on_options(conn, *o, h);
  } else if (std::holds_alternative<Data::NatType>(v)) {
    const Data answer = Data{Data::NatType{Config::get_nat_type()}};
    co_await reply(conn, answer);
  } else if (auto* k = std::get_if<Data::ConfirmedKey>(&v)) {
    co_await on_confirmed_key(conn, *k);
  } else if (auto* s = std::get_if<Data::Socks>(&v)) {
    co_await on_socks(conn, *s, h);
  } else if (auto* sc = std::get_if<Data::SyncConfig>(&v)) {
    co_await on_sync_config(conn, *sc, h);
  } else if (std::holds_alternative<Data::TestRendezvousServer>(v)) {
    if (h.test_rendezvous_server) platform::spawn_detached_thread(h.test_rendezvous_server);
  } else if (std::holds_alternative<Data::Deployed>(v)) {
    call(h.clear_not_deployed);
    call(h.rendezvous_restart);
  } else if (auto* sr = std::get_if<Data::SwitchSidesRequest>(&v)) {
    co_await on_switch_sides_request(conn, *sr);
  } else if (auto* su = std::get_if<Data::SwitchSidesUuid>(&v)) {
    co_await on_switch_sides_uuid(conn, *su);
  } else if (auto* wt = std::get_if<Data::WaylandScreencastRestoreToken>(&v)) {
    co_await on_restore_token(conn, *wt, h);
  } else if (auto* rt = std::get_if<Data::RemoveTrustedDevices>(&v)) {
    Config::remove_trusted_devices(rt->value);
  } else if (std::holds_alternative<Data::ClearTrustedDevices>(v)) {
    Config::set_trusted_devices({});
  } else if (std::holds_alternative<Data::TerminalSessionCount>(v)) {
    const Data answer = Data{Data::TerminalSessionCount{h.terminal_session_count ? h.terminal_session_count() : 0}};
    co_await reply(conn, answer);
  } else if (auto* sw = std::get_if<Data::SocksWs>(&v)) {
    if (sw->value) co_return;
    const Data answer = Data{Data::SocksWs{std::tuple{Config::get_socks(), Config::get_option("allow-websocket")}}};
    co_await reply(conn, answer);
  } else if (std::holds_alternative<Data::ControlPermissionsRemoteModify>(v)) {
    std::optional<bool> allowed;
    if (h.control_permissions_remote_modify) allowed = h.control_permissions_remote_modify();
    const Data answer = Data{Data::ControlPermissionsRemoteModify{allowed}};
    co_await reply(conn, answer);
  }
  // Everything else is dropped without a reply.
}

asio::awaitable<void> serve_connection(Connection conn, std::string postfix, ServerHooks hooks) {
  for (;;) {
    auto next = co_await conn.next();
    if (!next) {
      WLOG_TRACE("ipc '{}' connection closed: {}", postfix, next.error().message);
      co_return;
    }
    if (!*next) {
      if (postfix == "_service") co_return;
      continue;
    }
    if (postfix == "_service" && !std::holds_alternative<Data::SyncConfig>((*next)->value)) {
      auto cred = conn.peer();
      WLOG_WARN("Rejected non-sync data on protected _service IPC channel: postfix={}, data_kind=Discriminant({}), peer_uid={}",
                postfix, (*next)->value.index(), cred ? fmt::format("Some({})", cred->uid) : std::string("None"));
      co_return;
    }
    co_await handle_message(conn, std::move(**next), hooks);
  }
}

asio::awaitable<wyq_common::Error> run_listener(std::string postfix, ServerHooks hooks) {
  auto listener = co_await new_listener(postfix);
  if (!listener) co_return listener.error();
  co_return co_await serve_listener(std::move(*listener), std::move(postfix), std::move(hooks));
}

asio::awaitable<wyq_common::Error> serve_listener(Listener listener_, std::string postfix, ServerHooks hooks) {
  Listener* listener = &listener_;
  auto ex = co_await asio::this_coro::executor;
  const bool prot = ipc_fs::is_protected_postfix(postfix);
  for (;;) {
    std::error_code ec;
    Socket sock = co_await listener->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      WLOG_ERROR("Couldn't get client: {}", ec.message());
      if (ec == asio::error::operation_aborted) co_return wyq_common::Error(ec.message());
      continue;
    }
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    if (prot && !ipc_auth::check_protected_peer(sock.native_handle(), postfix)) continue;
    asio::co_spawn(ex, serve_connection(Connection(std::move(sock)), postfix, hooks), asio::detached);
  }
}

// Not channel::run_to_completion: that would wait for the listener's sessions, and
// they end with the listener.
wyq_common::Error run_listener_blocking(std::string postfix, ServerHooks hooks) {
  asio::io_context io(1);
  wyq_common::Error out;
  asio::co_spawn(io, run_listener(std::move(postfix), std::move(hooks)), [&](std::exception_ptr e, wyq_common::Error err) {
    out = e ? wyq_common::Error("ipc listener failed") : std::move(err);
    io.stop();
  });
  io.run();
  return out;
}

int on_main_listener_failure(const wyq_common::Error& error) {
  WLOG_ERROR("{}", error.message);
  if (!is_server_process()) return 255;
  WLOG_ERROR("ipc is occupied by another process, try kill it");
  // Only a holder that does not answer is hung; a healthy server keeps its sessions.
  (void)channel::run_to_completion([]() -> asio::awaitable<void> {
    auto conn = co_await connect(1000, "");
    if (!conn) co_return;
    Data msg30 = Data{Data::ClickTime{0}};
    if (!co_await conn->send(msg30)) co_return;
    auto answer = co_await conn->next_timeout(1000);
    if (answer && *answer) co_return;
    auto again = co_await connect(1000, "");
    Data msg31 = Data{Data::Close{}};
    if (again) (void)co_await again->send(msg31);
  }());
  return 255;
}

// ---- uuids ----

std::array<uint8_t, 16> new_uuid_v4() {
  std::array<uint8_t, 16> u{};
  size_t done = 0;
  while (done < u.size()) {
    ssize_t n = ::getrandom(u.data() + done, u.size() - done, 0);
    if (n > 0) done += static_cast<size_t>(n);
  }
  u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);
  return u;
}

std::string format_uuid(const std::array<uint8_t, 16>& u) {
  std::string out;
  for (size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", u[i]);
  }
  return out;
}

std::optional<std::array<uint8_t, 16>> parse_uuid(std::string_view text) {
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (text[i] != '-') return std::nullopt;
      } else {
        hex += text[i];
      }
    }
  } else if (text.size() == 32) {
    hex = std::string(text);
  } else {
    return std::nullopt;
  }
  std::array<uint8_t, 16> u{};
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 16; ++i) {
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return u;
}

}  // namespace ipc
