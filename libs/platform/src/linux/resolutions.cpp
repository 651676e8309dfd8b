#include "platform/resolutions.h"

#include <charconv>
#include <mutex>

#include "pcre.h"
#include "platform/command.h"
#include "platform/session.h"
#include "platform/wallpaper.h"
#include "plog.h"

namespace platform::linux {
namespace {

constexpr std::string_view kQuery = "xrandr --query | tr -s ' '";
constexpr std::string_view kCurrent = R"(\s+connected.+?(?P<width>\d+)x(?P<height>\d+)\+(?P<x>\d+)\+(?P<y>\d+).*?\n)";
constexpr std::string_view kBlock = R"((?P<resolutions>(\s*\d+x\d+\s+\d+.*\n)+))";
constexpr std::string_view kModeLine = R"(\s*(?P<width>\d+)x(?P<height>\d+)\s+(?P<rates>(\d+\.\d+\D*)+)\s*\n)";

std::optional<int32_t> parse_i32(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  if (ec != std::errc() || p != s->data() + s->size()) return std::nullopt;
  return v;
}

std::optional<Resolution> size_of(const Pcre::Match& m) {
  auto w = parse_i32(m.group("width"));
  auto h = parse_i32(m.group("height"));
  if (!w || !h) return std::nullopt;
  return Resolution{*w, *h};
}

std::mutex& setter_mutex() {
  static std::mutex m;
  return m;
}
WallpaperSetter& setter() {
  static WallpaperSetter s;
  return s;
}

}  // namespace

std::vector<Resolution> display_resolutions(std::string_view name) {
  auto listing = Pcre::compile(Pcre::escape(name) + std::string(kCurrent) + std::string(kBlock));
  if (!listing) return {};
  auto out = run_shell_command(kQuery);
  if (!out) {
    PLOG_ERROR("Failed to run xrandr query, {}", out.error().message);
    return {};
  }
  auto m = listing->search(*out);
  if (!m) return {};
  auto block = m->group("resolutions");
  if (!block) return {};
  auto line = Pcre::compile(kModeLine);
  if (!line) {
    PLOG_ERROR("Regex new failed");
    return {};
  }
  std::vector<Resolution> modes;
  for (const auto& mode : line->search_all(*block)) {
    auto r = size_of(mode);
    if (!r || std::find(modes.begin(), modes.end(), *r) != modes.end()) continue;
    modes.push_back(*r);
  }
  return modes;
}

void set_wallpaper_setter(WallpaperSetter s) {
  std::lock_guard lock(setter_mutex());
  setter() = std::move(s);
}

void WallpaperRemover::restore() const {
  WallpaperSetter s;
  {
    std::lock_guard lock(setter_mutex());
    s = setter();
  }
  auto note = [](const wyq_common::Result<void>& r, int line, int column) {
    if (!r) PLOG_DEBUG("{}, {}:{}:{}:{}", r.error().message, kPlatformLogTarget, "src/platform/linux", line, column);
  };
  // An operation left empty is the desktop's own.
  note(s.set_picture ? s.set_picture(old_path) : set_wallpaper(old_path), 2852, 9);
  if (old_path_dark)
    note(s.set_dark_picture ? s.set_dark_picture(*old_path_dark) : set_dark_wallpaper(*old_path_dark), 2854, 13);
}

}  // namespace platform::linux

namespace platform {

wyq_common::Result<void> change_resolution(std::string_view name, uint32_t width, uint32_t height) {
  if (!is_screen_size(width, height))
    return wyq_common::make_error(fmt::format("Not a screen size: {}x{}", width, height));
  auto out = linux::run_shell_command(linux::kQuery);
  if (!out) return std::unexpected(out.error());
  auto current = Pcre::compile(Pcre::escape(name) + std::string(linux::kCurrent));
  if (!current) return std::unexpected(current.error());
  auto m = current->search(*out);
  std::optional<linux::Resolution> now = m ? linux::size_of(*m) : std::nullopt;
  if (!now) return wyq_common::make_error(fmt::format("Failed to find current resolution for {}", name));
  if (static_cast<int64_t>(now->width) == width && static_cast<int64_t>(now->height) == height) return {};
  PLOG_WARN("Change resolution of '{}' to ({},{})", name, width, height);
  auto started = start_program(locate_command("xrandr"),
                               {"--output", std::string(name), "--mode", fmt::format("{}x{}", width, height)});
  if (!started) return std::unexpected(started.error());
  return {};
}

}  // namespace platform
