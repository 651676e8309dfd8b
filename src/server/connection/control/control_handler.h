#pragma once

// The session control family of a connection: the peer's options and what they
// change, the chat, privacy mode, the restart of this device, the switch of sides,
// and the audio formats, refreshes and cursor requests it hands on. Runs on the
// connection's task; the connection holds it, lends it the permissions the options
// change, its subscriber and the handlers the options reach, and outlives it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "server/connection/connection_hooks.h"
#include "server/connection/control/control_state.h"
#include "server/connection/port.h"

namespace server {

class DisplayHandler;
class FileHandler;
class ForwardHandler;
class InputHandler;
class TerminalHandler;
class VoiceHandler;

// This platform has no privacy-mode implementation: the answer's details.
extern const std::string_view kPrivacyNotSupported;

class ControlHandler {
 public:
  // The other families the options and control messages reach.
  struct Families {
    DisplayHandler& display;
    InputHandler& input;
    VoiceHandler& voice;
    TerminalHandler& terminal;
    FileHandler& files;
    ForwardHandler& forward;
  };

  ControlHandler(ConnectionPort& port, Permissions& permissions, const ConnSubscriber& subscriber, Families families)
      : port_(port), permissions_(permissions), subscriber_(subscriber), families_(families) {}

  // What these requests ask of the desktop, from the connection's hooks.
  struct Desktop {
    SwitchSidesStarter start_switch_sides;  // empty: the request is only logged
    CursorLookup cursor;                    // empty: no shape is sent
  };
  void use_desktop(Desktop desktop) { desktop_ = std::move(desktop); }

  ControlState& state() { return state_; }
  const ControlState& state() const { return state_; }

  // The session's own Misc members (options, chat, privacy mode, ...); false ends the session.
  asio::awaitable<bool> on_misc(message::Misc misc);
  // Applies one option message of the peer to the session.
  asio::awaitable<void> update_options(message::OptionMessage options);
  // The part of a Misc.option the session kind may change; none: nothing to apply.
  static std::optional<message::OptionMessage> filter_options_for_scope(SessionKind kind,
                                                                        const message::OptionMessage& options);
  // The answer to a request to turn privacy mode on or off: a refusal or "not
  // supported", with the key echoed.
  asio::awaitable<void> turn_on_privacy_mode_task(std::string impl_key);
  asio::awaitable<void> turn_off_privacy_mode_task(std::string impl_key);
  // A note on the privacy-mode exit channel; a close (privacy mode taken by
  // another) tells the peer and ends the session: false.
  asio::awaitable<bool> on_privacy_exit(ipc::Data data);
  // The manager's notes of the family: the local user's chat answer, the end of
  // privacy mode and the switch back of sides; each goes on to the peer.
  static bool is_cm_control(const ipc::Data& data);
  asio::awaitable<void> on_cm_control(ipc::Data data);
  static void restart_device();
  // The peer asks to take the controlling side; false: this session ends for it.
  asio::awaitable<bool> on_switch_sides_request(const message::SwitchSidesRequest& request);
  asio::awaitable<void> send_cursor_data(uint64_t cursor_id);

 private:
  ConnectionPort& port_;
  Permissions& permissions_;
  const ConnSubscriber& subscriber_;
  Families families_;
  ControlState state_;
  Desktop desktop_;
};

}  // namespace server
