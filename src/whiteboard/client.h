#pragma once

// The whiteboard clients of the session server: one name per peer cursor drawn on
// the local desktop ("{conn id}-cursor").

#include <string>
#include <vector>

namespace whiteboard::client {

// Starts a detached client thread (the overlay itself comes with the whiteboard).
void start_client_thread();
// Adds the name with a fresh entry when it is not there; an existing entry stays.
void register_client(const std::string& name);
// Removes the name and clears its cursor from the overlay.
void unregister_client(const std::string& name);
bool is_registered(const std::string& name);
size_t client_thread_starts();
std::vector<std::string> registered_names();

}  // namespace whiteboard::client
