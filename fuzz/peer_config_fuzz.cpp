// The per-peer file reader must never crash, what it reads must survive a write
// and a second read unchanged, and a load from disk (with its re-store of secrets
// found in clear) must stay inside a private temporary HOME.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "wyq_common/config/peer_config.h"

namespace {

namespace fs = std::filesystem;
namespace cfg = wyq_common::config;

fs::path& home() {
  static fs::path h;
  return h;
}

void remove_home() {
  std::error_code ec;
  if (!home().empty()) fs::remove_all(home(), ec);
}

std::string fixed_user_default(std::string_view key) {
  if (key == "view_style") return "original";
  if (key == "custom_image_quality") return "50";
  if (key == "show_remote_cursor") return "Y";
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (fs::temp_directory_path() / "pt-fuzz-peer-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  home() = tmpl;
  ::setenv("HOME", tmpl.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  std::atexit(remove_home);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const cfg::UserDefaultLookup ud = fixed_user_default;
  auto record = cfg::PeerConfig::from_toml(text, ud);
  if (record) {
    auto again = cfg::PeerConfig::from_toml(record->to_toml(), ud);
    if (!again || !(*again == *record)) std::abort();
  }

  const fs::path file = cfg::PeerConfig::path("fuzz-peer");
  if (file.empty() || !file.string().starts_with(home().string())) std::abort();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  (void)cfg::PeerConfig::load("fuzz-peer");
  return 0;
}
