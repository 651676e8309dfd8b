#include "platform/log.h"

#include <atomic>

#include "xdo_stub/xdo_stub.h"

namespace platform {
namespace {
std::atomic<LogHook> hook{nullptr};

// The libxdo loader sits below this layer; its one record goes to the same hook.
void xdo_loader_record(std::string_view message) {
  if (auto h = hook.load(std::memory_order_acquire)) h(LogLevel::Info, "xdo_stub", __FILE__, __LINE__, message);
}
}  // namespace

void set_log_hook(LogHook h) {
  hook.store(h, std::memory_order_release);
  xdo_stub::set_log_sink(h ? xdo_loader_record : nullptr);
}
LogHook log_hook() { return hook.load(std::memory_order_acquire); }

}  // namespace platform
