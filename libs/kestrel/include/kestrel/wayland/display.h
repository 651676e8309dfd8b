#pragma once

// The compositor's own view of its monitors on Wayland (names, positions, sizes,
// logical sizes, rotations, the primary one), the geometry helpers built on it,
// a sampled picture comparison and the display-offset cache of stream positions.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrel/capture/display.h"
#include "platform/command.h"
#include "wyq_common/error.h"

namespace kestrel::wayland::display {

// One compositor output.
struct WaylandDisplayInfo {
  std::string name;  // connector name
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;   // physical pixels
  int32_t height = 0;  // physical pixels
  std::optional<std::pair<int32_t, int32_t>> logical_size;
  int32_t refresh_rate = 0;  // as the platform layer reports it (millihertz)
  int32_t transform = 0;     // rotation in degrees

  bool operator==(const WaylandDisplayInfo&) const = default;
};

// The debug form, fields in declaration order.
std::string debug_string(const WaylandDisplayInfo& info);

struct WaylandDisplayList {
  std::vector<WaylandDisplayInfo> displays;  // in the platform layer's order
  size_t primary_index = 0;
};

struct DisplayGeometry {
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t rotation = 0;

  bool operator==(const DisplayGeometry&) const = default;
};

struct DesktopRect {
  int32_t left = 0;
  int32_t right = 0;
  int32_t top = 0;
  int32_t bottom = 0;

  bool operator==(const DesktopRect&) const = default;
};

// Largest width or height accepted from the compositor.
inline constexpr size_t kMaxOutputSide = 16384;

// The shared list, built and cached on first success. The outside tools that
// name the primary output run without the cache lock held.
std::shared_ptr<const WaylandDisplayList> get_displays();
// Empties the cache so the next get_displays builds a fresh list.
void clear();

std::vector<DisplayGeometry> collect_display_geometry(std::span<const WaylandDisplayInfo> outputs);
std::optional<DesktopRect> desktop_rect(std::span<const WaylandDisplayInfo> outputs);

// Whether two pictures of 4-byte pixels, `width` pixels wide, differ in their
// sampled top-left block of at most 36 x 36 pixels.
bool frames_differ(size_t width, std::span<const uint8_t> a, std::span<const uint8_t> b);

// --- Running the outside tools ---

// The time-out and the output cap (both default to the runner's: 1 s, 1 MiB a stream).
using RunLimits = platform::RunBounds;

// Runs `program` (an absolute path) with `args` through the platform layer's
// command runner (platform::CommandRunner::run_bounded), standard output and error
// captured; returns the standard output of a zero exit. A child still running at
// the time-out, or printing more than the cap, is killed and reaped.
wyq_common::Result<std::string> run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                                 std::string_view label, const RunLimits& limits = {});

// The absolute path of a tool in /usr/bin or /bin; looked up once per name.
wyq_common::Result<std::string> tool_path(std::string_view name);

// The seam through which the display list runs its tools: given the tool's name
// ("xrandr", "pgrep", "kscreen-doctor", "gdbus"), its arguments and a label,
// the standard output of a successful run or an error.
using ToolRunner = std::function<wyq_common::Result<std::string>(
    const std::string& tool, const std::vector<std::string>& args, const std::string& label)>;
// An empty runner restores the real one (tool_path + run_with_timeout).
void set_tool_runner(ToolRunner runner);

// The seam for the compositor's outputs; an empty source restores the platform layer.
using OutputSource = std::function<wyq_common::Result<std::vector<WaylandDisplayInfo>>()>;
void set_output_source(OutputSource source);

// The primary-name parsers over the tools' outputs.
std::optional<std::string> primary_from_xrandr(std::string_view out);
std::optional<std::string> primary_from_kscreen_doctor(std::string_view out);
std::optional<std::string> primary_from_display_config(std::string_view out);

// --- The display-offset cache ---

inline constexpr std::string_view kRestoreTokenOption = "wayland-restore-token";
inline constexpr std::string_view kOffsetCacheOption = "wayland-pipewire-display-offset";

// Where the streams of a screen-cast session were placed, for reuse while the
// monitors and the portal's restore token stay the same.
struct PipewireDisplayOffsetCache {
  std::string display_key;
  std::string restore_token;
  std::vector<std::pair<int32_t, int32_t>> offsets;

  bool operator==(const PipewireDisplayOffsetCache&) const = default;
};

// "name-x-y-width-height" per output (physical size), in list order.
std::vector<std::string> display_key_parts(std::span<const WaylandDisplayInfo> outputs);
// The parts joined with ";".
std::string display_key(std::span<const WaylandDisplayInfo> outputs);

// Compact JSON, fields in declaration order.
std::string to_json(const PipewireDisplayOffsetCache& cache);
// The object form (fields in any order, unknown ones ignored) or a three-element
// array in field order; anything else is an error.
wyq_common::Result<PipewireDisplayOffsetCache> parse_offset_cache(std::string_view text);

// Stores the record built from `names` and the positions of the stream entries
// of `displays`; nothing while the restore token option is empty.
void save_offset_cache(std::span<const std::string> names, std::span<const kestrel::common::Display> displays);
// The stored record: none when the option is empty, an error when its text is
// unusable (the option is left as it is).
wyq_common::Result<std::optional<PipewireDisplayOffsetCache>> load_offset_cache();

}  // namespace kestrel::wayland::display
