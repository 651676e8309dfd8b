#pragma once

// Threads of the program: detached, unnamed, with the stack size of the
// "TARNOVEL_MIN_STACK" environment setting (bytes), 2 MiB when it is not set.

#include <cstddef>
#include <functional>

#include "wyq_common/error.h"

namespace platform {

inline constexpr size_t kDefaultThreadStack = 2 * 1024 * 1024;

// The stack size a setting's text gives; the default for no text or a bad one.
size_t parse_stack_size(const char* text);
// The stack size threads get.
size_t thread_stack_size();
// A thread that cannot be created ends the process: nothing can go on without it.
void spawn_detached_thread(std::move_only_function<void()> body);
// For callers that can go on without the thread: the failure is theirs to report.
wyq_common::Result<void> try_spawn_detached_thread(std::move_only_function<void()> body);

}  // namespace platform
