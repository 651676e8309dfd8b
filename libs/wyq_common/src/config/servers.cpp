// The rendezvous server choice: forced server, custom server, stored choice,
// configured list and built-in list, and the latency table that moves the stored
// choice to the fastest server.

#include "wyq_common/config/servers.h"

#include <limits>

#include <fmt/ranges.h>

#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

#ifndef PT_BUILTIN_RENDEZVOUS_SERVER
#define PT_BUILTIN_RENDEZVOUS_SERVER "rs.pellamtarnovel.net"
#endif

namespace wyq_common::config {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::config";

// The stored server list counts only from this serial on.
constexpr int32_t kMinListSerial = 4;

}  // namespace

const std::vector<std::string>& BUILTIN_RENDEZVOUS_SERVERS() {
  static const std::vector<std::string> servers{PT_BUILTIN_RENDEZVOUS_SERVER};
  return servers;
}

ServerText& FORCED_RENDEZVOUS_SERVER() {
  static auto* forced = new ServerText();
  return *forced;
}

ServerText& FALLBACK_RENDEZVOUS_SERVER() {
  static auto* fallback = new ServerText();
  return *fallback;
}

ServerLatencies& SERVER_LATENCIES() {
  static auto* latencies = new ServerLatencies();
  return *latencies;
}

std::vector<std::string> filter_dotted_servers(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view piece = list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    if (piece.find('.') != std::string_view::npos) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<std::string> fastest_server(const std::map<std::string, int64_t>& latencies) {
  int64_t best = std::numeric_limits<int64_t>::max();
  const std::string* chosen = nullptr;
  for (const auto& [server, latency] : latencies) {
    if (latency > 0 && latency < best) {
      best = latency;
      chosen = &server;
    }
  }
  if (!chosen) return std::nullopt;
  return *chosen;
}

std::string Config::get_rendezvous_server() {
  // Each source is read under its own lock, never two at once.
  std::string server = FORCED_RENDEZVOUS_SERVER().get();
  if (server.empty()) server = get_option("custom-rendezvous-server");
  if (server.empty()) {
    auto& g = detail::CONFIG2();
    std::shared_lock lock(g.mu);
    server = g.value.rendezvous_server;
  }
  if (server.empty()) server = get_rendezvous_servers().front();
  if (server.find(':') == std::string::npos) return fmt::format("{}:{}", server, RENDEZVOUS_PORT);
  return server;
}

std::vector<std::string> Config::get_rendezvous_servers() {
  if (std::string forced = FORCED_RENDEZVOUS_SERVER().get(); !forced.empty()) return {std::move(forced)};
  if (std::string custom = get_option("custom-rendezvous-server"); !custom.empty()) return {std::move(custom)};
  int32_t serial = 0;
  {
    auto& g = detail::CONFIG2();
    std::shared_lock lock(g.mu);
    serial = g.value.serial;
  }
  if (serial >= kMinListSerial) {
    auto servers = filter_dotted_servers(get_option("rendezvous-servers"));
    if (!servers.empty()) return servers;
  }
  return BUILTIN_RENDEZVOUS_SERVERS();
}

void Config::update_latency(const std::string& server, int64_t latency) {
  auto& table = SERVER_LATENCIES();
  table.with([&](auto& map) { map.insert_or_assign(server, latency); });
  const std::optional<std::string> chosen = table.with([](const auto& map) { return fastest_server(map); });
  if (!chosen) return;
  // Lock order: Config2 before SERVER_LATENCIES (THREADS.md §4).
  // A failed store is logged there; the choice stays in memory.
  (void)Config2::update([&](Config2& c) {
    if (c.rendezvous_server == *chosen) return false;
    WLOG_DEBUG("Update rendezvous_server in config to {}", *chosen);
    if (log::enabled(log::Level::Debug, kLogTarget)) {
      WLOG_DEBUG("{}", table.get());
    }
    c.rendezvous_server = *chosen;
    return true;
  });
}

void Config::reset_server_latencies() { SERVER_LATENCIES().set({}); }

}  // namespace wyq_common::config
