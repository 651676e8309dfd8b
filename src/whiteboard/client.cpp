// The table of peers whose cursor the whiteboard overlay draws.

#include "whiteboard/client.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "platform/thread.h"

namespace whiteboard::client {

namespace {

// One registered peer's cursor; the drawing fields come with the overlay.
struct PeerCursor {
  std::chrono::steady_clock::time_point updated_at = std::chrono::steady_clock::now();
  uint64_t event_count = 0;
};

struct Table {
  std::mutex mu;
  std::map<std::string, PeerCursor> clients;
};

Table& table() {
  static auto* t = new Table;
  return *t;
}

std::atomic<size_t>& starts() {
  static std::atomic<size_t> n{0};
  return n;
}

}  // namespace

void start_client_thread() {
  starts().fetch_add(1);
  // The overlay process and its connection come with the whiteboard; until then
  // the client has nothing to carry and ends at once.
  platform::spawn_detached_thread([] {});
}

void register_client(const std::string& name) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.clients.try_emplace(name);
}

void unregister_client(const std::string& name) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.clients.erase(name);
}

bool is_registered(const std::string& name) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  return t.clients.contains(name);
}

size_t client_thread_starts() { return starts().load(); }

std::vector<std::string> registered_names() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  std::vector<std::string> names;
  names.reserve(t.clients.size());
  for (const auto& [name, cursor] : t.clients) names.push_back(name);
  return names;
}

}  // namespace whiteboard::client
