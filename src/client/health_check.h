#pragma once

// The health-check connection that accompanies a session when the rendezvous
// server asks for one; it ends when the session drops its handle.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

namespace client {

// Dropping the handle stops the task.
using HcHandle = std::shared_ptr<void>;

std::optional<HcHandle> spawn_hc_connection(asio::any_io_executor executor, std::string rendezvous_server,
                                            std::string token, int32_t feedback);

}  // namespace client
