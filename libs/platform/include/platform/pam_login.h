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

// A PAM session of an account, for a child of a fork that is about to become it.
// PAM reads its rules and loads its modules in the parent (begin); the child opens
// the session (credentials, then the session), so that what it sets (resource
// limits, the login uid, the session's scope) applies to the child and what it
// runs, never to the parent. The session is not closed: the child replaces itself
// with the program, and the system ends the session with its processes.
class PamSessionStart {
 public:
  static wyq_common::Result<PamSessionStart> begin(std::string_view user);
  PamSessionStart(PamSessionStart&& other) noexcept;
  PamSessionStart& operator=(PamSessionStart&&) = delete;
  // In the parent: lets the handle go without touching a session.
  ~PamSessionStart();

  // In the child, still as root, before it drops its privileges and execs: the
  // environment the session adds ("NAME=value", null-terminated, never freed), or
  // nothing with the PAM error in `error`. Calls PAM's modules after a fork: meant
  // for that child alone.
  char** open_in_child(int& error);

 private:
  explicit PamSessionStart(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;  // pam_handle_t
};

}  // namespace platform
