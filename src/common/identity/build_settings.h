#pragma once

// Values fixed when the program is built (CMake cache variables; empty by default).

#include <string_view>

namespace build_settings {

// Standard Base64 (44 characters) of the Ed25519 key that signs "custom.txt".
std::string_view custom_client_public_key();
// Standard Base64 of the Ed25519 key that signs encoded server settings strings.
std::string_view server_settings_public_key();

// Server settings a build may fix: host, key, relay, api, kind.
std::string_view server_host();
std::string_view server_key();
std::string_view server_relay();
std::string_view server_api();
std::string_view server_kind();

// The release feed's address (https) and the Base64 text of the minisign
// public-key file whose signatures the updater accepts.
std::string_view update_feed_url();
std::string_view update_public_key();

// The build carries the test key pairs: only such a binary may open its windows
// to test automation.
bool test_keyed();

// A test knob of the environment: its value in a test-keyed build, nothing in a
// release build, which honours no knob whatever its environment says.
const char* test_knob(const char* name);

}  // namespace build_settings
