#include "ui_interface/status.h"

#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "channel/paced_interval.h"
#include "channel/run_to_completion.h"
#include "common/identity/app.h"
#include "common/identity/processes.h"
#include "ipc/client.h"
#include "ipc/connection.h"
#include "ipc/data.h"
#include "platform/install_service.h"
#include "platform/thread.h"
#include "ui_cm_interface/quit.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/timeout.h"

namespace ui_interface {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::ui_interface";

using ipc::Data;
using wyq_common::config::Config;

// The five questions of every tick, in the order they are sent.
std::vector<Data> tick_requests() {
  return {Data{Data::OnlineStatus{}}, Data{Data::Options{}},
          Data{Data::Config{std::tuple{std::string("id"), std::nullopt}}},
          Data{Data::Config{std::tuple{std::string("temporary-password"), std::nullopt}}},
          Data{Data::ControlPermissionsRemoteModify{}}};
}

}  // namespace

namespace {

// The server does not answer: nothing it said may be shown as still true.
void note_not_answering(ServiceState state, int32_t status) {
  if (service_state().get() != state) WLOG_INFO("The session server does not answer ({})", service_state_name(state));
  service_state().set(state);
  service_status().set(status);
  cached_temporary_password().set("");
}

}  // namespace

void take_server_answer(Data& answer) {
  if (auto* s = std::get_if<Data::OnlineStatus>(&answer.value)) {
    if (!s->value) return;
    const int64_t n = std::get<0>(*s->value);
    service_status().set(n > 0 ? 1 : static_cast<int32_t>(n));
  } else if (auto* c = std::get_if<Data::Config>(&answer.value)) {
    auto& [name, value] = c->value;
    if (name == "temporary-password" && value) cached_temporary_password().set(std::move(*value));
  } else if (auto* o = std::get_if<Data::Options>(&answer.value)) {
    if (o->value) option_cache().set(std::move(*o->value));
  }
}

namespace {

// When the server of the current channel last answered; its connection counts as one.
struct LastAnswer {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

// Until the stream ends: the reason it ended.
asio::awaitable<std::string> read_answers(ipc::Connection& conn, LastAnswer& last) {
  for (;;) {
    auto got = co_await conn.next();
    if (!got) co_return got.error().message;
    last.at = std::chrono::steady_clock::now();
    if (service_state().get() != ServiceState::Answering) service_state().set(ServiceState::Answering);
    if (*got) take_server_answer(**got);
  }
}

asio::awaitable<void> ask_every_tick(ipc::Connection& conn, const SyncSettings& settings, const LastAnswer& last) {
  const auto requests = tick_requests();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Ticks missed while the loop was busy are skipped, not sent in a burst.
  auto ticker = channel::PacedInterval<std::chrono::steady_clock>::starting_now(settings.period);
  for (;;) {
    timer.expires_at(ticker.next_due());
    co_await timer.async_wait(asio::use_awaitable);
    if (!ticker.poll()) continue;
    // A hung server keeps its socket open: only its silence tells.
    if (std::chrono::steady_clock::now() - last.at >= settings.silence) note_not_answering(ServiceState::Silent, 0);
    // A request that cannot be sent is asked again at the next tick.
    for (const auto& request : requests) (void)co_await conn.send(request);
  }
}

bool read_cm_flag() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t end_of_program = all.find('\0');
  if (end_of_program == std::string::npos) return false;
  const size_t start = end_of_program + 1;
  const size_t end = all.find('\0', start);
  if (end == std::string::npos) return false;
  return std::string_view(all).substr(start, end - start) == "--cm";
}

struct Worker {
  std::mutex mu;
  Worker() { platform::spawn_detached_thread(start_service_state_sync); }
};

}  // namespace

Cached<OptionMap>& option_cache() {
  static auto* cache = [] {
    auto* c = new Cached<OptionMap>;
    c->value = Config::get_options();
    return c;
  }();
  return *cache;
}

