#pragma once

// The login digest check. The peer never sends a password: it answers the Hash
// message with SHA-256(SHA-256(password ‖ salt) ‖ challenge), and this module
// tells whether that answer matches the temporary, the permanent or the preset
// password, as the option "verification-method" allows. Ten wrong answers in a
// row (from any peers) replace the temporary password.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "incoming/conn_clock.h"
#include "server/login/recent_sessions.h"

namespace server {

inline constexpr int32_t kTemporaryPasswordFailureLimit = 10;

// What one connection sent and received for its login.
struct LoginChallenge {
  std::string_view salt;             // Hash.salt sent to the peer
  std::string_view challenge;        // Hash.challenge sent to the peer
  std::span<const uint8_t> answer;   // LoginRequest.password
};

// SHA-256(candidate ‖ salt), then check_hashed_password; an empty candidate never matches.
bool check_password(std::string_view candidate, const LoginChallenge& login);
// SHA-256(h1 ‖ challenge) against the answer, which must be 32 bytes.
bool check_hashed_password(std::span<const uint8_t, 32> h1, const LoginChallenge& login);

// Origin of an accepted login, for the connection's login_origin.
inline constexpr uint8_t kLoginOriginTemporary = 2;
inline constexpr uint8_t kLoginOriginPermanent = 3;

// Checks the answer against the passwords the device accepts. `prelogin`: the
// log-on screen fallback (option "allow-logon-screen-password" is "Y" and the
// session is a greeter's or locked), which admits the permanent password under
// "use-temporary-password". A temporary-password match records the session under
// `key` and resets the rotation streak. The login origin on a match, else none.
std::optional<uint8_t> validate_password(const LoginChallenge& login, bool prelogin, const RecentSessionKey& key,
                                         incoming::ConnClock::time_point now);

// success: a temporary-password match; false after every wrong password. The
// 10th consecutive failure since the temporary password last matched or changed
// replaces it and logs the peer address (never the password).
void maybe_rotate_temporary_password(bool success, std::string_view ip);

struct TemporaryPasswordStreak {
  std::mutex mu;
  std::string tracked_password;
  int32_t consecutive_failures = 0;
};
TemporaryPasswordStreak& TEMPORARY_PASSWORD_STREAK();
void clear_temporary_password_streak_for_test();

}  // namespace server
