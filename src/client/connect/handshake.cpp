#include "client/connect/handshake.h"

#include <sodium.h>

#include <atomic>
#include <utility>

#include "client/connect/handshake_steps.h"
#include "client/session/session_config.h"
#include "handshake.wyq.h"
#include "wyq_common/base64.h"
#include "wyq_common/log.h"
#include "wyq_common/tcp/key_exchange.h"
#include "wyq_common/timeout.h"
#include "wyq_common/webrtc/webrtc_stream.h"

namespace client {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client";

std::atomic<uint64_t>& handshake_timeout() {
  static std::atomic<uint64_t> ms{kHandshakeTimeoutMs};
  return ms;
}

constexpr const char* kInvalidRendezvousKey = "Handshake failed: invalid public key from rendezvous server";
constexpr const char* kInvalidFormat = "Handshake failed: invalid message format";
constexpr const char* kInvalidType = "Handshake failed: invalid message type";

bool is_webrtc(const wyq_common::Stream& stream) { return stream.kind() == wyq_common::Stream::Kind::WebRtc; }

// The fingerprint of the answer this side applied, which the signed id must name.
std::optional<std::string> remote_dtls_fingerprint(wyq_common::Stream& stream) {
  auto fingerprint = stream.sdp_fingerprint(wyq_common::webrtc::Description::Remote);
  if (!fingerprint || fingerprint->empty()) return std::nullopt;
  return std::move(*fingerprint);
}

// The peer's first frame, or the time-out error or kEndedBeforeFirstFrame.
asio::awaitable<Result<wyq_common::Bytes>> first_frame(wyq_common::Stream& stream) {
  auto item = co_await wyq_common::timeout(handshake_timeout().load(), stream.next());
  if (!item) co_return std::unexpected(item.error());
  if (!*item) co_return make_error(kEndedBeforeFirstFrame);
  if (!**item) {
    const std::string& why = (**item).error().message;
    if (why == wyq_common::kDeadlineElapsed) co_return make_error(why);
    // A reset reads as an error here and as the end elsewhere: both end the road.
    WLOG_DEBUG("The peer's stream failed before its first frame: {}", why);
    co_return make_error(kEndedBeforeFirstFrame);
  }
  co_return std::move(***item);
}

asio::awaitable<Result<void>> send_empty(wyq_common::Stream& stream) {
  co_return co_await stream.send(message::Message{});
}

// Seals a fresh session key for the peer's box key, sends it and installs it.
asio::awaitable<Result<void>> send_session_key(wyq_common::Stream& stream, const SignedIdentity& peer,
                                               uint32_t chosen) {
  auto mine = wyq_common::create_symmetric_key_msg(peer.pk);
  if (!mine) co_return std::unexpected(mine.error());
  message::Message reply;
  auto& pk = reply.mut_public_key();
  pk.asymmetric_value = base::wire::Bytes(std::span<const uint8_t>(mine->own_public_key));
  pk.symmetric_value = base::wire::Bytes(std::span<const uint8_t>(mine->sealed_key));
  pk.kx_version = chosen;
  // The session key stays in `mine`, which wipes it when dropped, also on failure.
  if (auto sent = co_await wyq_common::timeout_send(handshake_timeout().load(), stream, reply); !sent) {
    co_return std::unexpected(sent.error());
  }
  wyq_common::tcp::KeyExchangeTranscript transcript;
  transcript.ephemeral_public_key.assign(mine->own_public_key.begin(), mine->own_public_key.end());
  transcript.responder_public_key.assign(peer.pk.begin(), peer.pk.end());
  transcript.offered_version = peer.kx_version;
  transcript.chosen_version = static_cast<int32_t>(chosen);
  co_return wyq_common::check_key_exchange_version(stream, mine->session_key, transcript, true);
}

Result<SignedIdentity> decode_identity(std::span<const uint8_t> body) {
  auto record = handshake::HandshakeIdentity::parse_from_bytes(body);
  if (!record) return make_error(record.error().message());
  if (record->pk.size() != 32) return make_error("Wrong their public length");
  SignedIdentity out;
  out.id = std::move(record->id);
  std::copy(record->pk.data(), record->pk.data() + 32, out.pk.begin());
  out.dtls_fingerprint = std::string(record->dtls_fingerprint.view());
  out.kx_version = record->kx_version;
  return out;
}

}  // namespace

void set_handshake_timeout_ms(uint64_t ms) { handshake_timeout() = ms; }

bool ended_before_first_frame(const wyq_common::Error& e) { return e.message == kEndedBeforeFirstFrame; }

Result<SignedIdentity> verify_signed_key(std::span<const uint8_t> signed_record, std::span<const uint8_t> key) {
  if (sodium_init() < 0) return make_error("Signature mismatch");
  if (key.size() != crypto_sign_PUBLICKEYBYTES || signed_record.size() < crypto_sign_BYTES) {
    return make_error("Signature mismatch");
  }
  std::vector<uint8_t> body(signed_record.size() - crypto_sign_BYTES);
  unsigned long long len = 0;
  if (crypto_sign_open(body.data(), &len, signed_record.data(), signed_record.size(), key.data()) != 0) {
    return make_error("Signature mismatch");
  }
  body.resize(static_cast<size_t>(len));
  return decode_identity(body);
}

