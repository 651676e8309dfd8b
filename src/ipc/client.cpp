#include "ipc/client.h"

#include <unistd.h>

#include <exception>
#include <map>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "channel/run_to_completion.h"
#include "ipc/auth/ipc_auth.h"
#include "ipc/server.h"
#include "platform/thread.h"
#include "text/strings.h"
#include "wyq_common/log.h"
#include "wyq_common/timeout.h"

namespace ipc {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::ipc";
using wyq_common::config::Config;

// One fresh single-threaded loop per call.
template <typename T>
T run_blocking(asio::awaitable<T> op) {
  auto out = channel::run_to_completion(std::move(op));
  if (!out) std::terminate();
  return std::move(*out);
}

}  // namespace

bool is_yes(std::string_view answer) { return text::trim_unicode_space(answer) == "Y"; }

wyq_common::Result<void> store_storage_and_salt(std::string_view payload) {
  auto nl = payload.find('\n');
  if (nl == std::string_view::npos) return wyq_common::make_error("Invalid permanent-password-storage-and-salt payload");
  auto r = Config::set_permanent_password_storage_and_salt(payload.substr(0, nl), payload.substr(nl + 1));
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {

// The running server's option map, asked over `conn`; none when it does not answer.
asio::awaitable<std::optional<std::map<std::string, std::string>>> server_options(Connection& conn) {
  Data query = Data{Data::Options{}};
  if (!co_await conn.send(query)) co_return std::nullopt;
  auto reply = co_await conn.next_timeout(kRequestMs);
  if (!reply || !*reply) co_return std::nullopt;
  auto* o = std::get_if<Data::Options>(&(*reply)->value);
  if (!o || !o->value) co_return std::nullopt;
  co_return std::move(*o->value);
}

}  // namespace

asio::awaitable<std::map<std::string, std::string>> get_options_async() {
  if (auto conn = co_await connect(kRequestMs, "")) {
    if (auto options = co_await server_options(*conn)) {
      // Only what differs is taken over here: a whole copy would remove what this
      // process stored meanwhile.
      const auto local = Config::get_options();
      std::map<std::string, std::string> differing;
      for (const auto& [key, value] : *options) {
        if (auto it = local.find(key); it == local.end() || it->second != value) differing.emplace(key, value);
      }
      if (!differing.empty()) (void)Config::update_options(differing);
      co_return std::move(*options);
    }
  }
  co_return Config::get_options();
}

asio::awaitable<wyq_common::Result<void>> set_options_async(std::map<std::string, std::string> options) {
  if (auto conn = co_await connect(kRequestMs, "")) {
    Data msg2 = Data{Data::Options{options}};
    if (auto sent = co_await conn->send(msg2); !sent) co_return sent;
    (void)co_await conn->next_timeout(kChangeMs);
  }
  co_return Config::update_options(options);
}

asio::awaitable<bool> set_options_on_server_async(std::map<std::string, std::string> changes) {
  auto conn = co_await connect(kRequestMs, "");
  if (!conn) co_return false;
  // These keys only (empty removes one): the server's whole map, read first and
  // sent back, would undo what it stored in between.
  Data change = Data{Data::Options{std::move(changes)}};
  if (!co_await conn->send(change)) co_return false;
  auto reply = co_await conn->next_timeout(kChangeMs);
  co_return reply.has_value() && reply->has_value();
}

bool set_options_on_server(std::map<std::string, std::string> changes) {
  return run_blocking(set_options_on_server_async(std::move(changes)));
}

asio::awaitable<wyq_common::Result<void>> send_config(Connection& conn, std::string_view key, std::string value) {
  Data msg3 = Data{Data::Config{std::tuple{std::string(key), std::optional(std::move(value))}}};
  co_return co_await conn.send(msg3);
}

asio::awaitable<wyq_common::Result<std::optional<std::string>>> get_config_async(std::string key, uint64_t ms) {
  auto conn = co_await connect(ms, "");
  if (!conn) co_return std::unexpected(conn.error());
  Data msg4 = Data{Data::Config{std::tuple{key, std::nullopt}}};
  if (auto sent = co_await conn->send(msg4); !sent) {
    co_return std::unexpected(sent.error());
  }
  auto reply = co_await conn->next_timeout(ms);
  if (!reply) co_return std::unexpected(reply.error());
  if (!*reply) co_return std::nullopt;
  if (auto* c = std::get_if<Data::Config>(&(*reply)->value); c && std::get<0>(c->value) == key) {
    co_return std::move(std::get<1>(c->value));
  }
  co_return std::nullopt;
}

asio::awaitable<wyq_common::Result<void>> set_config_async(std::string key, std::string value) {
  auto conn = co_await connect(kRequestMs, "");
  if (!conn) co_return std::unexpected(conn.error());
  co_return co_await send_config(*conn, key, std::move(value));
}

asio::awaitable<wyq_common::Result<bool>> sync_permanent_password_storage_from_daemon(std::string password) {
  auto conn = co_await connect(kRequestMs, "");
  if (!conn) co_return std::unexpected(conn.error());
  if (auto sent = co_await send_config(*conn, "permanent-password", std::move(password)); !sent) {
    co_return std::unexpected(sent.error());
  }
  auto reply = co_await conn->next_timeout(kChangeMs);
  if (!reply) co_return std::unexpected(reply.error());
  if (!*reply) co_return false;
  auto* c = std::get_if<Data::Config>(&(*reply)->value);
  if (!c || std::get<0>(c->value) != "permanent-password" || !std::get<1>(c->value) || !is_yes(*std::get<1>(c->value))) {
    co_return false;
  }
  auto storage = co_await get_config_async("permanent-password-storage-and-salt", kRequestMs);
  wyq_common::Result<void> stored;
  if (!storage) {
    stored = std::unexpected(storage.error());
  } else if (*storage) {
    stored = store_storage_and_salt(**storage);
  }
  if (!stored) WLOG_WARN("Failed to sync permanent password storage from daemon: {}", stored.error().message);
  co_return true;
}

asio::awaitable<std::pair<std::optional<wyq_common::config::Socks5Server>, std::string>> get_socks_ws_async() {
  if (auto conn = co_await connect(kRequestMs, "")) {
    Data msg5 = Data{Data::SocksWs{}};
    if (co_await conn->send(msg5)) {
      auto reply = co_await conn->next_timeout(kRequestMs);
      if (reply && *reply) {
        if (auto* s = std::get_if<Data::SocksWs>(&(*reply)->value); s && s->value) {
          auto [socks, ws] = std::move(*s->value);
          Config::set_socks(socks);
          (void)Config::set_option("allow-websocket", ws);
          co_return std::pair{std::move(socks), std::move(ws)};
        }
      }
    }
  }
  co_return std::pair{Config::get_socks(), Config::get_option("allow-websocket")};
}

asio::awaitable<wyq_common::Result<void>> test_rendezvous_server_async() {
  auto conn = co_await connect(kRequestMs, "");
  if (!conn) co_return std::unexpected(conn.error());
  Data msg6 = Data{Data::TestRendezvousServer{}};
  co_return co_await conn->send(msg6);
}

asio::awaitable<wyq_common::Result<void>> notify_deployed_async() {
  auto conn = co_await connect(kRequestMs, "");
  if (!conn) co_return std::unexpected(conn.error());
  Data msg7 = Data{Data::Deployed{}};
  co_return co_await conn->send(msg7);
}

asio::awaitable<wyq_common::Result<uint64_t>> get_terminal_session_count_async() {
  std::vector<uint32_t> candidates;
  const uid_t euid = ::geteuid();
  if (euid != 0) {
    candidates.push_back(euid);
  } else {
    if (auto active = ipc_auth::active_user_uid(); active && *active != 0) candidates.push_back(*active);
    candidates.push_back(0);
  }
  wyq_common::Error last("No --server process found for user main IPC");
  for (uint32_t uid : candidates) {
    const std::string path = socket_dir(uid, "") + "/ipc";
    auto conn = co_await connect_path(kRequestMs, path, uid);
    if (!conn) {
      last = wyq_common::Error(conn.error().message == wyq_common::kDeadlineElapsed
                                   ? fmt::format("Timeout connecting to terminal ipc at {}: deadline has elapsed", path)
                                   : fmt::format("Failed to connect to terminal ipc at {}: {}", path, conn.error().message));
      continue;
    }
    Data msg8 = Data{Data::TerminalSessionCount{0}};
    if (auto sent = co_await conn->send(msg8); !sent) {
      last = wyq_common::Error(fmt::format("Failed to request terminal session count via ipc at {}: {}", path, sent.error().message));
      continue;
    }
    auto reply = co_await conn->next_timeout(kRequestMs);
    if (!reply) {
      last = wyq_common::Error(fmt::format("Failed to read terminal session count via ipc at {}: {}", path, reply.error().message));
    } else if (!*reply) {
      last = wyq_common::Error(fmt::format("Invalid response when requesting terminal session count via ipc at {}", path));
    } else if (auto* n = std::get_if<Data::TerminalSessionCount>(&(*reply)->value)) {
      co_return n->value;
    } else {
      last = wyq_common::Error(fmt::format("Unexpected response when requesting terminal session count via ipc at {}: Some(Discriminant({}))",
                                           path, (*reply)->value.index()));
    }
  }
  co_return std::unexpected(last);
}

bool is_no_server(const wyq_common::Error& error) {
  return error.message == "No such file or directory" || error.message == "Connection refused";
}

wyq_common::Result<void> set_config_or_local(std::string_view key, std::string value) {
  auto r = set_config(key, value);
  if (r || !is_no_server(r.error())) return r;
  if (key == "id") {
    Config::set_id(std::move(value));
    return {};
  }
  return r;
}

wyq_common::Result<bool> set_permanent_password_or_local(std::string_view password) {
  auto r = sync_permanent_password_storage_from_daemon_blocking(password);
  if (r || !is_no_server(r.error())) return r;
  return Config::set_permanent_password(password);
}

std::map<std::string, std::string> get_options() { return run_blocking(get_options_async()); }

wyq_common::Result<void> set_options(std::map<std::string, std::string> options) {
  return run_blocking(set_options_async(std::move(options)));
}

wyq_common::Result<std::optional<std::string>> get_config(std::string_view key) {
  return run_blocking(get_config_async(std::string(key), kRequestMs));
}

wyq_common::Result<void> set_config(std::string_view key, std::string value) {
  return run_blocking(set_config_async(std::string(key), std::move(value)));
}

wyq_common::Result<bool> sync_permanent_password_storage_from_daemon_blocking(std::string_view password) {
  return run_blocking(sync_permanent_password_storage_from_daemon(std::string(password)));
}

void test_rendezvous_server(std::function<void()> local_test) {
  if (run_blocking(test_rendezvous_server_async())) return;
  if (local_test) platform::spawn_detached_thread(std::move(local_test));
}

wyq_common::Result<void> notify_deployed() { return run_blocking(notify_deployed_async()); }

}  // namespace ipc
