// The framework's GTK entry points, reached through the module beside the
// executable. The module is opened once, on the first call; a program that never
// opens a window or a tray never maps GTK or WebKit.

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>

#include "module.h"

namespace webview {

namespace {

struct Loaded {
  const detail::ModuleTable* table = nullptr;
  std::string error;
};

std::string own_folder() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::string p(path, static_cast<size_t>(n));
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

Loaded open_module() {
  Loaded r;
  const std::string folder = own_folder();
  if (folder.empty()) {
    r.error = "the program's own folder is unknown";
    return r;
  }
  // Beside the executable in a build tree; in its lib folder in the release layout.
  std::string path = folder + "/" + detail::kModuleFile;
  if (::access(path.c_str(), F_OK) != 0) {
    const std::string in_lib = folder + "/../lib/" + detail::kModuleFile;
    if (::access(in_lib.c_str(), F_OK) == 0) path = in_lib;
  }
  // Never unloaded: GTK and WebKit keep threads and handlers of their own.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    r.error = "cannot load the window framework: " + std::string(why ? why : path);
    return r;
  }
  using Entry = const detail::ModuleTable* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, detail::kModuleEntry));
  const detail::ModuleTable* table = entry ? entry() : nullptr;
  const detail::ModuleTable expected = detail::table_of_this_build();
  if (table == nullptr || table->abi != expected.abi || table->app_options_size != expected.app_options_size ||
      table->tray_options_size != expected.tray_options_size ||
      table->window_options_size != expected.window_options_size) {
    r.error = "the window framework at " + path + " belongs to another build";
    return r;
  }
  r.table = table;
  return r;
}

const Loaded& loaded() {
  static const Loaded l = open_module();
  return l;
}

}  // namespace

std::optional<std::string> try_receive_menu_event() {
  const Loaded& l = loaded();
  return l.table ? l.table->try_receive_menu_event() : std::nullopt;
}

std::optional<TrayEvent> try_receive_tray_event() {
  const Loaded& l = loaded();
  return l.table ? l.table->try_receive_tray_event() : std::nullopt;
}

std::optional<Image> decode_png(std::span<const uint8_t> bytes) {
  const Loaded& l = loaded();
  return l.table ? l.table->decode_png(bytes) : std::nullopt;
}

namespace gtk {

wyq_common::Result<std::shared_ptr<App>> create_app(AppOptions options) {
  const Loaded& l = loaded();
  if (!l.table) return wyq_common::make_error(l.error);
  return l.table->create_app(std::move(options));
}

wyq_common::Result<std::unique_ptr<EventLoop>> create_event_loop() {
  const Loaded& l = loaded();
  if (!l.table) return wyq_common::make_error(l.error);
  return l.table->create_event_loop();
}

}  // namespace gtk

}  // namespace webview
