// The GTK half reached through the module beside the executable, opened once on
// the first call; never unloaded, since GTK keeps threads and handlers of its own.

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "gtk_sudo/gtk/half.h"
#include "platform/processes.h"

namespace gtk_sudo::gtk_half {

namespace {

wyq_common::Result<const Table*> open_module() {
  const std::optional<std::string> exe = platform::current_exe();
  const size_t slash = exe ? exe->rfind('/') : std::string::npos;
  if (slash == std::string::npos) return wyq_common::make_error("the program's own folder is unknown");
  // Beside the executable in a build tree; in its lib folder in the release layout.
  std::string path = exe->substr(0, slash + 1) + kModuleFile;
  if (::access(path.c_str(), F_OK) != 0) {
    const std::string in_lib = exe->substr(0, slash + 1) + "../lib/" + kModuleFile;
    if (::access(in_lib.c_str(), F_OK) == 0) path = in_lib;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return wyq_common::make_error("cannot load the dialogs: " + std::string(why ? why : path));
  }
  using Entry = const Table* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kModuleEntry));
  const Table* t = entry ? entry() : nullptr;
  const Table expected = table_of_this_build();
  if (t == nullptr || t->abi != expected.abi || t->texts_size != expected.texts_size ||
      t->taker_size != expected.taker_size) {
    return wyq_common::make_error("the dialogs at " + path + " belong to another build");
  }
  return t;
}

}  // namespace

wyq_common::Result<const Table*> table() {
  static const wyq_common::Result<const Table*> loaded = open_module();
  return loaded;
}

}  // namespace gtk_sudo::gtk_half
