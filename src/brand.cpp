#include "brand.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

#include "common/identity/build_settings.h"
#include "text/strings.h"

namespace brand {
namespace {

std::string trimmed_member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return {};
  return std::string(text::trim_unicode_space(it->get_ref<const std::string&>()));
}

// The trailer that ends `tail` (after dropping up to seven zeros): the document's
// length and where the trailer starts, or none.
std::optional<std::pair<uint32_t, size_t>> find_trailer(std::string_view tail) {
  size_t zeros = 0;
  while (zeros < kMaxTrailingZeros && zeros < tail.size() && tail[tail.size() - 1 - zeros] == '\0') ++zeros;
  const size_t end = tail.size() - zeros;
  if (end < kTrailerSize) return std::nullopt;
  if (tail.substr(end - kMagic.size(), kMagic.size()) != kMagic) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(tail.data() + end - kTrailerSize);
  const uint32_t n = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return std::pair(n, end - kTrailerSize);
}

nlohmann::json* loaded = nullptr;
std::once_flag load_once;

}  // namespace

nlohmann::json load_from(const std::string& path) {
  const auto payload = read_tail(path);
  if (!payload) return nullptr;
  auto parsed =
      nlohmann::json::parse(std::string_view(*payload).substr(0, payload->size() - kTrailerSize), nullptr, false);
  return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

nlohmann::json load_for(const std::optional<std::string>& appimage, const std::string& executable) {
  // A portable copy carries its brand in the AppImage, never in the unpacked program.
  const std::string& path = appimage ? *appimage : executable;
  return path.empty() ? nlohmann::json(nullptr) : load_from(path);
}

void load() {
  std::call_once(load_once, [] {
    const char* appimage = std::getenv("APPIMAGE");
    std::error_code ec;
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    loaded = new nlohmann::json(load_for(appimage ? std::optional<std::string>(appimage) : std::nullopt, exe));
  });
}

const nlohmann::json& BRAND() {
  load();
  return *loaded;
}

std::optional<std::string> read_tail(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  // Only the window that can hold the trailer, then the document: never the whole file.
  const size_t window = static_cast<size_t>(std::min<uintmax_t>(size, kTrailerSize + kMaxTrailingZeros));
  std::string tail(window, '\0');
  if (!f.seekg(static_cast<std::streamoff>(size - window)) ||
      !f.read(tail.data(), static_cast<std::streamsize>(window)))
    return std::nullopt;
  const auto trailer = find_trailer(tail);
  if (!trailer || trailer->first > kMaxDocumentSize) return std::nullopt;
  const uintmax_t trailer_at = size - window + trailer->second;
  if (trailer_at < trailer->first) return std::nullopt;
  std::string out(trailer->first + kTrailerSize, '\0');
  if (!f.seekg(static_cast<std::streamoff>(trailer_at - trailer->first)) ||
      !f.read(out.data(), static_cast<std::streamsize>(out.size())))
    return std::nullopt;
  return out;
}

std::optional<ui_interface::ServerSettings> builtin_server_settings(const nlohmann::json& brand) {
  if (!brand.is_object()) return std::nullopt;
  auto server = brand.find("server");
  if (server == brand.end() || !server->is_object()) return std::nullopt;
  ui_interface::ServerSettings s;
  s.host = trimmed_member(*server, "host");
  if (s.host.empty()) return std::nullopt;
  s.kind = trimmed_member(*server, "type");
  s.key = trimmed_member(*server, "key");
  s.relay = trimmed_member(*server, "relay");
  s.api = trimmed_member(*server, "api");
  if (s.kind.empty()) s.kind = "pellam";
  return s;
}

std::optional<ui_interface::ServerSettings> server_editable(const nlohmann::json& brand) {
  auto s = builtin_server_settings(brand);
  if (!s) return std::nullopt;
  const auto it = brand.find("serverEditable");
  if (it != brand.end() && *it == true) return std::nullopt;
  return s;
}

std::optional<ui_interface::ServerSettings> fixed_server_settings(const nlohmann::json& brand) {
  if (builtin_server_settings(brand)) return server_editable(brand);
  ui_interface::ServerSettings s{
      std::string(text::trim(build_settings::server_host())), std::string(text::trim(build_settings::server_key())),
      std::string(text::trim(build_settings::server_relay())), std::string(text::trim(build_settings::server_api())),
      std::string(text::trim(build_settings::server_kind()))};
  if (s.host.empty()) return std::nullopt;
  if (s.kind.empty()) s.kind = "pellam";
  return s;
}

}  // namespace brand
