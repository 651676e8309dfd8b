#pragma once

// Log records of the platform layer. The layer sits below the program's logger,
// so it hands its records to a hook that the program installs at start; without
// one they are dropped.

#include <cstdint>
#include <string_view>

namespace platform {

enum class LogLevel : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using LogHook = void (*)(LogLevel level, std::string_view target, std::string_view file, uint32_t line,
                         std::string_view message);

// Installs the receiver of every record; nullptr drops them again. Process-wide:
// records come from every thread and layer of the process, which has one logger.
void set_log_hook(LogHook hook);
LogHook log_hook();

}  // namespace platform
