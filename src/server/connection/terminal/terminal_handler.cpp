// A terminal session: who its shells run as, its service and the peer's actions.

#include "server/connection/terminal/terminal_handler.h"

#include <sodium.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/terminal/terminal.h"
#include "channel/run_blocking.h"
#include "incoming/incoming.h"
#include "ipc/server.h"
#include "platform/pam_login.h"
#include "platform/session.h"
#include "server/core/session_scope.h"
#include "server/login/login_failures.h"
#include "server/login/os_login_checks.h"
#include "server/terminal/terminal_service.h"
#include "wyq_common/log.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

// Wipes `password` once it is checked.
TerminalUserChoice terminal_user_of(const std::string& user, std::string& password) {
  auto out = choose_terminal_user(::geteuid(), user, password, platform::active_username(), platform::verify_os_login);
  sodium_memzero(password.data(), password.size());
  return out;
}

}  // namespace

asio::awaitable<bool> TerminalHandler::on_terminal_action(message::TerminalAction action) {
  if (!state_.terminal_user_checked) {
    WLOG_DEBUG("Terminal action failed: {}", "Terminal user token is not set.");
    co_return true;
  }
  auto ran = run_ ? run_(state_.terminal_service_id, state_.terminal_persistent, std::move(action))
                  : wyq_common::make_error("Terminal is not available");
  if (!ran) {
    WLOG_DEBUG("Terminal action failed: {}", ran.error().message);
    message::Message msg;
    msg.mut_terminal_response().mut_error() = base::terminal::action_failed(ran.error().message);
    co_await port_.send(msg);
    co_return true;
  }
  if (*ran) {
    message::Message msg;
    msg.mut_terminal_response() = std::move(**ran);
    co_await port_.send(msg);
  }
  co_return true;
}

asio::awaitable<std::optional<std::string>> TerminalHandler::check_login() {
  if (!state_.terminal || state_.terminal_user_checked) co_return std::nullopt;
  state_.terminal_user_checked = true;
  const auto& login = port_.login_request();
  const auto& os_login = login ? login->os_login.get() : message::OSLogin::default_instance();
  const std::string& ip = port_.peer_ip();
  // OS passwords count apart from the device password, whose success before this
  // point must not clear them: per address and per account named.
  const auto limits = check_os_login_failure(ip, os_login.username, current_login_failure_minute());
  if (!limits.allowed()) {
    WLOG_WARN("OS credential login blocked by failure policy: ip={} conn_id={} scope={}", ip, port_.id(), "terminal");
    co_return limits.refusal->text;
  }
  bool checked = false;
  const auto verdict = check_terminal_service_user(SessionKind::Terminal, checked, state_.terminal_service_id, ip,
                                                   port_.id(), [](std::string_view sid) -> std::optional<bool> {
                                                     auto service = terminal_service::get_service(sid);
                                                     if (!service) return std::nullopt;
                                                     std::lock_guard lock(service->mu);
                                                     return service->is_user;
                                                   });
  if (verdict == TerminalUserCheck::EndSession) co_return std::string(kTerminalUserMismatch);
  auto choice = co_await choose_os_user(os_login);
  if (choice.failed_credential) {
    record_os_login_failure(ip, os_login.username, limits, false);
  } else if (choice.refusal.empty() && !os_login.username.empty()) {
    record_os_login_failure(ip, os_login.username, limits, true);
  }
  if (!choice.refusal.empty()) co_return choice.refusal;
  if (choice.run_as) {
    WLOG_INFO("#{} Terminal shells run as {} (uid {})", port_.id(), choice.run_as->name, choice.run_as->uid);
  }
  state_.terminal_run_as = std::move(choice.run_as);
  co_return std::nullopt;
}

// Who the shells run as. PAM takes seconds, so it runs on the OS logins' own pool,
// never on the connection's loop, one check per address at a time.
asio::awaitable<TerminalUserChoice> TerminalHandler::choose_os_user(const message::OSLogin& os_login) {
  const bool named = !os_login.username.empty();
  const std::optional<OsLoginSlot> slot = named ? OsLoginSlot::take(port_.peer_address()) : std::nullopt;
  if (named && !slot) {
    TerminalUserChoice busy;
    busy.refusal = kOsLoginBusy;
    co_return busy;
  }
  const auto began = incoming::ConnClock::now();
  TerminalUserChoice choice;
  try {
    auto check = [user = os_login.username, password = os_login.password]() mutable {
      return terminal_user_of(user, password);
    };
    choice = co_await channel::run_blocking(os_login_pool(), std::move(check));
  } catch (const std::exception& e) {
    choice.refusal = kOsLoginFailed;
    WLOG_ERROR("Terminal OS login check failed: {}", e.what());
  }
  if (choice.failed_credential) {
    // However long the system took, and whether the account exists or not.
    incoming::ConnTimer floor(co_await asio::this_coro::executor);
    floor.expires_at(began + os_login_refusal_time());
    auto [ec] = co_await floor.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  co_return choice;
}

asio::awaitable<void> TerminalHandler::start(const ConnSubscriber& subscriber) {
  if (!state_.terminal_user_checked) {
    WLOG_ERROR("Terminal user token is not set.");
    co_return;
  }
  if (state_.terminal_service_id.empty())
    state_.terminal_service_id = fmt::format("ts_{}", ipc::format_uuid(ipc::new_uuid_v4()));
  const auto& login = port_.login_request();
  const std::string user = state_.terminal_run_as ? state_.terminal_run_as->name
                                                  : (login ? login->os_login->username : "");
  const std::string owner = login ? login->my_id + "\n" + user : std::string();
  // The address counts, not the id: the peer chooses its id at will.
  auto record = terminal_service::attach_service(state_.terminal_service_id, state_.terminal_persistent, owner,
                                                 state_.terminal_run_as,
                                                 incoming::limit_key(port_.peer_address()).to_string());
  if (!record) {
    // A full registry refuses the terminal instead of serving one it cannot keep.
    WLOG_ERROR("{}", record.error().message);
    message::Message refusal;
    refusal.mut_terminal_response().mut_error().message = record.error().message;
    co_await port_.send(refusal);
    co_return;
  }
  auto service = std::shared_ptr<Service>(terminal_service::new_terminal_service(state_.terminal_service_id));
  if (service) service->subscribe(subscriber);
  leave();
  state_.terminal_service = std::move(service);
}

void TerminalHandler::leave() {
  if (state_.terminal_service) state_.terminal_service->unsubscribe(port_.id());
}

}  // namespace server
