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
#include "wyq_common/error.h"

namespace server::clipboard_service {

inline constexpr std::string_view kName = "clipboard";
inline constexpr std::chrono::milliseconds kEventWait{333};

// The first min(size, 4096) bytes as text; a character cut at the end is left
// out; nothing when the bytes hold an invalid sequence.
std::optional<std::string> text_prefix(std::span<const uint8_t> bytes);

// One run of the service body: subscribes to the clipboard listener and publishes
// until the service stops, loses its last subscriber or the listener ends.
wyq_common::Result<void> run(const std::shared_ptr<ConnServiceState>& state);

// The service with its thread, under the restarting driver.
std::unique_ptr<Service> new_service();

}  // namespace server::clipboard_service
