#pragma once

// Whether the active user is an account without a login shell (a display
// manager's greeter, for instance), read from the user database.

#include <string_view>

namespace platform {

// Inside a Flatpak sandbox the host's user database is not the one that counts.
bool is_flatpak();

// The login shell of `user` is /bin/false or /usr/sbin/nologin. An unknown user,
// or a database that cannot be read, is not one.
bool is_nologin_user_named(std::string_view user);

// The same for the active desktop user; always false inside Flatpak.
bool is_nologin_user();

}  // namespace platform
