// The two-factor record and its RFC 6238 checker.

#include "server/login/auth_2fa.h"

#include <sodium.h>

#include <array>
#include <cctype>
#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "channel/slot.h"
#include "platform/thread.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"
#include "wyqs_http/http_client.h"

namespace auth_2fa {
namespace {

using json = nlohmann::json;
using wyq_common::make_error;

constexpr std::array<std::string_view, 4> kFieldNames = {"name", "secret", "digits", "created_at"};
enum Field : int { kName = 0, kSecret = 1, kDigits = 2, kCreatedAt = 3, kUnknown = -1, kNone = -2, kExtra = -3 };

// Reads the record event by event, so that a key given twice, a missing key and
// the number kinds are seen, and skipped values of any depth cost no recursion.
class InfoReader final : public nlohmann::json_sax<json> {
 public:
  TOTPInfo info;
  std::string error;
  bool done = false;

  bool null() override { return value(Kind::Other); }
  bool boolean(bool) override { return value(Kind::Other); }
  bool number_integer(number_integer_t v) override {
    signed_ = v;
    return value(Kind::Signed);
  }
  bool number_unsigned(number_unsigned_t v) override {
    unsigned_ = v;
    return value(Kind::Unsigned);
  }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Other); }
  bool string(string_t& v) override {
    string_ = std::move(v);
    return value(Kind::String);
  }
  bool binary(binary_t&) override { return value(Kind::Other); }

  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override {
    if (skip_ > 0) return close_skipped();
    for (size_t i = 0; i < kFieldNames.size(); ++i) {
      if (!seen_[i]) return fail(fmt::format("missing field `{}`", kFieldNames[i]));
    }
    done = true;
    return true;
  }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    field_ = kUnknown;
    for (size_t i = 0; i < kFieldNames.size(); ++i) {
      if (k == kFieldNames[i]) field_ = static_cast<int>(i);
    }
    if (field_ >= 0 && seen_[field_]) return fail(fmt::format("duplicate field `{}`", k));
    return true;
  }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override {
    if (skip_ > 0) return close_skipped();
    if (in_secret_) {
      in_secret_ = false;
      return filled(kSecret);
    }
    if (position_ < 4) return fail(fmt::format("invalid length {}, expected 4 values", position_));
    done = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error.empty()) error = e.what();
    return false;
  }

 private:
  enum class Mode { Before, Object, Array };
  enum class Kind { Signed, Unsigned, String, Other };

  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
  // The field the next value fills.
  int slot() const {
    if (mode_ == Mode::Object) return field_;
    return position_ < 4 ? position_ : kExtra;
  }
  bool filled(int field) {
    if (field >= 0) seen_[field] = true;
    if (mode_ == Mode::Array) ++position_;
    field_ = kNone;
    return true;
  }
  bool type_error(int field) {
    if (field == kExtra) return fail("invalid length, expected 4 values");
    static constexpr std::array<std::string_view, 4> expected = {"a string", "an array of bytes", "an unsigned integer",
                                                                 "a 64-bit integer"};
    return fail(fmt::format("invalid type for `{}`, expected {}", kFieldNames[field], expected[field]));
  }
  bool open(bool array) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (mode_ == Mode::Before) {
      mode_ = array ? Mode::Array : Mode::Object;
      return true;
    }
    if (in_secret_) return fail("invalid type in `secret`, expected a number from 0 to 255");
    const int field = slot();
    if (field == kUnknown) {
      skip_ = 1;
      return true;
    }
    if (array && field == kSecret) {
      in_secret_ = true;
      return true;
    }
    return type_error(field);
  }
  bool close_skipped() {
    if (--skip_ == 0) return filled(kUnknown);
    return true;
  }
  bool value(Kind kind) {
    if (skip_ > 0) return true;
    if (mode_ == Mode::Before) return fail("invalid type, expected an object or an array");
    if (in_secret_) {
      if (kind != Kind::Unsigned || unsigned_ > 255)
        return fail("invalid value in `secret`, expected a number from 0 to 255");
      info.secret.push_back(static_cast<uint8_t>(unsigned_));
      return true;
    }
    const int field = slot();
    switch (field) {
      case kUnknown: return filled(kUnknown);
      case kName:
        if (kind != Kind::String) return type_error(field);
        info.name = std::move(string_);
        return filled(field);
      case kDigits:
        if (kind != Kind::Unsigned) return type_error(field);
        info.digits = unsigned_;
        return filled(field);
      case kCreatedAt:
        if (kind == Kind::Signed) {
          info.created_at = signed_;
        } else if (kind == Kind::Unsigned && unsigned_ <= uint64_t(std::numeric_limits<int64_t>::max())) {
          info.created_at = static_cast<int64_t>(unsigned_);
        } else {
          return type_error(field);
        }
        return filled(field);
      default: return type_error(field);
    }
  }

  Mode mode_ = Mode::Before;
  int field_ = kNone;
  int position_ = 0;
  int skip_ = 0;
  bool in_secret_ = false;
  bool seen_[4] = {false, false, false, false};
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  std::string string_;
};

