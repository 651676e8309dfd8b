#include "wyqs_http/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace wyqs_http::curl_library {

namespace {

wyq_common::Result<Library> load() {
  Library lib;
#ifdef PT_CURL_LINKED
#define PT_CURL_TAKE(name) lib.name = &::name;
  PT_CURL_FUNCTIONS(PT_CURL_TAKE)
#undef PT_CURL_TAKE
#else
  // Never unloaded: its TLS library keeps process-wide state once initialised.
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return wyq_common::make_error("HTTP is not available: " + std::string(why ? why : "libcurl.so.4"));
  }
#define PT_CURL_FIND(name)                                                \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (lib.name == nullptr) return wyq_common::make_error("HTTP is not available: no " #name);
  PT_CURL_FUNCTIONS(PT_CURL_FIND)
#undef PT_CURL_FIND
#endif
  // Not thread-safe, so done here once, under the static's own guard.
  if (const CURLcode rc = lib.curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return wyq_common::make_error(std::string("HTTP is not available: ") + lib.curl_easy_strerror(rc));
  }
  return lib;
}

}  // namespace

wyq_common::Result<const Library*> library() {
  // Kept past the static destructors: detached workers may still make requests.
  static const wyq_common::Result<Library>& opened = *new wyq_common::Result<Library>(load());
  if (!opened) return std::unexpected(opened.error());
  return &*opened;
}

const Library* loaded() {
  auto lib = library();
  return lib ? *lib : nullptr;
}

}  // namespace wyqs_http::curl_library