Cached<int32_t>& service_status() {
  static auto* status = new Cached<int32_t>;
  return *status;
}

Cached<std::string>& cached_temporary_password() {
  static auto* password = new Cached<std::string>;
  return *password;
}

Cached<ServiceState>& service_state() {
  static auto* state = new Cached<ServiceState>;
  return *state;
}

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::Silent: return "silent";
    case ServiceState::Stopped: return "stopped";
    case ServiceState::Unknown:
    case ServiceState::Answering: break;
  }
  return "running";
}

wyq_common::Result<void> renew_temporary_password() {
  if (service_state().get() != ServiceState::Answering)
    return wyq_common::make_error(std::string(kServiceNotAnswering));
  const std::string before = temporary_password();
  if (auto set = ipc::set_config("temporary-password", ""); !set) {
    WLOG_WARN("A new temporary password was not asked for: {}", set.error().message);
    return wyq_common::make_error(std::string(kServiceNotAnswering));
  }
  // The worker reads the password at every tick: the new one is there within two.
  constexpr std::chrono::milliseconds kRenewWait{3000};
  const bool renewed =
      cached_temporary_password().wait_for(kRenewWait, [&](const std::string& p) { return p != before; });
  // A server that keeps no temporary password has none to change.
  if (renewed || (before.empty() && service_state().get() == ServiceState::Answering)) return {};
  return wyq_common::make_error(std::string(kServiceNotAnswering));
}

bool is_cm_args(int argc, const char* const* argv_after_program) {
  return argc >= 1 && std::string_view(argv_after_program[0]) == "--cm";
}

bool is_cm_process() {
  static const bool cm = read_cm_flag();
  return cm;
}

std::string get_option(std::string_view key) {
  auto& cache = option_cache();
  std::lock_guard lock(cache.mu);
  auto it = cache.value.find(std::string(key));
  return it == cache.value.end() ? std::string() : it->second;
}

void set_option(std::string key, std::string value, const std::function<void()>& restart_audio_input) {
  if (key == "audio-input" && restart_audio_input) restart_audio_input();
  if (key == "stop-service" && common::is_installed()) {
    if (value == "Y") {
      (void)platform::linux::uninstall_service(common::service_install_hooks(), false);
    } else {
      platform::linux::install_service(common::service_install_hooks());
    }
    return;
  }
  {
    auto& cache = option_cache();
    std::lock_guard lock(cache.mu);
    if (value.empty()) {
      cache.value.erase(key);
    } else {
      cache.value[key] = value;
    }
  }
  // The server stores this key alone (the cache may be older than its map); when
  // it is not running, this process stores it.
  (void)ipc::set_options({{std::move(key), std::move(value)}});
}

std::string temporary_password() { return cached_temporary_password().get(); }

int32_t get_connect_status() { return service_status().get(); }

void init_global_worker() {
  static Worker worker;
  std::lock_guard lock(worker.mu);
}

void start_service_state_sync() {
  try {
    SyncSettings settings;
    settings.cm_process = is_cm_process();
    if (auto ended = channel::run_to_completion(sync_service_state(settings)); !ended) {
      std::rethrow_exception(ended.error());
    }
  } catch (const std::exception& e) {
    WLOG_ERROR("Failed building the Runtime: {}", e.what());
  }
}

asio::awaitable<void> sync_service_state(SyncSettings settings) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (auto conn = co_await ipc::connect(settings.connect_timeout_ms, "")) {
      LastAnswer last;
      auto ended = co_await (read_answers(*conn, last) || ask_every_tick(*conn, settings, last));
      const std::string reason = ended.index() == 0 ? std::get<0>(ended) : std::string();
      WLOG_ERROR("ipc connection closed: {}", reason);
      if (settings.cm_process) ui_cm_interface::quit_cm();
    }
    note_not_answering(ServiceState::Stopped, -1);
    co_await wyq_common::sleep(settings.retry_seconds);
  }
}

}  // namespace ui_interface
