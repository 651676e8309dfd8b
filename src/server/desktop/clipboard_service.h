#pragma once

// The "clipboard" service: sends every new clipboard content to the subscribed
// connections, never what this program wrote itself or just typed through it.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/core/service.h"
#include "server/input/input_paste.h"
#include "server/input/input_state.h"
#include "wyq_common/error.h"

namespace server::clipboard_service {

inline constexpr std::string_view kName = "clipboard";
inline constexpr std::chrono::milliseconds kEventWait{333};

// The paste memory's key, which the service compares with what it sends.
using input_service::text_prefix;

// One run of the service body: subscribes to the clipboard listener and publishes
// until the service stops, loses its last subscriber or the listener ends; what
// the server's `input` pasted a moment ago is not sent.
wyq_common::Result<void> run(const std::shared_ptr<ConnServiceState>& state, input_service::InputState& input);

// The service with its thread, under the restarting driver.
std::unique_ptr<Service> new_service(input_service::InputStatePtr input);

}  // namespace server::clipboard_service
