#include "ui_interface/identity.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "common/rendezvous/rendezvous_recv.h"
#include "common/rendezvous/secure_tcp.h"
#include "ipc/client.h"
#include "platform/machine_id.h"
#include "rendezvous.wyq.h"
#include "text/strings.h"
#include "wyq_common/base64.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/socket_client/socket_client.h"
#include "wyq_common/socket_helpers.h"
#include "wyq_common/timeout.h"

namespace ui_interface {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::ui_interface";

constexpr std::string_view kInvalidFormat = "Invalid format";
constexpr std::string_view kUnknownError = "Unknown error";
constexpr std::string_view kNoServer = "Failed to connect to rendezvous server";

using wyq_common::config::Config;
using Result = rendezvous::RegisterPkResponse_Result;

std::string answer_text(Result result) {
  switch (result) {
    case Result::OK:
      return {};
    case Result::ID_EXISTS:
      return "Not available";
    case Result::TOO_FREQUENT:
      return "Too frequent";
    case Result::INVALID_ID_FORMAT:
      return std::string(kInvalidFormat);
    case Result::NOT_SUPPORT:
      return "server_not_support";
    case Result::SERVER_ERROR:
      return "Server error";
    default:
      return std::string(kUnknownError);
  }
}

void log_invalid_id(std::string_view id) {
  WLOG_DEBUG("debugging invalid id: \"{}\", len: {}, base64: \"{}\"", id, id.size(), wyq_common::base64_encode(id));
  std::string_view stripped = id;
  while (stripped.starts_with("\xEF\xBB\xBF")) stripped.remove_prefix(3);
  WLOG_DEBUG("bom: {}", wyq_common::is_valid_custom_id(stripped));
}

// The servers to ask: the session server's list, else this process's own. Blank
// pieces are no servers.
asio::awaitable<std::vector<std::string>> rendezvous_servers() {
  std::vector<std::string> listed;
  auto answer = co_await ipc::get_config_async("rendezvous_servers", ipc::kRequestMs);
  if (answer && *answer) {
    std::string_view rest = **answer;
    for (;;) {
      const size_t comma = rest.find(',');
      listed.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else {
    listed = Config::get_rendezvous_servers();
  }
  std::vector<std::string> servers;
  for (const auto& s : listed) {
    if (auto trimmed = text::trim(s); !trimmed.empty()) servers.emplace_back(trimmed);
  }
  co_return servers;
}

// The server's verdict on the change: empty for yes, else the text to show.
asio::awaitable<std::string> ask_server(const std::string& host, const std::string& old_id, const std::string& new_id,
                                        const std::vector<uint8_t>& uuid, uint64_t timeout_ms) {
  auto connected = co_await wyq_common::socket_client::connect_tcp_any(host, timeout_ms);
  if (!connected) {
    WLOG_WARN("Failed to connect to rendezvous server {}: {}", host, connected.error().message);
    co_return std::string(kNoServer);
  }
  wyq_common::Stream stream = std::move(*connected);
  // As the registration does: with a server key the identity change travels only
  // over the secured connection.
  const std::string key = co_await common::get_rendezvous_key(true);
  if (Config::get_option("allow-websocket") != "Y" && !key.empty()) {
    auto secured = co_await common::secure_tcp_key_exchange(stream, key, false, timeout_ms);
    if (!secured || !*secured) {
      WLOG_WARN("Failed to secure the connection to rendezvous server {}: {}", host,
                secured ? std::string("no key exchange offered") : secured.error().message);
      co_return std::string(kNoServer);
    }
  }
  rendezvous::RendezvousMessage msg;
  auto& pk = msg.mut_register_pk();
  pk.id = new_id;
  pk.old_id = old_id;
  pk.uuid = base::wire::Bytes(std::span<const uint8_t>(uuid));
  pk.no_register_device = false;
  if (auto sent = co_await wyq_common::timeout(timeout_ms, stream.send(msg)); !sent) {
    WLOG_WARN("Failed to send the identity change to {}: {}", host, sent.error().message);
    co_return std::string(kUnknownError);
  }
  auto answer = co_await common::recv_rendezvous_message_timeout(stream, timeout_ms);
  if (!answer || !answer->has_register_pk_response()) co_return std::string(kUnknownError);
  co_return answer_text(answer->register_pk_response().result);
}

}  // namespace

std::string get_id() {
  // What this process held before it asked: the server's answer replaces only that,
  // never an ID that another process (the server itself) stored meanwhile.
  const std::string held = Config::get().id;
  auto answer = ipc::get_config("id");
  if (!answer || !*answer || (*answer)->empty()) return Config::get_id();
  std::string id = std::move(**answer);
  if (auto salt = ipc::get_config("salt"); salt && *salt) Config::set_salt(std::move(**salt));
  if (held == id) return id;
  (void)Config::update([&](Config& c) { return wyq_common::config::replace_id(c, held, id); });
  return id;
}

bool is_permanent_password_set() {
  auto answer = ipc::get_config("permanent-password-set");
  if (!answer) {
    WLOG_WARN("Failed to query permanent password state from daemon");
    return false;
  }
  return *answer && text::trim(**answer) == "Y";
}

bool set_permanent_password(std::string_view password) {
  if (wyq_common::config::is_disable_change_permanent_password()) return false;
  auto r = ipc::sync_permanent_password_storage_from_daemon_blocking(password);
  if (!r) {
    WLOG_WARN("Failed to set permanent password via IPC: {}", r.error().message);
    return false;
  }
  return *r;
}

asio::awaitable<void> register_id_with_server(std::string server, std::string old_id, std::string new_id,
                                              std::vector<uint8_t> uuid, std::shared_ptr<ErrorSlot> slot,
                                              uint64_t timeout_ms) {
  const std::string host = common::with_default_port(server, wyq_common::config::RENDEZVOUS_PORT);
  std::string result = co_await ask_server(host, old_id, new_id, uuid, timeout_ms);
  if (result.empty()) co_return;
  slot->set(std::move(result));
}

asio::awaitable<std::string> change_id_async(std::string new_id, std::string old_id) {
  if (!wyq_common::is_valid_custom_id(new_id)) {
    log_invalid_id(new_id);
    co_return std::string(kInvalidFormat);
  }
  auto machine_id = platform::read_machine_id();
  if (!machine_id || machine_id->empty()) {
    WLOG_ERROR("Failed to change id, uuid is_empty");
    co_return std::string(kUnknownError);
  }
  const std::vector<uint8_t> uuid(machine_id->begin(), machine_id->end());

  const auto servers = co_await rendezvous_servers();
  // No server at all could confirm the identity: that is no success.
  if (servers.empty()) co_return std::string(kNoServer);

  auto slot = std::make_shared<ErrorSlot>();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
  auto remaining = std::make_shared<size_t>(servers.size());
  for (const auto& server : servers) {
    asio::co_spawn(ex, register_id_with_server(server, old_id, new_id, uuid, slot),
                   [&all_done, remaining, slot](std::exception_ptr e) {
                     if (e) slot->set(std::string(kUnknownError));
                     if (--*remaining == 0) all_done.cancel();
                   });
  }
  std::error_code ec;
  co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));

  const std::string failure = slot->get();
  if (!failure.empty()) co_return failure;
  if (auto adopted = co_await ipc::set_config_async("id", new_id); !adopted) {
    co_return fmt::format("Failed to persist id: {}", adopted.error().message);
  }
  co_return std::string();
}

std::string change_id(std::string_view new_id, std::string_view old_id) {
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception&) {
    return "Failed building the Runtime";
  }
  std::string result;
  asio::co_spawn(*io, change_id_async(std::string(new_id), std::string(old_id)),
                 [&result](std::exception_ptr e, std::string r) { result = e ? std::string(kUnknownError) : std::move(r); });
  io->run();
  return result;
}

}  // namespace ui_interface
