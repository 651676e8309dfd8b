#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ui_interface/server_settings.h"

namespace brand {

// A brand travels as a JSON document appended to the client's file: the
// document, its length (u32 little-endian) and "PELLAMTN", then at most seven
// zero bytes that readers skip.
inline constexpr std::string_view kMagic = "PELLAMTN";
inline constexpr size_t kTrailerSize = 12;
inline constexpr size_t kMaxTrailingZeros = 7;
inline constexpr uint32_t kMaxDocumentSize = 4 * 1024 * 1024;

// Reads the brand once per process, from $APPIMAGE when it is set, else from the
// running executable; BRAND() calls it.
void load();
// The document of `path`'s payload; null when there is none or it is damaged.
nlohmann::json load_from(const std::string& path);
// The document load() stores: from the AppImage when one is named (even one
// that cannot be read), else from the executable.
nlohmann::json load_for(const std::optional<std::string>& appimage, const std::string& executable);
// The brand configuration of the running image; null when it carries none.
const nlohmann::json& BRAND();

// The document with its 12-byte trailer (no trailing zeros), for carrying the
// payload over to another file; none when the file holds no payload or its
// document is over kMaxDocumentSize, the loader's cap.
std::optional<std::string> read_tail(const std::string& path);

// The brand's fixed server, when its "server" object names a host.
std::optional<ui_interface::ServerSettings> builtin_server_settings(const nlohmann::json& brand);
// The brand's server when the user may not change it: built-in settings and a
// "serverEditable" that is not exactly true.
std::optional<ui_interface::ServerSettings> server_editable(const nlohmann::json& brand);
// The server this build fixes, locked: the brand's locked settings, else those
// compiled in; none when the user chooses the server.
std::optional<ui_interface::ServerSettings> fixed_server_settings(const nlohmann::json& brand = BRAND());

}  // namespace brand
