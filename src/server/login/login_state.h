#pragma once

// Where a connection's login stands: the request, the factors that passed and what
// is still awaited.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "incoming/conn_clock.h"
#include "message.wyq.h"
#include "server/core/registries.h"
#include "server/login/auth_2fa.h"

namespace server {

struct LoginState {
  bool authorized = false;
  uint8_t login_kind = kNoLoginKind;
  // Read by the manager's side through the registry, hence atomic.
  std::atomic<uint64_t> cm_authorized{0};
  std::optional<message::LoginRequest> login_request;
  bool tfa_requested = false;          // "2FA Required" was sent; an Auth2FA is awaited
  bool trusted_device_bypass = false;  // this request's device is trusted (reset by every request)
  bool awaiting_cm_approval = false;   // the manager was asked to let the peer in
  uint64_t primary_auth = 0;           // how the password step passed: 2 temporary, 3 permanent or preset, 4 switch
  uint64_t two_factor = 0;             // 1: a code, 2: a trusted device
  bool from_switch = false;
  std::optional<message::OptionMessage> pending_login_options;
  std::optional<auth_2fa::Totp> require_2fa;
  incoming::ConnClock::time_point login_deadline_base{};
};

}  // namespace server
