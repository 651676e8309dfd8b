#include "kestrel/capture/wayland.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "channel/slot.h"

namespace kestrel::common::wayland {

namespace {

channel::Slot<ErrorMapper>& mapper_slot() {
  static channel::Slot<ErrorMapper> slot;
  return slot;
}

}  // namespace

void set_error_mapper(ErrorMapper mapper) { mapper_slot().set(std::move(mapper)); }

wyq_common::IoError map_error(std::string_view text) {
  if (const auto mapper = mapper_slot().get()) return mapper(text);
  return wyq_common::IoError{wyq_common::IoErrorKind::Other, std::string(text)};
}

}  // namespace kestrel::common::wayland
