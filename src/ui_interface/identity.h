#pragma once

// The device identity and the permanent password, which the session server owns,
// and moving the device to a new identity with the rendezvous servers' consent.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "channel/slot.h"

namespace ui_interface {

// The server's identity (stored locally when it differs), else the local one. Blocking.
std::string get_id();
// True when the server took the new permanent password. Blocking.
bool set_permanent_password(std::string_view password);
// True when the server says a permanent password is set; false, with a warning, when
// it does not answer: the local file may hold a password the server no longer uses. Blocking.
bool is_permanent_password_set();

// Empty on success, else the reason ("Invalid format", "Too frequent", ...). Blocking:
// runs change_id_async on a loop of its own.
std::string change_id(std::string_view new_id, std::string_view old_id);
asio::awaitable<std::string> change_id_async(std::string new_id, std::string old_id);

// The failure text the tasks of one identity change share; the last one written stays.
using ErrorSlot = channel::Slot<std::string>;

inline constexpr uint64_t kIdChangeTimeoutMs = 18000;

// One server's part of the identity change: asks it to register `new_id` in place
// of `old_id` and writes a refusal or failure into `slot`.
asio::awaitable<void> register_id_with_server(std::string server, std::string old_id, std::string new_id,
                                              std::vector<uint8_t> uuid, std::shared_ptr<ErrorSlot> slot,
                                              uint64_t timeout_ms = kIdChangeTimeoutMs);

}  // namespace ui_interface
