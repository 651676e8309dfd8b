#pragma once

// The process-wide synchronised display list that peers were last told about, and
// the record of display resolutions that peers changed.

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrel/common/display.h"
#include "message.wyq.h"

namespace server::display_service {

struct PublishedDisplays {
  std::mutex mu;
  std::vector<message::DisplayInfo> displays;
  bool is_published = false;  // false: the current list has not reached the subscribers
};
PublishedDisplays& PUBLISHED_DISPLAYS();

struct ResolutionPair {
  int32_t width = 0, height = 0;
  bool operator==(const ResolutionPair&) const = default;
};
struct ResolutionChange {
  ResolutionPair original;  // before the first change of the sessions
  ResolutionPair changed;   // the last size a peer asked for
};
struct PeerResolutionChanges {
  std::shared_mutex mu;
  std::unordered_map<std::string, ResolutionChange> by_name;
};
PeerResolutionChanges& PEER_RESOLUTION_CHANGES();

// The capture list as peers see it; `scaling` divides a portal stream's frame width
// by its reported width.
std::vector<message::DisplayInfo> convert_displays(const std::vector<kestrel::common::Display>& displays,
                                                   bool scaling);
// Converts a capture display list, replaces the synchronised list when it differs
// (clearing is_published) and returns the converted list.
std::vector<message::DisplayInfo> update_synced_displays(const std::vector<kestrel::common::Display>& displays);
// A copy of the synchronised list.
std::vector<message::DisplayInfo> display_infos();

// Keeps the first original size of a display and the latest change.
void record_resolution_change(const std::string& name, ResolutionPair before, ResolutionPair after);
// Puts every changed display back to its original size and empties the record;
// failures are logged ("Failed to restore resolution of display '{}'").
void restore_changed_resolutions();

}  // namespace server::display_service
