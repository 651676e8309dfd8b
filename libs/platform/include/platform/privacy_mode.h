#pragma once

// Privacy mode: at most one implementation, chosen by key from a registry of
// creators. Linux registers none, so every query answers "off".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "wyq_common/error.h"

namespace platform::privacy_mode {

class PrivacyMode {
 public:
  virtual ~PrivacyMode() = default;
  virtual void clear() = 0;
  virtual wyq_common::Result<bool> turn_on_privacy(int32_t conn_id) = 0;
  virtual wyq_common::Result<void> turn_off_privacy(int32_t conn_id, std::optional<uint8_t> state) = 0;
  virtual int32_t holder_conn_id() const = 0;
  virtual std::string impl_key() const = 0;
  virtual wyq_common::Result<bool> check_on_conn_id(int32_t conn_id) = 0;
};

using Creator = std::function<std::unique_ptr<PrivacyMode>(const std::string& key)>;

// The registry of creators by implementation key; empty on Linux.
std::map<std::string, Creator>& PRIVACY_MODE_CREATOR();
// The built-in default key: the empty text on Linux.
const std::string& DEFAULT_PRIVACY_MODE_IMPL();
// How the option "privacy-mode-impl-key" is read; installed by the program.
void set_option_reader(std::function<std::string(const std::string&)> reader);

std::optional<int32_t> check_current_impl();
bool is_privacy_mode_on();
std::optional<std::string> current_impl_key();
bool is_current_impl_key(const std::string& key);
std::optional<wyq_common::Result<void>> turn_off(int32_t conn_id, std::optional<uint8_t> state);
// None: no implementation (the caller reports privacy mode as unsupported).
wyq_common::Result<std::optional<bool>> turn_on(int32_t conn_id);
void apply_impl_key_option(const std::string& key);

}  // namespace platform::privacy_mode