int64_t wall_clock_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Result<TOTPInfo> parse_totp_info(std::string_view text) {
  InfoReader reader;
  const bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true);
  if (!ok || !reader.done) {
    return make_error("invalid 2fa record: " + (reader.error.empty() ? std::string("bad JSON") : reader.error));
  }
  return std::move(reader.info);
}

std::string totp_info_to_json(const TOTPInfo& info) {
  nlohmann::ordered_json out;
  out["name"] = info.name;
  out["secret"] = info.secret;
  out["digits"] = info.digits;
  out["created_at"] = info.created_at;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Totp::Secret::~Secret() {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

Result<Totp> Totp::create(std::vector<uint8_t> secret, uint64_t digits, std::string account_name) {
  auto held = std::make_shared<Secret>();
  held->bytes = std::move(secret);
  if (digits < 6 || digits > 8) return make_error(fmt::format("2fa digits must be 6, 7 or 8, not {}", digits));
  if (held->bytes.size() < kMinSecretBytes) {
    return make_error(
        fmt::format("2fa secret has {} bits, at least {} are needed", held->bytes.size() * 8, kMinSecretBytes * 8));
  }
  if (kIssuer.find(':') != std::string_view::npos) return make_error("2fa issuer must not contain ':'");
  if (account_name.find(':') != std::string::npos) return make_error("2fa account name must not contain ':'");
  return Totp(std::move(held), static_cast<uint32_t>(digits), std::move(account_name));
}

std::string Totp::code_at_step(uint64_t step) const {
  std::array<uint8_t, 8> counter{};
  for (int i = 7; i >= 0; --i, step >>= 8) counter[static_cast<size_t>(i)] = static_cast<uint8_t>(step & 0xff);
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  const auto& key = secret_->bytes;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter.data(), counter.size(), mac.data(),
           &mac_len) == nullptr ||
      mac_len != 20) {
    // Only an allocation failure gets here; a code nobody can type refuses every attempt.
    sodium_memzero(mac.data(), mac.size());
    return std::string();
  }
  const size_t offset = mac[19] & 0x0f;
  uint32_t binary = (uint32_t(mac[offset] & 0x7f) << 24) | (uint32_t(mac[offset + 1]) << 16) |
                    (uint32_t(mac[offset + 2]) << 8) | uint32_t(mac[offset + 3]);
  sodium_memzero(mac.data(), mac.size());
  uint32_t modulus = 1;
  for (uint32_t i = 0; i < digits_; ++i) modulus *= 10;
  return fmt::format("{:0{}}", binary % modulus, digits_);
}

std::optional<std::string> Totp::generate(int64_t unix_seconds) const {
  if (unix_seconds < 0) return std::nullopt;
  return code_at_step(static_cast<uint64_t>(unix_seconds / kTimeStepSeconds));
}

std::optional<std::string> Totp::generate_current() const { return generate(wall_clock_seconds()); }

bool Totp::check(std::string_view code, int64_t unix_seconds) const {
  if (unix_seconds < 0 || code.size() != digits_) return false;
  const uint64_t step = static_cast<uint64_t>(unix_seconds / kTimeStepSeconds);
  bool matched = false;
  for (uint64_t s : {step - 1, step, step + 1}) {
    if (s == std::numeric_limits<uint64_t>::max() && step == 0) continue;  // no step before the first
    std::string expected = code_at_step(s);
    if (expected.size() == code.size() && sodium_memcmp(expected.data(), code.data(), code.size()) == 0) {
      matched = true;
    }
    sodium_memzero(expected.data(), expected.size());
  }
  return matched;
}

Result<bool> Totp::check_current(std::string_view code) const {
  const int64_t now = wall_clock_seconds();
  if (now < 0) return make_error("the system clock reads before 1970");
  return check(code, now);
}

Result<Totp> get_2fa(std::optional<std::string_view> raw) {
  std::string text = raw ? std::string(*raw) : wyq_common::config::Config::get_option("2fa");
  auto info = parse_totp_info(text);
  if (!info) return std::unexpected(info.error());
  auto opened = wyq_common::password_security::decrypt_vec_or_original(info->secret);
  if (!opened.decrypted) {
    if (!opened.value.empty()) sodium_memzero(opened.value.data(), opened.value.size());
    return make_error("decrypt_vec_or_original 2fa secret failed");
  }
  return Totp::create(std::move(opened.value), info->digits, std::move(info->name));
}

// ---- the notice through a Telegram bot ----

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";
constexpr std::string_view kDefaultTelegramApi = "https://api.telegram.org";
constexpr std::string_view kMask = "***";

channel::Slot<std::string>& telegram_base() {
  static channel::Slot<std::string> base{std::string(kDefaultTelegramApi)};
  return base;
}

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

// The token goes into the path as one segment whatever it holds.
std::string path_segment(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : raw) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string scrub(std::string text, const std::string& token) {
  if (token.empty()) return text;
  text = text::replace_all(text, token, kMask);
  std::string encoded = path_segment(token);
  if (encoded != token) text = text::replace_all(text, encoded, kMask);
  return text;
}

