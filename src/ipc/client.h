#pragma once

// Requests to the session server over the main channel. Each opens its own
// connection, sends one value, reads at most one reply and closes; those with a
// local fall-back answer from this process's configuration when no server answers.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ipc/connection.h"
#include "wyq_common/config/config.h"
#include "wyq_common/error.h"

namespace ipc {

inline constexpr uint64_t kRequestMs = 1000;
// A change is answered once the server has stored it; the store waits its turn on
// the file's lock and on the disk, which can take seconds on a busy machine.
inline constexpr uint64_t kChangeMs = 10000;

asio::awaitable<std::map<std::string, std::string>> get_options_async();
asio::awaitable<wyq_common::Result<void>> set_options_async(std::map<std::string, std::string> options);
asio::awaitable<wyq_common::Result<std::optional<std::string>>> get_config_async(std::string key, uint64_t ms);
asio::awaitable<wyq_common::Result<void>> set_config_async(std::string key, std::string value);
asio::awaitable<wyq_common::Result<void>> send_config(Connection& conn, std::string_view key, std::string value);
// True when the server took the new permanent password.
asio::awaitable<wyq_common::Result<bool>> sync_permanent_password_storage_from_daemon(std::string password);
asio::awaitable<std::pair<std::optional<wyq_common::config::Socks5Server>, std::string>> get_socks_ws_async();
asio::awaitable<wyq_common::Result<void>> test_rendezvous_server_async();
asio::awaitable<wyq_common::Result<void>> notify_deployed_async();
asio::awaitable<wyq_common::Result<uint64_t>> get_terminal_session_count_async();

std::map<std::string, std::string> get_options();
// Options changed in the running session server's map, in one store (an empty
// value removes one); false when no server took the change. Nothing is written here.
asio::awaitable<bool> set_options_on_server_async(std::map<std::string, std::string> changes);
bool set_options_on_server(std::map<std::string, std::string> changes);
// The keys given change, at the server and here (an empty value removes one);
// the others stay as each holds them.
wyq_common::Result<void> set_options(std::map<std::string, std::string> options);
wyq_common::Result<std::optional<std::string>> get_config(std::string_view key);
wyq_common::Result<void> set_config(std::string_view key, std::string value);
wyq_common::Result<bool> sync_permanent_password_storage_from_daemon_blocking(std::string_view password);
// Falls back to `local_test` on a thread of its own when no server takes the request.
void test_rendezvous_server(std::function<void()> local_test = {});
wyq_common::Result<void> notify_deployed();

// The request failed because no session server listens on the main channel.
bool is_no_server(const wyq_common::Error& error);
// set_config, or this process's own configuration when no session server runs
// (one-shot commands and the desktop process before its server starts).
wyq_common::Result<void> set_config_or_local(std::string_view key, std::string value);
wyq_common::Result<bool> set_permanent_password_or_local(std::string_view password);

// "Y" with blanks around it; anything else is no.
bool is_yes(std::string_view answer);
// Stores "storage\nsalt" as the local permanent-password storage.
wyq_common::Result<void> store_storage_and_salt(std::string_view payload);

}  // namespace ipc
