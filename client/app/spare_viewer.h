#pragma once

// The warm spare viewer: a viewer process started ahead (GTK, WebKit and its page
// ready, window hidden, no session) that "Connetti" hands the peer and the password
// on its standard input instead of starting a process. At most one; it learns of
// this process's end when its standard input closes, and ends then.
//
// Threads: any. Its state has one mutex, held while its descriptors move; the
// spare's start after a delay runs on a detached thread.

#include <chrono>
#include <string>
#include <string_view>

namespace main {

// Before a spare starts beside another start (the main window's, a viewer in a
// process of its own): that one has the machine first.
inline constexpr std::chrono::milliseconds kSpareDelay{3000};

// Starts a spare of `exe` unless one is there.
void start_spare(const std::string& exe);
// The same after `delay`, from a thread of its own.
void start_spare_later(const std::string& exe, std::chrono::milliseconds delay);
// Hands the order to the spare when it has said it is ready; false when none is
// (still starting, or gone). A spare handed its order is no longer this module's.
bool hand_to_spare(std::string_view peer_id, std::string_view password);

}  // namespace main
