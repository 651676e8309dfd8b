#include "platform/log.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<LogHook> hook{nullptr};
}

void set_log_hook(LogHook h) { hook.store(h, std::memory_order_release); }
LogHook log_hook() { return hook.load(std::memory_order_acquire); }

}  // namespace platform
