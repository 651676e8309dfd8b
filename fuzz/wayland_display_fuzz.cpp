// The display-offset cache is read back from the local settings file, and the primary
// output's name from what xrandr, kscreen-doctor and gdbus print.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kestrel/wayland/display.h"

namespace wd = kestrel::wayland::display;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A record that reads back must write out to the same record.
  if (auto rec = wd::parse_offset_cache(text)) {
    auto again = wd::parse_offset_cache(wd::to_json(*rec));
    if (!again || *again != *rec) __builtin_trap();
  }
  for (auto parse : {wd::primary_from_xrandr, wd::primary_from_kscreen_doctor, wd::primary_from_display_config}) {
    auto name = parse(text);
    if (name && (name->empty() || name->size() > size)) __builtin_trap();
  }
  const size_t half = size / 2;
  const size_t width = size ? data[0] : 0;
  (void)wd::frames_differ(width, std::span(data, half), std::span(data + half, half));
  return 0;
}
