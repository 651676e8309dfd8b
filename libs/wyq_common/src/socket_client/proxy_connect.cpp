#include "socket_client/proxy_hook.h"
#include "wyq_common/proxy/proxy.h"

namespace wyq_common::socket_client::detail {

asio::awaitable<Result<tcp::FramedStream>> connect_via_proxy(const config::Socks5Server& settings, Target target,
                                                             std::optional<TcpEndpoint> local, uint64_t timeout_ms) {
  auto proxy = proxy::Proxy::from_conf(settings, timeout_ms);
  if (!proxy) co_return make_error(proxy.error().to_string());
  // Credentials only as a pair: a name without a password connects without them.
  if (!settings.username.empty() && !settings.password.empty()) proxy->set_auth(settings.username, settings.password);
  proxy::Target through = std::holds_alternative<std::string>(target)
                              ? proxy::Target(std::get<std::string>(std::move(target)))
                              : proxy::Target(std::get<TcpEndpoint>(target));
  co_return co_await proxy->connect(std::move(through), local);
}

}  // namespace wyq_common::socket_client::detail