namespace handshake_steps {

std::optional<SignPublicKey> rendezvous_public_key(std::string_view key_text) {
  const std::string text = key_text.empty() ? builtin_rendezvous_key() : std::string(key_text);
  auto decoded = wyq_common::base64_decode(text, wyq_common::Base64Alphabet::Standard);
  if (!decoded || decoded->size() != 32) return std::nullopt;
  SignPublicKey key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

std::optional<SignPublicKey> vouched_key(std::span<const uint8_t> signed_peer_key, std::string_view peer_id,
                                         std::string_view key_text) {
  if (signed_peer_key.empty()) return std::nullopt;
  auto server_key = rendezvous_public_key(key_text);
  if (!server_key) return std::nullopt;
  auto record = verify_signed_key(signed_peer_key, *server_key);
  if (!record || record->id != peer_id) return std::nullopt;
  return record->pk;
}

FirstFrame judge_first_frame(std::span<const uint8_t> frame, const SignPublicKey& vouched, std::string_view peer_id,
                             bool webrtc, const std::optional<std::string>& remote_fingerprint) {
  auto msg = message::Message::parse_from_bytes(frame);
  if (!msg) {
    if (webrtc) return Error("WebRTC handshake received a malformed message");
    return FallBack{kInvalidFormat};
  }
  if (!msg->has_signed_id()) {
    if (webrtc) return Error("WebRTC handshake received an unexpected message type");
    return FallBack{kInvalidType};
  }
  auto record = verify_signed_key(msg->signed_id().id.span(), vouched);
  if (!record) {
    if (webrtc) return Error("WebRTC peer identity could not be verified (refusing unbound channel)");
    return FallBack{"pk mismatch, fall back to non-secure", true, true};
  }
  if (record->id != peer_id) {
    if (webrtc) return Error("WebRTC handshake id mismatch (possible MITM)");
    return FallBack{"Handshake failed: sign failure"};
  }
  if (webrtc) {
    if (!remote_fingerprint) return Error("WebRTC DTLS fingerprint unavailable");
    if (record->dtls_fingerprint.empty() || record->dtls_fingerprint != *remote_fingerprint) {
      return Error("WebRTC DTLS fingerprint not bound to peer identity (possible MITM)");
    }
  }
  return Proceed{std::move(*record)};
}

uint32_t choose_kx_version(bool webrtc, uint32_t offered) { return !webrtc && offered != 0 ? 1 : 0; }

}  // namespace handshake_steps

asio::awaitable<Result<std::optional<SignPublicKey>>> secure_peer_handshake(std::vector<uint8_t> signed_peer_key,
                                                                            std::string peer_id,
                                                                            std::string rendezvous_key,
                                                                            wyq_common::Stream& stream) {
  using namespace handshake_steps;
  const bool webrtc = is_webrtc(stream);
  const auto vouched = vouched_key(signed_peer_key, peer_id, rendezvous_key);
  if (!vouched) {
    if (!signed_peer_key.empty()) WLOG_ERROR("{}", kInvalidRendezvousKey);
    if (auto sent = co_await send_empty(stream); !sent) co_return std::unexpected(sent.error());
    co_return std::optional<SignPublicKey>{};
  }

  auto frame = co_await first_frame(stream);
  if (!frame) co_return std::unexpected(frame.error());
  const auto remote = webrtc ? remote_dtls_fingerprint(stream) : std::nullopt;
  auto judged = judge_first_frame(*frame, *vouched, peer_id, webrtc, remote);
  if (auto* err = std::get_if<Error>(&judged)) co_return std::unexpected(std::move(*err));
  if (auto* fall = std::get_if<FallBack>(&judged)) {
    if (fall->info_level) {
      WLOG_INFO("{}", fall->log);
    } else {
      WLOG_ERROR("{}", fall->log);
    }
    message::Message reply;
    if (fall->empty_public_key) reply.mut_public_key();
    if (auto sent = co_await stream.send(reply); !sent) co_return std::unexpected(sent.error());
    co_return vouched;
  }
  const auto& peer = std::get<Proceed>(judged).identity;
  auto keyed = co_await send_session_key(stream, peer, choose_kx_version(webrtc, peer.kx_version));
  if (!keyed) co_return std::unexpected(keyed.error());
  co_return vouched;
}

asio::awaitable<Result<void>> address_peer_handshake(wyq_common::Stream& stream) {
  auto frame = co_await first_frame(stream);
  if (!frame) co_return std::unexpected(frame.error());
  auto msg = message::Message::parse_from_bytes(*frame);
  const char* fault = !msg ? kInvalidFormat : !msg->has_signed_id() ? kInvalidType : nullptr;
  Result<SignedIdentity> peer = make_error(fault ? fault : "");
  if (!fault) {
    // No key vouches for an address: the record is read without its signature,
    // which guards against passive listeners only.
    const auto signed_id = msg->signed_id().id.span();
    if (signed_id.size() < crypto_sign_BYTES) {
      peer = make_error(kInvalidFormat);
    } else {
      peer = decode_identity(signed_id.subspan(crypto_sign_BYTES));
    }
  }
  // A data channel is bound only to a verified identity, never to an address.
  if (!peer || is_webrtc(stream)) {
    if (!peer) WLOG_ERROR("{}", peer.error().message);
    co_return co_await send_empty(stream);
  }
  co_return co_await send_session_key(stream, *peer, handshake_steps::choose_kx_version(false, peer->kx_version));
}

asio::awaitable<void> send_and_log(wyq_common::Stream& stream, message::TestDelay t) {
  if (t.from_client) co_return;
  message::Message msg;
  msg.mut_test_delay() = std::move(t);
  if (auto sent = co_await stream.send(msg); !sent) WLOG_DEBUG("Failed to send test delay: {}", sent.error().message);
}

}  // namespace client
