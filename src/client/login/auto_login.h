#pragma once

// Logging in to the peer's operating system at the start of a session, for a peer
// that locks its screen after every session.

#include <chrono>
#include <functional>
#include <string>

#include "client/session/session.h"
#include "client/session/session_config.h"

namespace client {

// Mouse masks of the wake-up sequence: kind in the low three bits, buttons above.
inline constexpr int32_t kMouseMove = 0;
inline constexpr int32_t kMouseLeftDown = 9;
inline constexpr int32_t kMouseLeftUp = 10;

// The saved OS password leaves this computer only over this round's sealed stream
// to a peer whose key was vouched for. Read lock held by the caller.
bool auto_login_allowed(const SessionConfig& cfg);

// The pauses of the auto-login thread; a test records them instead of sleeping.
// An empty function restores real sleeping.
using AutoLoginPause = std::function<void(std::chrono::milliseconds)>;
void set_auto_login_pause(AutoLoginPause pause);

// The default auto-login task: checks auto_login_allowed, then runs the chosen body.
void run_auto_login(client::session::Session session, client::session::AutoLoginKind kind,
                    std::string os_password);

}  // namespace client

namespace client::session {

// Thread bodies: wake the screen, pause, then hand over or type the password.
void auto_login_os_login_thread(Session session, std::string os_password);
void auto_login_typing_thread(Session session, std::string os_password);

}  // namespace client::session
