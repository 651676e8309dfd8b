#include "pellam_viewer/slots.h"

namespace pellam_viewer {

Slot<ui_session_interface::Session>& SCREEN_SESSION() {
  static Slot<ui_session_interface::Session> slot;
  return slot;
}
Slot<ui_session_interface::Session>& FILES_SESSION() {
  static Slot<ui_session_interface::Session> slot;
  return slot;
}
Slot<ui_session_interface::Session>& SWITCH_BACK_SESSION() {
  static Slot<ui_session_interface::Session> slot;
  return slot;
}

}  // namespace pellam_viewer
