#include "whiteboard/client.h"

namespace whiteboard::client {

void start_client_thread() {}
void register_client(const std::string&) {}
void unregister_client(const std::string&) {}
bool is_registered(const std::string&) { return false; }
size_t client_thread_starts() { return 0; }
std::vector<std::string> registered_names() { return {}; }

}  // namespace whiteboard::client
