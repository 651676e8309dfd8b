#pragma once

// The record the webview framework is handed at start: configuration, package
// identity, default icon, embedded page and the grants of the framework's own
// commands. Compiled-in constants only.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "webview/webview.h"
#include "wyq_common/error.h"

namespace main {

// The shell's own version; the program's protocol version is another constant.
inline constexpr std::string_view kShellVersion = "0.4.0";
inline constexpr std::string_view kProductName = "Pellam-Tarnovel";
// Keys the single-instance socket of every copy of the client of one user.
inline constexpr std::string_view kAppIdentifier = "it.pellamtarnovel.client";

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;
  std::string page_dir;
  std::vector<std::string> package_icons;
};

struct SemVer {
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string pre;
  std::string build;
};

struct PackageRecord {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  PackageRecord package;
  webview::Image default_icon;
  webview::Assets assets;
  webview::Grants grants;
};

AppContext app_context(webview::Assets assets);
// app_context on a thread of its own with an 8 MiB stack, waited for.
wyq_common::Result<AppContext> app_context_on_own_thread(webview::Assets assets);
inline constexpr size_t kAppContextStack = 8 * 1024 * 1024;

// The 32x32 window icon used when the brand brings none.
webview::Image default_window_icon();

// The framework commands the pages may call, all granted to "cm", "main" and "viewer".
webview::Grants command_grants();

}  // namespace main
