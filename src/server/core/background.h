#pragma once

// Threads that live beside the server for the rest of the process.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "channel/slot.h"

namespace server {

// Children the server starts (connection manager, whiteboard); reaped once ended.
using ChildProcesses = channel::Slot<std::vector<pid_t>>;
ChildProcesses& CHILD_PROCESSES();

inline constexpr std::chrono::milliseconds kReapPeriod{100};

// One pass: removes the children that have ended (without blocking); the count removed.
size_t reap_child_processes_once();
// Starts the reaper thread, once per process.
void start_child_reaper();
// Collects `pid` once it ends, on a thread that waits for it alone: for a child
// of a process that may run no reaper (the desktop application's tray).
void reap_when_ended(pid_t pid);

}  // namespace server
