#pragma once

// The user database and the user the desktop session belongs to.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct UserEntry {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string shell;
};

// The user database directly (no shell, no getent); none for an unknown user.
std::optional<UserEntry> user_by_uid(uid_t uid);
std::optional<UserEntry> user_by_name(std::string_view name);

// Name of the real or the effective user; empty when the database has no entry.
std::string real_user_name();
std::string effective_user_name();

// The active desktop user: the source set below, else the session queries
// (linux::active_username).
std::string active_username();
// Replaces how the active user is found (the session queries, or a test).
void set_active_username_source(std::function<std::string()> source);

}  // namespace platform
