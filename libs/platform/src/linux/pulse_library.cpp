#include "platform/pulse_library.h"

#include <dlfcn.h>

#include <string>

namespace platform::pulse {

namespace {

wyq_common::Result<Library> load() {
  Library lib;
#ifdef PT_PULSE_LINKED
#define PT_PULSE_TAKE(name) lib.name = &::name;
  PT_PULSE_FUNCTIONS(PT_PULSE_TAKE)
#undef PT_PULSE_TAKE
#else
  // The simple interface brings the main library in as its dependency; never
  // unloaded, since streams keep threads of their own.
  void* handle = ::dlopen("libpulse-simple.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return wyq_common::make_error("PulseAudio is not available: " + std::string(why ? why : "libpulse-simple.so.0"));
  }
#define PT_PULSE_FIND(name)                                               \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (lib.name == nullptr) return wyq_common::make_error("PulseAudio is not available: no " #name);
  PT_PULSE_FUNCTIONS(PT_PULSE_FIND)
#undef PT_PULSE_FIND
#endif
  return lib;
}

}  // namespace

wyq_common::Result<const Library*> library() {
  static const wyq_common::Result<Library> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace platform::pulse
