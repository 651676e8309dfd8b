#pragma once

// libcurl, opened on the first request or URL it reads: linked, it brings about
// twenty libraries (Kerberos, LDAP, SSH, RTMP, GnuTLS and theirs) into every
// process of the program at start-up, and only HTTP uses it. The sanitizer tree
// links it instead (PT_CURL_LINKED), as it does the window framework.

#include <curl/curl.h>

#include "wyq_common/error.h"

namespace wyqs_http::curl_library {

#define PT_CURL_FUNCTIONS(X)                                                                                    \
  X(curl_global_init)                                                                                           \
  X(curl_easy_init)                                                                                             \
  X(curl_easy_setopt)                                                                                           \
  X(curl_easy_perform) X(curl_easy_getinfo) X(curl_easy_cleanup) X(curl_easy_strerror) X(curl_free)             \
      X(curl_slist_append) X(curl_slist_free_all) X(curl_share_init) X(curl_share_setopt) X(curl_share_cleanup) \
          X(curl_url) X(curl_url_cleanup) X(curl_url_get) X(curl_url_set) X(curl_url_strerror)

// Each entry point under its own name.
struct Library {
#define PT_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  PT_CURL_FUNCTIONS(PT_CURL_MEMBER)
#undef PT_CURL_MEMBER
};

// The entry points, opened and globally initialised once, or why there are none.
wyq_common::Result<const Library*> library();
// The same, null when there are none (for callers that only read URLs).
const Library* loaded();

}  // namespace wyqs_http::curl_library
