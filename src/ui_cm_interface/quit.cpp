#include "ui_cm_interface/quit.h"

#include <mutex>
#include <utility>

#include "channel/slot.h"
#include "ui_cm_interface/client.h"
#include "wyq_common/log.h"

namespace ui_cm_interface {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::ui_cm_interface";

// Never destroyed, as the client table: read by `quit_cm` during exit.
channel::Slot<std::function<void()>>& hook() {
  static auto* h = new channel::Slot<std::function<void()>>;
  return *h;
}

}  // namespace

void set_quit_hook(std::function<void()> h) { hook().set(std::move(h)); }

void quit_cm() {
  WLOG_INFO("quit cm");
  {
    // The records (and their senders) go after the lock is released.
    CmClients dropped = client_table().exchange({});
  }
  std::function<void()> h = hook().get();
  if (h) h();
}

}  // namespace ui_cm_interface
