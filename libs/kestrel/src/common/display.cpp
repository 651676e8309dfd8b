#include "kestrel/common/display.h"

namespace kestrel::common {

IoResult<std::vector<Display>> enumerate_displays() { return std::vector<Display>{}; }
bool is_primary(const Display& d) {
  return std::visit([](const auto& x) { return x.primary; }, d);
}
size_t primary_index(const std::vector<Display>& displays) {
  for (size_t i = 0; i < displays.size(); ++i)
    if (is_primary(displays[i])) return i;
  return 0;
}
void set_wayland_enumerator(WaylandEnumerator) {}
std::string_view pixel_format_name(PixelFormat) { return "BGRA"; }
size_t bytes_per_pixel(PixelFormat) { return 4; }

}  // namespace kestrel::common
