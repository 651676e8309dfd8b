#include "server/login/terminal_user.h"

#include "text/utf8.h"
#include "wyq_common/log.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";
// Longer than any account name the system accepts.
constexpr size_t kLoggedNameChars = 64;

}  // namespace

TerminalUserChoice choose_terminal_user(uid_t server_uid, std::string_view os_user, std::string_view os_password,
                                        std::string_view desktop_user, const OsLoginCheck& check) {
  TerminalUserChoice out;
  // An ordinary user's server can only run its own shells.
  if (server_uid != 0) return out;
  if (!os_user.empty()) {
    const auto entry = platform::user_by_name(os_user);
    // The system checks an account that does not exist too, so that it is refused
    // the same way and in the same time as a wrong password.
    wyq_common::Result<void> verified = wyq_common::make_error("no PAM check");
    if (check) verified = check(os_user, os_password);
    if (verified && !entry) verified = wyq_common::make_error("no such user");
    if (!verified) {
      WLOG_WARN("Terminal OS login of {} refused: {}", text::utf8_excerpt(os_user, kLoggedNameChars),
                verified.error().message);
      out.refusal = kOsLoginFailed;
      out.failed_credential = true;
      return out;
    }
    out.run_as = *entry;
    return out;
  }
  if (!desktop_user.empty()) {
    if (auto entry = platform::user_by_name(desktop_user); entry && entry->uid != 0) {
      out.run_as = std::move(*entry);
      return out;
    }
  }
  out.refusal = kOsLoginRequired;
  return out;
}

}  // namespace server
