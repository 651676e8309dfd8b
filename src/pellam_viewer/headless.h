#pragma once

// The headless viewer: a remote-screen session driven through standard input and
// output, for scripts and tests, chosen by TARNOVEL_HEADLESS_VIEWER=1.
//
// Input, one line each:
//   1. the password line (may be empty: the peer then asks its own user);
//   2. then JSON commands, one object per line:
//        {"cmd":"login","password":"..."}   log in with this password
//        {"cmd":"2fa","code":"123456"}      answer a two-factor prompt
//        {"cmd":"accept_insecure"}          go on at the insecure-connection box
//        {"cmd":"refuse_insecure"}          end the session at that box
//        {"cmd":"close"}                    end the session
//      The end of input closes the session too.
// Output: every UI event as one JSON object per line, keys sorted, "ev" naming it
// ("msgbox", "need_password", "peer", "connected", ... and last "ended"). A line
// that is not a known command gives {"ev":"error","text":"..."} and nothing else.
// The exit status is 0 once "ended" was written. Logs never go to standard output.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/session_command.h"
#include "wyq_common/error.h"

namespace ui_session_interface {
class Session;
}

namespace pellam_viewer {

// TARNOVEL_HEADLESS_VIEWER is "1".
bool headless_selected();

// The command a JSON line stands for, or the error text to show.
wyq_common::Result<client::SessionCommand> parse_headless_command(std::string_view line,
                                                                  const ui_session_interface::Session& session);

// Reads the password line, runs the session to `peer_id`, returns the exit status.
int run_headless_viewer(std::string peer_id);

}  // namespace pellam_viewer
