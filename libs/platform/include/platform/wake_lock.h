#pragma once

// Keeping the computer awake: logind's inhibitor over the system bus first, then
// the idle inhibitors of the desktop session bus. Every failure degrades the lock
// instead of failing; dropping the lock releases what it holds.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace platform::linux {

// One idle inhibitor of the session bus: where to call "Inhibit", how to undo it.
struct IdleInhibitor {
  std::string_view bus_name;
  std::string_view object_path;
  std::string_view interface;
  std::string_view release_method;
  // The GNOME form (app id, window 0, reason, flags 8); else (application, reason).
  bool gnome_arguments;
};
// Tried in this order.
inline constexpr IdleInhibitor kIdleInhibitors[] = {
    {"org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager", "Uninhibit", true},
    {"org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
     "org.freedesktop.PowerManagement.Inhibit", "UnInhibit", false},
};

class WakeLock {
 public:
  // `display`: the screen must stay on too, which needs the session bus inhibit.
  // `app_name` names the holder to the inhibitors. Blocks up to 3 s per bus call;
  // the caller logs the request, this logs how each step went.
  static WakeLock take(bool display, std::string_view app_name);

  WakeLock(WakeLock&& other) noexcept;
  WakeLock& operator=(WakeLock&& other) noexcept;
  WakeLock(const WakeLock&) = delete;
  WakeLock& operator=(const WakeLock&) = delete;
  ~WakeLock();

  bool has_power_handle() const { return static_cast<bool>(power_); }
  bool has_idle_inhibit() const { return idle_ != nullptr; }
  // Neither a handle nor an inhibit came back: the lock keeps nothing awake.
  bool holds_nothing() const { return !has_power_handle() && !has_idle_inhibit(); }

  struct IdleInhibit;

 private:
  WakeLock() = default;
  void release();

  UniqueFd power_;
  std::unique_ptr<IdleInhibit> idle_;
};

}  // namespace platform::linux
