#include "pellam_viewer/slots.h"

namespace pellam_viewer {

Slot<client::session::Session>& SCREEN_SESSION() {
  static Slot<client::session::Session> slot;
  return slot;
}
Slot<client::session::Session>& FILES_SESSION() {
  static Slot<client::session::Session> slot;
  return slot;
}
Slot<client::session::Session>& SWITCH_BACK_SESSION() {
  static Slot<client::session::Session> slot;
  return slot;
}

}  // namespace pellam_viewer
