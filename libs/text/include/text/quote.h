#pragma once

#include <string>
#include <string_view>

namespace text {

// `text` in double quotes with quotes, backslashes and control bytes escaped, as
// log records show paths and error texts.
std::string debug_quoted(std::string_view text);

// `text` with its control bytes (C0, DEL, and C1 as UTF-8) shown as debug_quoted
// shows them and nothing else changed: the log writer makes every record one
// line this way, whatever a peer or a server put into it.
std::string escape_controls(std::string_view text);

// One word for sh: inside single quotes, a quote is written as '\''.
std::string shell_quoted(std::string_view text);

}  // namespace text
