#pragma once

// An operating-system login checked by the system itself through PAM: the
// account's password and whether the account may log in now.

#include <string_view>

#include "wyq_common/error.h"

namespace platform {

// The PAM service whose rules apply (/etc/pam.d/pellamtarnovel, else "other").
inline constexpr const char* kPamService = "pellamtarnovel";

// Success when PAM authenticates `user` with `password` and its account checks
// pass; the error in the user's words otherwise. Blocks for as long as PAM takes
// (a failed attempt commonly waits about two seconds).
wyq_common::Result<void> verify_os_login(std::string_view user, std::string_view password);

}  // namespace platform
