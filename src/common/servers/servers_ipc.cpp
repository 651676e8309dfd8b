#include <utility>

#include "common/servers/servers.h"
#include "ipc/client.h"
#include "ipc/connection.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/socket_helpers.h"

namespace common {

using wyq_common::config::Config;

RendezvousServerChoice choose_rendezvous_server(std::string server, std::vector<std::string> servers) {
  RendezvousServerChoice c;
  c.server = std::move(server);
  for (auto& s : servers) s = with_default_port(s, wyq_common::config::RENDEZVOUS_PORT);
  for (auto& s : servers) {
    if (s == c.server) {
      c.contained = true;
    } else {
      c.servers.push_back(std::move(s));
    }
  }
  if (!c.contained && !c.servers.empty()) {
    c.server = std::move(c.servers.back());
    c.servers.pop_back();
  }
  return c;
}

asio::awaitable<RendezvousServerChoice> get_rendezvous_server_async(uint64_t ms) {
  // Named, not a temporary of the awaited call: g++ 12 mishandles those.
  std::string key = "rendezvous_server";
  auto reply = co_await ipc::get_config_async(std::move(key), ms);
  if (reply && *reply) {
    std::vector<std::string> pieces;
    std::string_view rest = **reply;
    while (true) {
      const size_t comma = rest.find(',');
      pieces.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    std::string server = std::move(pieces.front());
    pieces.erase(pieces.begin());
    co_return choose_rendezvous_server(std::move(server), std::move(pieces));
  }
  co_return choose_rendezvous_server(Config::get_rendezvous_server(), Config::get_rendezvous_servers());
}

asio::awaitable<int32_t> get_nat_type_async(uint64_t ms) {
  if (auto conn = co_await ipc::connect(ms, "")) {
    ipc::Data ask{ipc::Data::NatType{std::nullopt}};
    if (auto sent = co_await conn->send(ask); sent) {
      auto reply = co_await conn->next_timeout(ms);
      if (reply && *reply) {
        if (auto* n = std::get_if<ipc::Data::NatType>(&(*reply)->value); n && n->value) {
          Config::set_nat_type(*n->value);
          co_return *n->value;
        }
      }
    }
  }
  co_return Config::get_nat_type();
}

}  // namespace common
