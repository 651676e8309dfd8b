// Message boxes and the login failures the peer reports.

#include <array>

#include "client/session/session.h"
#include "text/utf8.h"

namespace client::session {

std::string peer_text(std::string_view text) {
  // Enough input for the limit: no output character is shorter than its input,
  // and a character that straddles the cut is dropped below anyway.
  const std::string out = text::utf8_lossy(text.substr(0, kPeerTextLimit + 4));
  return std::string(text::utf8_prefix(out, kPeerTextLimit));
}

bool is_known_box_type(std::string_view type) {
  static constexpr std::array<std::string_view, 20> kTypes = {
      "error",
      "success",
      "info",
      "input-password",
      "re-input-password",
      "input-2fa",
      "wait-remote-accept-nook",
      "restarting",
      "restarting-show",
      "terminal-admin-login",
      "terminal-admin-login-password",
      "custom-nocancel",
      "custom-nocancel-success",
      "custom-error",
      "custom-uac-nocancel",
      "custom-elevated-foreground-nocancel",
      "wait-uac",
      "elevation-error",
      "insecure-connection-nocancel-hasclose",
      "nook-nocancel-hasclose",
  };
  for (auto t : kTypes)
    if (t == type) return true;
  return false;
}

const std::map<std::string, LoginErrorBox, std::less<>>& LOGIN_ERROR_BOXES() {
  static const std::map<std::string, LoginErrorBox, std::less<>> boxes = {
      {"Wayland login screen is not supported",
       {"error", "Login Error", "Login screen using Wayland is not supported", true}},
      {"No Password Access",
       {"wait-remote-accept-nook", "Prompt", "Please wait for the remote side to accept your session request...",
        true}},
  };
  return boxes;
}

void Session::msgbox(std::string_view type, std::string_view title, std::string_view text, std::string_view) const {
  ui().show_msgbox(type, peer_text(title), peer_text(text));
}

bool handle_login_error(const Session& session, std::string_view error) {
  if (error == "Empty Password" || error == "Wrong Password") {
    session.config()->write([](client::SessionConfig& c) {
      c.password.clear();
      return 0;
    });
    if (error == "Empty Password") {
      session.msgbox("input-password", kPasswordOnlyTitle, "");
    } else {
      session.msgbox("re-input-password", error, "Do you want to enter again?");
    }
    return true;
  }
  if (error == "2FA Required" || error == "Wrong 2FA Code") {
    // A trust that the peer no longer accepts is forgotten, so the next code asks afresh.
    session.config()->write([](client::SessionConfig& c) {
      if (c.get_option("trust-this-device") == "Y") c.set_option("trust-this-device", "");
      return 0;
    });
    session.msgbox("input-2fa", error, "");
    return true;
  }
  const auto& boxes = LOGIN_ERROR_BOXES();
  if (auto it = boxes.find(error); it != boxes.end()) {
    session.msgbox(it->second.type, it->second.title, it->second.text);
    return it->second.go_on;
  }
  session.msgbox("error", "Login Error", error);
  return false;
}

}  // namespace client::session
