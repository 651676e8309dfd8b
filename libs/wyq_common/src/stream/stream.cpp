#include <sodium.h>

#include <fmt/format.h>

#include "wyq_common/kcp_stream/kcp_stream.h"
#include "wyq_common/stream/stream.h"
#include "wyq_common/timeout.h"
#include "wyq_common/webrtc/webrtc_stream.h"
#include "wyq_common/websocket/ws_stream.h"

namespace wyq_common {

namespace {

template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

}  // namespace

Stream::Stream(Tcp framed) : v_(std::move(framed)) {}
Stream::Stream(WebSocket ws) : v_(std::move(ws)) {}
Stream::Stream(WebRtc rtc) : v_(std::move(rtc)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

asio::awaitable<Result<void>> Stream::send_raw(Bytes bytes) {
  if (auto* t = std::get_if<Tcp>(&v_)) co_return co_await t->send_bytes(std::move(bytes));
  if (auto* w = std::get_if<WebSocket>(&v_)) co_return co_await (*w)->send_bytes(std::move(bytes));
  co_return co_await std::get<WebRtc>(v_)->send(std::move(bytes));
}

asio::awaitable<Result<void>> Stream::send_bytes(Bytes bytes) {
  if (auto* t = std::get_if<Tcp>(&v_)) co_return co_await t->send_plain(std::move(bytes));
  if (auto* w = std::get_if<WebSocket>(&v_)) co_return co_await (*w)->send_plain(std::move(bytes));
  co_return co_await std::get<WebRtc>(v_)->send(std::move(bytes));
}

asio::awaitable<NextItem> Stream::next() {
  if (auto* t = std::get_if<Tcp>(&v_)) co_return co_await t->next();
  if (auto* w = std::get_if<WebSocket>(&v_)) co_return co_await (*w)->next();
  co_return co_await std::get<WebRtc>(v_)->recv();
}

namespace {

asio::awaitable<Result<NextItem>> next_as_result(Stream& stream) { co_return co_await stream.next(); }

}  // namespace

asio::awaitable<NextItem> Stream::next_timeout(uint64_t ms) {
  if (auto* t = std::get_if<Tcp>(&v_)) co_return co_await t->next_timeout(ms);
  if (auto* w = std::get_if<WebSocket>(&v_)) co_return co_await (*w)->next_timeout(ms);
  auto r = co_await timeout(ms, next_as_result(*this));
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

void Stream::set_send_timeout(uint64_t ms) {
  std::visit(
      Overload{[&](Tcp& t) { t.set_send_timeout(ms); }, [&](WebSocket& w) { w->set_send_timeout(ms); }, [](WebRtc&) {}},
      v_);
}

void Stream::set_raw() {
  std::visit(Overload{[](Tcp& t) { t.set_raw(); }, [](WebSocket& w) { w->drop_key(); }, [](WebRtc&) {}}, v_);
}

void Stream::set_frame_limit(size_t bytes) {
  std::visit(Overload{[&](Tcp& t) { t.set_frame_limit(bytes); }, [&](WebSocket& w) { w->set_frame_limit(bytes); },
                      [&](WebRtc& r) { r->set_frame_limit(bytes); }},
             v_);
}

void Stream::set_frame_budget(std::shared_ptr<tcp::FrameBudget> budget) {
  std::visit(Overload{[&](Tcp& t) { t.set_frame_budget(std::move(budget)); },
                      [&](WebSocket& w) { w->set_frame_budget(std::move(budget)); },
                      [&](WebRtc& r) { r->set_frame_budget(std::move(budget)); }},
             v_);
}

asio::awaitable<std::optional<bool>> Stream::await_webrtc() {
  if (auto* r = std::get_if<WebRtc>(&v_)) co_return (*r)->is_relayed_route();
  co_return std::nullopt;
}

asio::awaitable<void> Stream::shutdown() {
  if (auto* t = std::get_if<Tcp>(&v_)) co_await t->transport().shutdown();
}

asio::awaitable<bool> Stream::drain(std::chrono::milliseconds limit) {
  auto* t = std::get_if<Tcp>(&v_);
  auto* over = t ? dynamic_cast<kcp_stream::KcpStream*>(&t->transport()) : nullptr;
  if (over == nullptr) co_return false;
  co_await over->drain(limit);
  co_return true;
}

Stream::Kind Stream::kind() const {
  return std::visit(Overload{[](const Tcp&) { return Kind::Tcp; }, [](const WebSocket&) { return Kind::WebSocket; },
                             [](const WebRtc&) { return Kind::WebRtc; }},
                    v_);
}

namespace {

constexpr const char* kNotWebRtc = "not a WebRTC stream";

}  // namespace

asio::awaitable<Result<std::string>> Stream::local_dtls_fingerprint() const {
  const auto* r = std::get_if<WebRtc>(&v_);
  if (r == nullptr || !*r) co_return make_error(kNotWebRtc);
  co_return co_await (*r)->local_dtls_fingerprint();
}

Result<std::string> Stream::sdp_fingerprint(webrtc::Description which) const {
  const auto* r = std::get_if<WebRtc>(&v_);
  if (r == nullptr || !*r) return make_error(kNotWebRtc);
  return (*r)->sdp_fingerprint(which);
}

std::optional<uint64_t> Stream::bytes_received() const {
  const auto* r = std::get_if<WebRtc>(&v_);
  if (r == nullptr || !*r) return std::nullopt;
  return (*r)->bytes_received();
}

bool Stream::is_secured() const {
  return std::visit(Overload{[](const Tcp& t) { return t.has_key(); }, [](const WebSocket& w) { return w->has_key(); },
                             [](const WebRtc& r) { return r->key_exchanged(); }},
                    v_);
}

std::optional<TcpEndpoint> Stream::local_addr() const {
  return std::visit(
      Overload{[](const Tcp& t) -> std::optional<TcpEndpoint> { return t.local_addr(); },
               [](const WebSocket& w) { return w->local_addr(); },
               [](const WebRtc&) -> std::optional<TcpEndpoint> { return std::nullopt; }},
      v_);
}

Result<void> check_key_exchange_version(Stream& stream, tcp::SessionKey& session_key,
                                        const tcp::KeyExchangeTranscript& transcript, bool initiator) {
  auto wipe = [&] { sodium_memzero(session_key.data(), session_key.size()); };
  const int32_t version = transcript.chosen_version;
  if (version != 0 && version != 1) {
    wipe();
    return make_error(fmt::format("unsupported key exchange version {}", version));
  }
  if (auto* rtc = std::get_if<Stream::WebRtc>(&stream.v_)) {
    wipe();
    if (version == 1) return make_error("key exchange version 1 does not apply to WebRTC");
    (*rtc)->set_key_exchanged(true);
    return {};
  }
  tcp::Encrypt encrypt;
  if (version == 0) {
    encrypt = tcp::Encrypt(session_key);
    wipe();
  } else {
    auto split = tcp::derive_split_keys(session_key, initiator, transcript);
    if (!split) return std::unexpected(split.error());
    encrypt = std::move(*split);
  }
  if (auto* t = std::get_if<Stream::Tcp>(&stream.v_)) {
    t->set_key(std::move(encrypt));
  } else {
    std::get<Stream::WebSocket>(stream.v_)->set_key(std::move(encrypt));
  }
  return {};
}

}  // namespace wyq_common
