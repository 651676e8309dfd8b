#pragma once

// The connection manager of a "--cm" process without its window: with
// TARNOVEL_HEADLESS_CM=1, for scripts and tests, the connection manager's thread
// serves "_cm", and the page is played over standard input and output.
//
// Output: every event as one JSON object per line, keys sorted, with its "seq"
// ({"ev":"add","client":{...},"seq":1}, "remove", "chat", "elevation").
// Input: one JSON command per line:
//   {"cmd":"authorize","id":N}                               accept the session
//   {"cmd":"chat","id":N,"text":"..."}                       send a chat text
//   {"cmd":"permission","id":N,"name":"keyboard","enabled":false}  switch a permission
//   {"cmd":"close","id":N}                                   refuse the request, or end the
//                                                            session: every connection of its peer
//   {"cmd":"info"}                      prints {"ev":"info","clients":[...],"backlog":N}:
//                                       the client table and the backlog's length
// A line that is not a known command gives {"ev":"error","text":"..."}.
// The end of input ends the process with status 0, as does a quit of the
// connection manager; a listener that cannot be set up ends it with status 1.
// Logs go to the role's log file, never to standard output.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wyq_common/error.h"

namespace main {

// TARNOVEL_HEADLESS_CM is "1".
bool headless_cm_selected();

// The answer line of one command line, if it has one ("info", "error").
std::optional<nlohmann::json> run_headless_cm_command(std::string_view line);

// The headless "--cm" process; refused unless it is selected.
int run_cm_window();

}  // namespace main
