#include "common/identity/build_settings.h"

#include <cstdlib>

#ifndef PT_CUSTOM_CLIENT_PUBLIC_KEY
#define PT_CUSTOM_CLIENT_PUBLIC_KEY ""
#endif
#ifndef PT_SERVER_SETTINGS_PUBLIC_KEY
#define PT_SERVER_SETTINGS_PUBLIC_KEY ""
#endif
#ifndef PT_SERVER_HOST
#define PT_SERVER_HOST ""
#endif
#ifndef PT_SERVER_KEY
#define PT_SERVER_KEY ""
#endif
#ifndef PT_SERVER_RELAY
#define PT_SERVER_RELAY ""
#endif
#ifndef PT_SERVER_API
#define PT_SERVER_API ""
#endif
#ifndef PT_UPDATE_FEED_URL
#define PT_UPDATE_FEED_URL ""
#endif
#ifndef PT_UPDATE_PUBLIC_KEY
#define PT_UPDATE_PUBLIC_KEY ""
#endif
#ifndef PT_TEST_KEYED
#define PT_TEST_KEYED 0
#endif
#ifndef PT_SERVER_KIND
#define PT_SERVER_KIND ""
#endif

namespace build_settings {

std::string_view custom_client_public_key() { return PT_CUSTOM_CLIENT_PUBLIC_KEY; }
std::string_view server_settings_public_key() { return PT_SERVER_SETTINGS_PUBLIC_KEY; }
std::string_view server_host() { return PT_SERVER_HOST; }
std::string_view server_key() { return PT_SERVER_KEY; }
std::string_view server_relay() { return PT_SERVER_RELAY; }
std::string_view server_api() { return PT_SERVER_API; }
std::string_view server_kind() { return PT_SERVER_KIND; }
std::string_view update_feed_url() { return PT_UPDATE_FEED_URL; }
std::string_view update_public_key() { return PT_UPDATE_PUBLIC_KEY; }
bool test_keyed() { return PT_TEST_KEYED != 0; }
const char* test_knob(const char* name) { return test_keyed() ? std::getenv(name) : nullptr; }

}  // namespace build_settings
