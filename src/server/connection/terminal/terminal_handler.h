#pragma once

// The terminal family of a connection: the OS user check of a terminal login,
// the terminal service the session attaches to, and the peer's terminal actions.
// Runs on the connection's task; the connection holds it and outlives it.

#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "server/connection/port.h"
#include "server/connection/terminal/terminal_state.h"
#include "server/login/terminal_user.h"
#include "server/terminal/terminal_service.h"

namespace server {

class TerminalHandler {
 public:
  explicit TerminalHandler(ConnectionPort& port) : port_(port) {}

  // The runner of the peer's terminal actions, from the connection's hooks.
  void use_runner(TerminalActionRunner run) { run_ = std::move(run); }

  TerminalState& state() { return state_; }
  const TerminalState& state() const { return state_; }

  asio::awaitable<bool> on_terminal_action(message::TerminalAction action);
  // The OS user check of a terminal login, done once; the refusal for the peer, or
  // nothing when the login may go on.
  asio::awaitable<std::optional<std::string>> check_login();
  // Attaches the session to its terminal service, made when none runs yet.
  asio::awaitable<void> start(const ConnSubscriber& subscriber);
  // Leaves the terminal service, if the session joined one.
  void leave();

 private:
  asio::awaitable<TerminalUserChoice> choose_os_user(const message::OSLogin& os_login);

  ConnectionPort& port_;
  TerminalState state_;
  TerminalActionRunner run_;
};

}  // namespace server
