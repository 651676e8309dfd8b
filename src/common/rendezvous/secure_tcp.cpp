#include "common/rendezvous/secure_tcp.h"

#include <sodium.h>

#include <optional>
#include <vector>

#include "common/rendezvous/rendezvous_recv.h"
#include "pellam_federazione/pellam_federazione.h"
#include "rendezvous.wyq.h"
#include "wyq_common/config/config.h"
#include "wyq_common/tcp/key_exchange.h"
#include "wyq_common/log.h"
#include "wyq_common/timeout.h"

#ifndef PT_BUILTIN_RENDEZVOUS_KEY
#define PT_BUILTIN_RENDEZVOUS_KEY ""
#endif

namespace common {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::common";

using wyq_common::make_error;
using wyq_common::Result;

std::optional<std::vector<uint8_t>> decode_server_key(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  std::vector<uint8_t> out(crypto_sign_PUBLICKEYBYTES + 1);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  if (end != text.data() + text.size() || len != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  out.resize(len);
  // Only the canonical text: padded, and no stray bits in the last character.
  char canonical[sodium_base64_ENCODED_LEN(crypto_sign_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(canonical, sizeof canonical, out.data(), out.size(), sodium_base64_VARIANT_ORIGINAL);
  if (std::string_view(canonical) != text) return std::nullopt;
  return out;
}

// The message of an Ed25519 combined-form signed message, when it verifies.
std::optional<std::vector<uint8_t>> open_signed(std::span<const uint8_t> signed_msg, const std::vector<uint8_t>& pk) {
  if (signed_msg.size() < crypto_sign_BYTES) return std::nullopt;
  std::vector<uint8_t> out(signed_msg.size() - crypto_sign_BYTES);
  unsigned long long len = 0;
  if (crypto_sign_open(out.data(), &len, signed_msg.data(), signed_msg.size(), pk.data()) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace

std::string_view builtin_rendezvous_key() { return PT_BUILTIN_RENDEZVOUS_KEY; }

asio::awaitable<std::string> get_rendezvous_key(bool read_locally) {
  (void)read_locally;
  if (auto fed = pellam_federazione::active_server()) {
    co_return fed->key.empty() ? std::string(builtin_rendezvous_key()) : fed->key;
  }
  std::string key = wyq_common::config::Config::get_option("key");
  if (key.empty()) key = std::string(builtin_rendezvous_key());
  co_return key;
}

asio::awaitable<Result<bool>> secure_tcp_key_exchange(wyq_common::Stream& stream, std::string_view key_text,
                                                      bool log_on, uint64_t timeout_ms) {
  auto server_key = decode_server_key(key_text);
  if (!server_key) co_return make_error("Handshake failed: invalid public key from rendezvous server");

  auto got = co_await wyq_common::timeout(timeout_ms, common::next_frame(stream));
  if (!got) co_return std::unexpected(got.error());
  if (!*got || !**got) co_return false;
  auto msg = rendezvous::RendezvousMessage::parse_from_bytes(***got);
  if (!msg || !msg->has_key_exchange()) co_return false;
  const auto& ex = msg->key_exchange();

  if (ex.keys.size() != 1) co_return make_error("Handshake failed: invalid key exchange message");
  auto opened = open_signed(ex.keys[0].span(), *server_key);
  if (!opened) co_return make_error("Signature mismatch in key exchange");
  auto their = wyq_common::take_their_public_key(*opened);
  if (!their) co_return std::unexpected(their.error());

  const bool marker = ((*their)[31] & 0x80) != 0;
  if (marker || !ex.signed_params.empty()) {
    std::optional<std::vector<uint8_t>> params_opened;
    if (!ex.signed_params.empty()) params_opened = open_signed(ex.signed_params.span(), *server_key);
    auto params = wyq_common::parse_key_exchange_params(std::move(params_opened));
    if (!params) co_return make_error("Missing or invalid signed key exchange parameters");
    const bool same_key = params->key.size() == their->size() &&
                          sodium_memcmp(params->key.data(), their->data(), their->size()) == 0;
    if (!same_key || params->version != ex.version) {
      co_return make_error("Key exchange version or public key does not match its signature");
    }
  }

  auto mine = wyq_common::create_symmetric_key_msg(*their);
  if (!mine) co_return std::unexpected(mine.error());
  const int32_t chosen = ex.version != 0 ? 1 : 0;

  rendezvous::RendezvousMessage answer;
  auto& reply = answer.mut_key_exchange();
  reply.keys.emplace_back(std::span<const uint8_t>(mine->own_public_key));
  reply.keys.emplace_back(std::span<const uint8_t>(mine->sealed_key));
  reply.version = static_cast<uint32_t>(chosen);
  // The session key lives on in `mine` and is wiped when it is dropped, also on failure.
  if (auto sent = co_await wyq_common::timeout_send(timeout_ms, stream, answer); !sent) {
    co_return std::unexpected(sent.error());
  }

  wyq_common::tcp::KeyExchangeTranscript transcript;
  transcript.ephemeral_public_key.assign(mine->own_public_key.begin(), mine->own_public_key.end());
  transcript.responder_public_key.assign(their->begin(), their->end());
  transcript.offered_version = ex.version;
  transcript.chosen_version = chosen;
  if (auto installed = wyq_common::check_key_exchange_version(stream, mine->session_key, transcript, true);
      !installed) {
    co_return std::unexpected(installed.error());
  }
  if (log_on) WLOG_INFO("Connection secured");
  co_return true;
}

asio::awaitable<Result<void>> secure_tcp(wyq_common::Stream& stream, std::string_view key_text) {
  if (wyq_common::config::Config::get_option("allow-websocket") == "Y") co_return Result<void>{};
  auto r = co_await secure_tcp_key_exchange(stream, key_text, true);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

}  // namespace common
