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
//        {"cmd":"mouse","mask":0,"x":10,"y":20}   a mouse event; "mask" as the page
//                                           gives it (bits 0-2 the kind: 0 move, 1 down,
//                                           2 up, 3 wheel; buttons from bit 3: left 8,
//                                           right 16, middle 32); optional flags "alt",
//                                           "ctrl", "shift", "command"
//        {"cmd":"key","code":"KeyA","down":true}  a physical key by its W3C code name,
//                                           sent as the peer platform's native code
//        {"cmd":"key","chr":38,"down":true}       the same with the native code given
//        {"cmd":"key","control_key":"Return","press":true}  a control key (Legacy mode)
//        {"cmd":"show_my_cursor","on":true}  have the peer draw this viewer's pointer and
//                                           clicks on its desktop, or stop ("on":false)
//        {"cmd":"switch_sides"}              ask the local server for a switch-sides code
//                                           and send it to the peer
//        {"cmd":"dump","path":"/tmp/p.png"} write the remote picture, as put together
//                                           from the tiles received so far, as an RGBA
//                                           PNG; answered by {"ev":"dumped","path":..,
//                                           "width":..,"height":..} or an "error"
//        {"cmd":"watch","x":10,"y":20}      report the pixel at (x, y): answered by
//                                           {"ev":"watching","x":..,"y":..}; then each
//                                           tile that gives it a new colour is followed
//                                           by {"ev":"pixel","rgb":[r,g,b],"t_ns":..},
//                                           the CLOCK_MONOTONIC time the picture held it
//      With TARNOVEL_HEADLESS_VIEWER=files the session is a file transfer instead
//      (events "fs_peer", "fs_job", "fs_progress", "fs_done", "fs_error", "fs_overwrite",
//      "fs_dir", ... and last "fs_ended"), driven by these (ids and file numbers are
//      whole numbers; flags false when absent; "is_remote" true reads from the peer):
//        {"cmd":"send_files","id":1,"path":"/from","to":"/to","file_num":0,
//         "include_hidden":false,"is_remote":true}   start a job
//        {"cmd":"add_job",...}                  the same, kept waiting for a resume
//        {"cmd":"resume_job","id":1,"is_remote":true}  go on with a kept job
//        {"cmd":"cancel_job","id":1}
//        {"cmd":"create_dir","id":1,"path":"/to/empty","is_remote":false}  a directory
//        {"cmd":"confirm_override","id":1,"file_num":0,"need_override":true,
//         "remember":false,"is_upload":false}   answer an "fs_overwrite"
//        {"cmd":"read_remote_dir","path":"/x","include_hidden":false}  an "fs_dir"
//      In either mode a line may also be one of the page's own input objects
//      ({"t":"mouse",...}, {"t":"download",...}: the window's `viewer_input` and
//      `viewer_files` kinds), carried out exactly as the window does.
//      A key takes optional "down", "press" (false when absent) and "modifiers" (a list
//      of control-key names). The session's input settings apply as for the window.
//      The end of input closes the session too.
// Output: every UI event as one JSON object per line, keys sorted, "ev" naming it
// ("msgbox", "need_password", "peer", "connected", "chat", "cursor" with the
// image as a Base64 PNG, "cursor_id", ... and last "ended"); each tile of the
// remote picture gives {"ev":"tile","x":..,"y":..,"w":..,"h":..}; while nothing
// has come from the peer for 3 s or more, each second gives {"ev":"quiet",
// "seconds":N}, and the first frame after it {"ev":"quiet","seconds":0}. A line
// that is not a known command gives {"ev":"error","text":"..."} and nothing else.
// The exit status is 0 once "ended" was written. Logs never go to standard output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/session/session_command.h"
#include "wyq_common/error.h"

namespace client::session {
class Session;
}

namespace pellam_viewer {

// TARNOVEL_HEADLESS_VIEWER is "1" (remote screen) or "files" (file transfer).
bool headless_selected();

// The pixel a "watch" command names.
struct PixelWatch {
  uint32_t x = 0;
  uint32_t y = 0;
};
wyq_common::Result<PixelWatch> parse_watch(const nlohmann::json& command);

// The command a JSON line stands for, or the error text to show.
wyq_common::Result<client::SessionCommand> parse_headless_command(std::string_view line,
                                                                  const client::session::Session& session);

// Reads the password line, runs the session to `peer_id`, returns the exit status.
int run_headless_viewer(std::string peer_id);

// "--port-forward ID ...": a port-forward session driven the same way (the
// password line, then "login", "accept_insecure", "refuse_insecure" and "close"),
// whatever TARNOVEL_HEADLESS_VIEWER says; it has no window. `forward_args` follow
// the id on the command line. Its log is the role "port-forward".
int run_port_forward_viewer(std::string peer_id, std::vector<std::string> forward_args);

// Either of the two; `forward_args` makes it a port forward.
int run_headless_session(std::string peer_id, std::optional<std::vector<std::string>> forward_args);

}  // namespace pellam_viewer
