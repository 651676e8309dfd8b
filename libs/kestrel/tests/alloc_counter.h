#pragma once

// Counts operator new calls made by this thread between start and stop, so a
// test can show that a steady-state loop allocates nothing. Instrumented builds
// keep their own allocator: there `available()` is false and tests skip.

#include <cstddef>

namespace kestrel_test {

bool alloc_counter_available();
void alloc_counter_start();
// The allocations of this thread since the matching start.
size_t alloc_counter_stop();

}  // namespace kestrel_test
