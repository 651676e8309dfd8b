#include "platform/memory.h"

#include <malloc.h>

#include <atomic>
#include <chrono>

namespace platform {

void map_large_buffers_apart(size_t bytes) { (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)); }

void return_freed_memory(bool now) {
  static std::atomic<int64_t> last_ms{0};
  const int64_t at =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  int64_t seen = last_ms.load();
  if (!now && at - seen < 1000) return;
  if (!last_ms.compare_exchange_strong(seen, at) && !now) return;
  malloc_trim(0);
}

}  // namespace platform
