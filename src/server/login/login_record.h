#pragma once

// What a connection takes from each login request it processes: the peer's pointer
// colour, the login options, the video acknowledgement choice, and whether this
// request comes from a device trusted to skip the two-factor code.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "message.wyq.h"
#include "wyq_common/config/config.h"

namespace server {

// "enable-trusted-devices" is on unless exactly "N".
bool trusted_devices_enabled(std::string_view option_value);
bool trusted_devices_enabled();

// ARGB colour of the peer's pointer, folded from `my_id` followed by `my_platform`.
uint32_t peer_colour(std::string_view my_id, std::string_view my_platform);

// The first trusted entry with the request's hwid (compared in constant time) is
// younger than 90 days at `now_ms` and names the same id, name and platform.
bool trusted_device_matches(const message::LoginRequest& request,
                            std::span<const wyq_common::config::TrustedDevice> trusted, int64_t now_ms);

struct LoginRecord {
  uint32_t peer_colour = 0xFF000000;
  // A copy of the request's options; absent when it carries none, and the options
  // recorded from an earlier request then stay.
  std::optional<message::OptionMessage> options;
  bool video_ack_required = false;
  // Holds for this request only: store it in a field reset at every login request
  // and read it only where the two-factor code would be demanded.
  bool trusted_device_bypass = false;
};

// `two_factor_required`: a two-factor check stands for this login. The list is read
// only when the bypass can apply.
LoginRecord record_login_request(const message::LoginRequest& request, bool two_factor_required,
                                 bool trusted_enabled,
                                 const std::function<std::vector<wyq_common::config::TrustedDevice>()>& trusted,
                                 int64_t now_ms);
// The same with the configuration's option and list and the real-time clock.
LoginRecord record_login_request(const message::LoginRequest& request, bool two_factor_required);

}  // namespace server
