#pragma once

// The server federation: the list of federated servers the home server hands out,
// the server the device is registered on while home does not answer, the signature
// on management-API requests and the reading of the home server's answers.
//
// Threads: ACTIVE_SERVER is read anywhere and written only by the watcher thread;
// the signer and the answer handler run on the synchronisation thread. Lock order
// when several are taken: ACTIVE_SERVER, FORCED_RENDEZVOUS_SERVER, the saved value.

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "channel/slot.h"
#include "wyq_common/config/config.h"

namespace pellam_federazione {

struct ServerFed {
  std::string name;
  std::string api;  // the server's identity within the federation
  std::string wyqs;
  std::string relay;
  std::string key;
  bool operator==(const ServerFed&) const = default;
};

struct Elenco {
  std::string home;
  std::vector<ServerFed> servers;
  std::string da;  // normalised API address the list came from; empty when unknown
  bool operator==(const Elenco&) const = default;
};

// Bounds on a list from outside: more servers or a longer text is refused.
inline constexpr size_t kMaxServers = 64;
inline constexpr size_t kMaxListBytes = 64 * 1024;
// Answers longer than this are not read.
inline constexpr size_t kMaxAnswerBytes = 1024 * 1024;

// Strict reading: object or array form, every field a string, no repeated key, one
// bad entry refuses the whole list.
std::optional<Elenco> parse_elenco(std::string_view text);
std::optional<Elenco> elenco_from_json(const nlohmann::json& value);
// Compact, keys in field order, "da" left out when empty.
std::string write_elenco(const Elenco& list);

// The stored list (option "pellam-federation"); none when absent or unreadable.
std::optional<Elenco> load_elenco();

using ActiveServer = channel::Slot<std::optional<ServerFed>, std::shared_mutex>;
// Empty at home; written only by the federation watcher (and tests).
ActiveServer& ACTIVE_SERVER();

std::optional<ServerFed> active_server();
// The active server's api text, trimmed and without trailing "/"; none at home.
std::optional<std::string> active_api_server();

// Comparison form of a management API address.
std::string normalize_api_url(std::string_view url);
// The host of a request URL as the signature names it.
std::string request_host(std::string_view url);

enum class RequestKind : uint8_t { Heartbeat = 0, Sysinfo = 1 };

// The NUL-separated bytes the device signs for a request body.
std::string signed_message(const nlohmann::json& body, RequestKind kind, std::string_view host, uint64_t ts_ms);
// Adds the "pellam" signature member with the given key and time; false (body
// unchanged) when the key pair has the wrong sizes.
bool sign_request_body_with(nlohmann::json& body, RequestKind kind, std::string_view heartbeat_url,
                            const wyq_common::config::KeyPair& pair, uint64_t ts_ms);
// The device's key and the wall clock; on failure the body stays unsigned.
void sign_request_body(nlohmann::json& body, RequestKind kind, std::string_view heartbeat_url);

// Reads a heartbeat or sysinfo answer for a federation list and an identity change.
// Both are taken only from an https API whose certificate was verified
// (`certificate_verified` false for a client that accepts invalid certificates).
// True exactly when the device's identity was changed.
struct Hooks;
bool handle_federation_answer(std::string_view answer, std::string_view heartbeat_url, std::string_view request_id,
                              bool certificate_verified, const Hooks& hooks);

// What the federation needs from the layers above it, handed in by the server's start.
struct Hooks {
  // Makes the rendezvous client reconnect (and register anew).
  std::function<void()> restart_rendezvous;
  // The configured management API address (not the active server's).
  std::function<std::string()> configured_api_server;
};

}  // namespace pellam_federazione
