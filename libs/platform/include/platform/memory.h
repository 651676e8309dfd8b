#pragma once

// Memory that the allocator keeps after buffers are freed, given back to the system:
// a server whose sessions held large frames must shrink again when they end.

#include <cstddef>

namespace platform {

// Buffers of `bytes` and more get mappings of their own, given back when freed,
// instead of heap the allocator keeps (its threshold would otherwise rise with the
// largest buffer freed so far). Once, at the start of a process.
void map_large_buffers_apart(size_t bytes);

// Gives the free heap of every arena back; at most once a second unless `now`.
void return_freed_memory(bool now);

}  // namespace platform