Result<std::string> string_field(const json& v, std::string_view name) {
  if (!v.is_string()) return make_error(fmt::format("invalid type for `{}`, expected a string", name));
  return v.get<std::string>();
}

}  // namespace

TelegramBot::~TelegramBot() { wipe(token); }
TelegramNotice::~TelegramNotice() { wipe(text); }

Result<TelegramBot> parse_telegram_bot(std::string_view text) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return make_error("invalid JSON");
  TelegramBot bot;
  if (v.is_array()) {
    if (v.size() != 2) return make_error(fmt::format("invalid length {}, expected 2 values", v.size()));
    auto token = string_field(v[0], "token");
    if (!token) return std::unexpected(token.error());
    auto chat = string_field(v[1], "chat_id");
    if (!chat) return std::unexpected(chat.error());
    bot.token = std::move(*token);
    bot.chat_id = std::move(*chat);
    return bot;
  }
  if (!v.is_object()) return make_error("invalid type, expected an object or an array");
  for (std::string_view name : {"token", "chat_id"}) {
    auto it = v.find(name);
    if (it == v.end()) return make_error(fmt::format("missing field `{}`", name));
    auto field = string_field(*it, name);
    if (!field) return std::unexpected(field.error());
    (name == "token" ? bot.token : bot.chat_id) = std::move(*field);
  }
  return bot;
}

std::string telegram_message_text(std::string_view code, std::string_view device_id, std::string_view peer_address) {
  return fmt::format(
      "2FA code: {}\n\nA new connection has been established to your device with ID {}. The source IP address is {}.",
      code, device_id, peer_address);
}

void set_telegram_api_base(std::string base) {
  telegram_base().set(base.empty() ? std::string(kDefaultTelegramApi) : std::move(base));
}

std::string telegram_api_base() { return telegram_base().get(); }

std::optional<TelegramNotice> prepare_telegram_notice(const std::optional<Totp>& two_factor,
                                                      std::string_view peer_address, int64_t unix_seconds) {
  if (!two_factor) return std::nullopt;
  std::string raw = wyq_common::config::Config::get_option("bot");
  if (raw.empty()) return std::nullopt;
  auto bot = parse_telegram_bot(raw);
  wipe(raw);
  if (!bot) {
    WLOG_AT(wyq_common::log::Level::Error, kLogTarget, "Failed to get telegram bot: {}", bot.error().message);
    return std::nullopt;
  }
  auto opened = wyq_common::password_security::decrypt_vec_or_original(
      std::span(reinterpret_cast<const uint8_t*>(bot->token.data()), bot->token.size()));
  std::string token(opened.value.begin(), opened.value.end());
  if (!opened.value.empty()) sodium_memzero(opened.value.data(), opened.value.size());
  // A sealed token that does not open comes back unchanged and still looks sealed.
  const bool failed = !opened.decrypted && !bot->token.empty() && !opened.should_store;
  if (failed || !text::is_valid_utf8(token)) {
    wipe(token);
    WLOG_AT(wyq_common::log::Level::Error, kLogTarget, "Failed to get telegram bot: {}",
            "decrypt_vec_or_original telegram bot token failed");
    return std::nullopt;
  }
  wipe(bot->token);
  bot->token = std::move(token);
  auto code = two_factor->generate(unix_seconds);
  if (!code) return std::nullopt;
  TelegramNotice notice;
  notice.text = telegram_message_text(*code, wyq_common::config::Config::get_id(), peer_address);
  wipe(*code);
  notice.bot = std::move(*bot);
  return notice;
}

Result<void> post_telegram_notice(const TelegramNotice& notice) {
  const std::string& token = notice.bot.token;
  std::string url = telegram_api_base() + "/bot" + path_segment(token) + "/sendMessage";
  // Bytes that are not UTF-8 are replaced: dump() would throw on them.
  std::string body =
      json{{"chat_id", notice.bot.chat_id}, {"text", notice.text}}.dump(-1, ' ', false, json::error_handler_t::replace);
  namespace http = wyqs_http::http_client;
  auto client = http::build_blocking_client(wyq_common::tls::TlsType::Builtin, false);
  auto answer = client->request("POST", url, {"Content-Type: application/json"}, body);
  wipe(url);
  wipe(body);
  if (!answer) return make_error(scrub(answer.error().message, token));
  if (answer->status < 200 || answer->status > 299) {
    return make_error(scrub(fmt::format("HTTP status {}: {}", answer->status, text::utf8_lossy(answer->body)), token));
  }
  return {};
}

void send_2fa_code_to_telegram_bot(const std::optional<Totp>& two_factor, std::string_view peer_address) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto notice = prepare_telegram_notice(two_factor, peer_address, now);
  if (!notice) return;
  // Not tied to the session: a session that ends first does not cancel it.
  platform::spawn_detached_thread([notice = std::move(*notice)] {
    auto sent = post_telegram_notice(notice);
    if (!sent) {
      WLOG_AT(wyq_common::log::Level::Error, kLogTarget, "Failed to send 2fa code to telegram bot: {}",
              sent.error().message);
    }
  });
}

}  // namespace auth_2fa
