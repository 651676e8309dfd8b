#include "ui_cm_interface/quit.h"

#include <mutex>
#include <utility>

#include "wyq_common/log.h"

namespace ui_cm_interface {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::ui_cm_interface";

std::mutex& hook_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void()>& hook() {
  static std::function<void()> h;
  return h;
}

}  // namespace

void set_quit_hook(std::function<void()> h) {
  std::lock_guard lock(hook_mu());
  hook() = std::move(h);
}

void quit_cm() {
  WLOG_INFO("quit cm");
  std::function<void()> h;
  {
    std::lock_guard lock(hook_mu());
    h = hook();
  }
  if (h) h();
}

}  // namespace ui_cm_interface
