#include "kestrel/capture/wayland.h"

#include <mutex>
#include <shared_mutex>
#include <string>

namespace kestrel::common::wayland {

namespace {

struct MapperSlot {
  std::shared_mutex mutex;
  ErrorMapper mapper;
};

MapperSlot& mapper_slot() {
  static MapperSlot slot;
  return slot;
}

}  // namespace

void set_error_mapper(ErrorMapper mapper) {
  auto& slot = mapper_slot();
  std::unique_lock lock(slot.mutex);
  slot.mapper = std::move(mapper);
}

wyq_common::IoError map_error(std::string_view text) {
  auto& slot = mapper_slot();
  std::shared_lock lock(slot.mutex);
  if (slot.mapper) return slot.mapper(text);
  return wyq_common::IoError{wyq_common::IoErrorKind::Other, std::string(text)};
}

}  // namespace kestrel::common::wayland
