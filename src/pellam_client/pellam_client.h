#pragma once

// The device's requests for assistance to the management API.

#include <string>
#include <string_view>

#include <asio.hpp>

#include "wyq_common/error.h"

namespace pellam_client {

// POSTs {"id": <device id>} to "<api>/api/assistance/<action>"; the UI passes
// "request" and "cancel". The error is the text to show.
asio::awaitable<wyq_common::Result<void>> api_post(std::string action);

}  // namespace pellam_client
