#pragma once

// The viewer process's session slots: its remote-screen session, its file panel,
// and a once-set copy of the first remote-screen session (for switching back).

#include <mutex>
#include <optional>
#include <utility>

#include "client/session/session.h"

namespace pellam_viewer {

template <class T>
struct Slot {
  std::mutex mu;
  std::optional<T> value;
  std::optional<T> get() {
    std::lock_guard lock(mu);
    return value;
  }
  void set(std::optional<T> v) {
    std::lock_guard lock(mu);
    value = std::move(v);
  }
  // Empties the slot, handing over what it held.
  std::optional<T> take() {
    std::lock_guard lock(mu);
    return std::exchange(value, std::nullopt);
  }
  // Fills an empty slot; a filled one keeps its value. True when it filled it.
  bool set_once(T v) {
    std::lock_guard lock(mu);
    if (value) return false;
    value = std::move(v);
    return true;
  }
};

Slot<client::session::Session>& SCREEN_SESSION();
Slot<client::session::Session>& FILES_SESSION();
// Set once (`Slot::set_once`); later sets keep the first.
Slot<client::session::Session>& SWITCH_BACK_SESSION();

}  // namespace pellam_viewer
