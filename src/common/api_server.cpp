// The management API address and request entry points used by the commands.

#include "common/app.h"
#include "common/servers.h"
#include "pellam_federazione.h"
#include "wyq_common/config.h"

namespace common {

std::string get_api_server(std::string_view api, std::string_view custom_rendezvous_server) {
  if (wyq_common::config::is_register_device_disabled()) return {};
  std::string url;
  if (auto fed = pellam_federazione::active_api_server()) {
    url = std::move(*fed);
  } else {
    url = get_api_server_from(api, custom_rendezvous_server);
  }
  if (url.ends_with('/')) url.pop_back();
  // An https address on the API port means the default https port, unless the build says otherwise.
  if (url.size() > 5 && url.starts_with("https") && url.ends_with(":21114") &&
      get_builtin_option("allow-https-21114") != "Y") {
    for (size_t at = url.find(":21114"); at != std::string::npos; at = url.find(":21114", at)) {
      url.erase(at, 6);
    }
  }
  return url;
}

}  // namespace common
