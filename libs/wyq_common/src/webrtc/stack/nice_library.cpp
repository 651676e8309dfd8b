#include "nice_library.h"

#include <dlfcn.h>

#include <string>

namespace wyq_common::webrtc::stack::nice {

namespace {

Result<Library> load() {
  Library lib;
#ifdef PT_NICE_LINKED
#define PT_NICE_TAKE(name) lib.name = &::name;
  PT_NICE_FUNCTIONS(PT_NICE_TAKE)
#undef PT_NICE_TAKE
#else
  // Never unloaded: the agent's GObject types stay registered with GLib.
  void* handle = ::dlopen("libnice.so.10", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return make_error("ICE is not available: " + std::string(why ? why : "libnice.so.10"));
  }
#define PT_NICE_FIND(name)                                                \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (lib.name == nullptr) return make_error("ICE is not available: no " #name);
  PT_NICE_FUNCTIONS(PT_NICE_FIND)
#undef PT_NICE_FIND
#endif
  return lib;
}

}  // namespace

Result<const Library*> library() {
  // Kept past the static destructors: the loop thread calls through it until exit.
  static const Result<Library>& loaded = *new Result<Library>(load());
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace wyq_common::webrtc::stack::nice
