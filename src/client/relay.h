#pragma once

// The relay: asking the rendezvous server to announce a relayed session to the
// peer, and joining the relay server under the session's identifier.

#include <string>

#include <asio/awaitable.hpp>

#include "client/session_config.h"
#include "wyq_common/error.h"
#include "wyq_common/stream.h"

namespace client {

asio::awaitable<Result<wyq_common::Stream>> request_relay_via_rendezvous(std::string relay_server, std::string peer_id,
                                                                         std::string rendezvous_server,
                                                                         std::string key, std::string token,
                                                                         bool secure, ConnType conn_type);

asio::awaitable<Result<wyq_common::Stream>> connect_relay(std::string uuid, std::string relay_server,
                                                          std::string peer_id, std::string licence_key, bool ipv4,
                                                          ConnType conn_type);

}  // namespace client
