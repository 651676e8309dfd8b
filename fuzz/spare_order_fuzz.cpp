// A spare viewer's order, as its standard input brings it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pellam_viewer/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto order = pellam_viewer::parse_spare_order(text); order && order->peer_id.empty()) __builtin_trap();
  return 0;
}
