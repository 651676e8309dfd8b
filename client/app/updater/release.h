#pragma once

// The release feed's manifest and the version rule that decides whether it offers
// anything newer. PENDING_UPDATE is written by the update check (worker threads of
// the framework) and copied out by the install; its mutex is a leaf.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.h"
#include "channel/slot.h"

namespace updater {

// The running program's version as the feed compares it: the release version (the
// project's, which names the artefacts and which the feed announces), not the
// shell's own version text that tn_info reports.
inline constexpr std::string_view kRunningVersion = build_info::VERSION;
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

using Version = std::vector<uint64_t>;

// One to three unsigned numbers; none when the text is not a version.
std::optional<Version> parse_version(std::string_view text);
// Lexicographic order of the two lists.
bool is_newer(const Version& a, const Version& b);

struct PendingUpdate {
  std::string version;  // as the manifest holds it
  std::string notes;
  std::string url;
  std::string signature;
  bool operator==(const PendingUpdate&) const = default;
};

// The update `body` offers over `running`; none when it offers nothing newer or
// lacks what an offer needs. A body that is not JSON is an error text.
std::optional<std::optional<PendingUpdate>> offer_of(std::string_view body, std::string_view running = kRunningVersion);

using PendingSlot = channel::Slot<std::optional<PendingUpdate>>;
// The update the last completed check found; memory only.
PendingSlot& PENDING_UPDATE();

}  // namespace updater
