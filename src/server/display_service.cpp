#include "server/display_service.h"

namespace server::display_service {

PublishedDisplays& PUBLISHED_DISPLAYS() {
  static auto* v = new PublishedDisplays;
  return *v;
}
PeerResolutionChanges& PEER_RESOLUTION_CHANGES() {
  static auto* v = new PeerResolutionChanges;
  return *v;
}
std::vector<message::DisplayInfo> update_synced_displays(const std::vector<kestrel::common::Display>&) { return {}; }
std::vector<message::DisplayInfo> display_infos() { return {}; }
void record_resolution_change(const std::string&, ResolutionPair, ResolutionPair) {}
void restore_changed_resolutions() {}

}  // namespace server::display_service
