#include "server/terminal_service.h"

namespace server::terminal_service {

wyq_common::Result<TerminalServicePtr> get_or_create_service(const std::string&, bool) { return wyq_common::make_error("no"); }
TerminalServicePtr find_service(std::string_view) { return nullptr; }
size_t service_count() { return 0; }
std::optional<bool> service_is_user(std::string_view) { return std::nullopt; }
void ensure_cleanup_thread() {}
bool cleanup_thread_started() { return false; }
std::unique_ptr<Service> new_terminal_service(const std::string&) { return nullptr; }
void clear_for_test() {}

}  // namespace server::terminal_service
