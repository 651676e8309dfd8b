#pragma once

// Where a loop round starts among its sources: at random, so that a source that is
// always ready (a video stream, a file transfer) cannot starve the others. A round
// looks at branch (first + k) % branches for k = 0, 1, ... and handles the first
// that has something.

#include <random>

namespace channel {

// A branch in [0, branches); `branches` is at least 1. Kept out of line: the loops
// are coroutines that may resume on another thread, and a thread-local inlined into
// them would be another thread's.
[[gnu::noinline]] inline int random_start_branch(int branches) {
  thread_local std::minstd_rand gen(std::random_device{}());
  return std::uniform_int_distribution<int>(0, branches - 1)(gen);
}

}  // namespace channel
