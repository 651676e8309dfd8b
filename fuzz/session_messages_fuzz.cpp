// Peer session-control messages through the helpers that read them: the first
// byte picks the message, the rest is its encoding (or the peer-facts JSON).

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string_view>

#include "base/session/displays.h"
#include "base/session/misc.h"
#include "base/session/options.h"
#include "base/session/peer_info.h"
#include "ipc/switch_sides.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  using namespace base::session;
  switch (data[0] % 6) {
    case 0:
      (void)read_platform_additions(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
      break;
    case 1:
      if (auto m = message::Misc::parse_from_bytes(body)) {
        (void)misc_box(*m);
        if (m->has_back_notification()) (void)back_notification_effect(m->back_notification());
        if (m->has_option()) (void)read_options(m->option());
        if (m->has_capture_displays()) (void)apply_capture_displays(m->capture_displays(), 3, std::set<int32_t>{0, 2});
        if (m->has_switch_display()) (void)switch_display_action(m->switch_display(), 0, 3, "1.2.3", false);
        if (m->has_auto_adjust_fps()) (void)frame_rate(m->auto_adjust_fps());
      }
      break;
    case 2:
      if (auto n = message::BackNotification::parse_from_bytes(body)) (void)back_notification_effect(*n);
      break;
    case 3:
      if (auto o = message::OptionMessage::parse_from_bytes(body)) (void)read_options(*o);
      break;
    case 4:
      if (auto info = message::PeerInfo::parse_from_bytes(body)) {
        (void)start_display(*info);
        (void)peer_info_refusal(*info, SessionKind::FileTransfer);
        (void)read_platform_additions(info->platform_additions);
      }
      break;
    case 5:
      if (auto r = message::SwitchSidesResponse::parse_from_bytes(body)) {
        static const ipc::SwitchSidesCode held{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
        (void)ipc::check_switch_sides_response(*r, "peer", held);
      }
      break;
  }
  return 0;
}
