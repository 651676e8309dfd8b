#pragma once

// Shared helpers of the main library: application name, installation state,
// the custom client configuration, processes of the own executable.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wyq_common/error.h"

namespace common {

// ---- application name ----

std::string get_app_name_copy();
bool has_custom_app_name();
std::string replace_app_name(std::string_view key, std::string_view text,
                             std::optional<std::string_view> arg = std::nullopt);

// ---- the running executable ----

// Target of /proc/self/exe; none when it cannot be read.
std::optional<std::string> current_exe();
// The executable lies under "/usr" or "/nix/store".
bool is_installed();
// The path text, or empty when it is missing and cannot be created.
std::string ensure_directory(const std::string& path);

// ---- settings ----

std::string get_builtin_option(std::string_view key);

// Maps from the dash form of a listed key to the key as listed.
using RoutingMap = std::map<std::string, std::string>;
struct CustomClientRouting {
  RoutingMap display;
  RoutingMap local;
  RoutingMap server;
  RoutingMap builtin;
};
const CustomClientRouting& custom_client_routing();

// Applies one "default-settings" (override=false) or "override-settings" object.
void load_custom_client_settings(const nlohmann::json& settings, const RoutingMap& display,
                                 const RoutingMap& local, const RoutingMap& server,
                                 const RoutingMap& builtin, bool override_settings);

// Reads "custom.txt" beside the executable and applies it; problems are logged.
void read_custom_client_config();
// The same for a given file and verifying key (standard Base64 of 32 bytes).
void read_custom_client_config_from(const std::string& path, std::string_view public_key_b64);

// ---- processes of the own executable ----

// Another process of this executable whose arguments hold `arg`; with `same_user`,
// only processes of the effective user. Found by /proc/PID/exe, never by name.
bool is_other_instance_running(std::string_view arg, bool same_user);
// Pids of processes of this executable whose arguments hold `arg`.
std::vector<pid_t> find_own_processes(std::string_view arg, std::optional<uid_t> uid);
// Starts the own program with the arguments; does not wait for it.
wyq_common::Result<pid_t> spawn_self(const std::vector<std::string>& args);

// ---- server addresses and ports ----

// The port of "host:port" or "[v6]:port" moved by `delta`; any other text unchanged.
std::string increase_port(std::string_view address, int32_t delta);
// The server, or the build's fall-back rendezvous server when it is empty.
std::string or_cached_server(std::string_view server);
// The management API base: the configured value, else derived from the rendezvous server.
std::string get_api_server_from(std::string_view api, std::string_view custom_rendezvous_server);

// ---- management API ----

// POSTs `body` with one header line; the response body or an error.
wyq_common::Result<std::string> post_request_sync(const std::string& url, const std::string& body,
                                                  const std::string& header);
std::string get_api_server(std::string_view api, std::string_view custom_rendezvous_server);

}  // namespace common
