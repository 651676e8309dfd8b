#pragma once

// The signed key exchange that secures a TCP connection to a rendezvous server,
// and the lookup of the server key it checks signatures with.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "wyq_common/error.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/stream/stream.h"

namespace common {

inline constexpr uint64_t kKeyExchangeTimeoutMs = wyq_common::config::CONNECT_TIMEOUT_MS;

// The key of a build that names none (empty: no built-in key).
std::string_view builtin_rendezvous_key();

// The rendezvous server key text: the active federation server's, else the option
// "key", else the built-in key. Only the local configuration is read; asking the
// session server over IPC (read_locally = false) comes with the IPC options query.
asio::awaitable<std::string> get_rendezvous_key(bool read_locally);

// The exchange itself: true once the session key is installed; false when the
// server's first frame is no key-exchange offer (that frame is dropped).
// `timeout_ms` bounds the wait for the offer and the send of the answer.
asio::awaitable<wyq_common::Result<bool>> secure_tcp_key_exchange(wyq_common::Stream& stream,
                                                                  std::string_view key_text, bool log_on,
                                                                  uint64_t timeout_ms = kKeyExchangeTimeoutMs);

// The exchange with its log line, skipped when "allow-websocket" is "Y".
asio::awaitable<wyq_common::Result<void>> secure_tcp(wyq_common::Stream& stream, std::string_view key_text);

}  // namespace common
