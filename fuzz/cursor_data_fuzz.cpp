// A peer's cursor image on its way to the page: whatever the bytes, the checks
// and the expansion never crash, and what passes has exactly its pixel count.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/io_loop/cursor.h"
#include "client/session/session.h"
#include "message.wyq.h"
#include "pellam_viewer/handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cursor = message::CursorData::parse_from_bytes(std::span<const uint8_t>(data, size));
  if (!cursor) return 0;
  (void)client::io_loop::cursor_key(*cursor);
  auto unpacked = client::io_loop::unpack_cursor_data(*cursor);
  if (!unpacked) return 0;
  if (unpacked->colors.size() != size_t(unpacked->width) * size_t(unpacked->height) * 4) std::abort();
  pellam_viewer::ViewerScreenHandler screen([](const nlohmann::json&) {}, false);
  screen.emit_cursor(*unpacked);
  return 0;
}
