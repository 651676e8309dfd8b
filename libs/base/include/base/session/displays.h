#pragma once

// The controlled side's reading of the display control messages.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "message.wyq.h"

namespace base::session {

// The sources a session receives after a `CaptureDisplays`, or none when it
// changes nothing. Only one list counts: `add` when it arrived non-empty, else
// `sub`, else `set`; invalid indexes are dropped first (with a log record), and
// a chosen list left empty changes nothing, except a `set` that arrived empty
// with the other two, which stops every source.
std::optional<std::set<int32_t>> apply_capture_displays(const message::CaptureDisplays& request, size_t sources,
                                                        const std::set<int32_t>& receiving);

// What a `SwitchDisplay` request asks of the controlled side.
struct SwitchDisplayAction {
  int32_t display = 0;
  bool stop_previous = false;                     // peers below "1.2.4"
  std::optional<message::Resolution> resolution;  // both sides non-zero, not in a camera session
};
// None when the request names the current display or an invalid index (logged).
std::optional<SwitchDisplayAction> switch_display_action(const message::SwitchDisplay& request, int32_t current,
                                                         size_t sources, std::string_view peer_version,
                                                         bool camera_session);

// The controlled side's description of source `index`, filled from its `DisplayInfo`.
message::SwitchDisplay describe_display(int32_t index, const message::DisplayInfo& info,
                                        const message::SupportedResolutions* resolutions);

// The index a `MessageQuery` asks for, when it is valid; otherwise nothing is answered.
std::optional<int32_t> queried_display(const message::MessageQuery& query, size_t sources);

}  // namespace base::session
