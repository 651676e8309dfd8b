// The login record of a connection and the trusted-device bypass of the two-factor code.

#include "server/login/login_record.h"

#include <sodium.h>

#include <chrono>

#include "wyq_common/log.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

using wyq_common::config::Config;
using wyq_common::config::TrustedDevice;

bool same_bytes(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  if (a_len != b_len) return false;
  return a_len == 0 || sodium_memcmp(a, b, a_len) == 0;
}

int64_t wall_clock_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

bool trusted_devices_enabled(std::string_view option_value) { return option_value != "N"; }

bool trusted_devices_enabled() { return trusted_devices_enabled(Config::get_option("enable-trusted-devices")); }

uint32_t peer_colour(std::string_view my_id, std::string_view my_platform) {
  uint32_t h = 0;
  for (std::string_view part : {my_id, my_platform}) {
    for (char c : part) h = h * 31 + static_cast<uint8_t>(c);
  }
  return (h & 0x00FF7FFFu) | 0xFF000000u;
}

bool trusted_device_matches(const message::LoginRequest& request, std::span<const TrustedDevice> trusted,
                            int64_t now_ms) {
  if (request.hwid.empty()) return false;
  for (const auto& device : trusted) {
    if (!same_bytes(device.hwid.data(), device.hwid.size(), request.hwid.data(), request.hwid.size())) continue;
    // Only the first entry of that device counts.
    if (device.outdate(now_ms)) return false;
    return device.id == request.my_id && device.name == request.my_name && device.platform == request.my_platform;
  }
  return false;
}

LoginRecord record_login_request(const message::LoginRequest& request, bool two_factor_required,
                                 bool trusted_enabled, const std::function<std::vector<TrustedDevice>()>& trusted,
                                 int64_t now_ms) {
  LoginRecord out;
  out.peer_colour = peer_colour(request.my_id, request.my_platform);
  if (request.option.has()) out.options = *request.option;
  if (two_factor_required && trusted_enabled && !request.hwid.empty() && trusted) {
    const auto list = trusted();
    if (trusted_device_matches(request, list, now_ms < 0 ? 0 : now_ms)) {
      WLOG_INFO("2FA bypassed by trusted devices");
      out.trusted_device_bypass = true;
    }
  }
  out.video_ack_required = request.video_ack_required;
  return out;
}

LoginRecord record_login_request(const message::LoginRequest& request, bool two_factor_required) {
  return record_login_request(request, two_factor_required, trusted_devices_enabled(), &Config::get_trusted_devices,
                              wall_clock_ms());
}

}  // namespace server
