#pragma once

// Two-factor login with time-based one-time passwords (RFC 6238, HMAC-SHA1,
// 30-second steps). The option "2fa" holds the record as JSON, its secret sealed
// with the device key; get_2fa turns it into the checker a connection keeps.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/error.h"

namespace auth_2fa {

using wyq_common::Result;

inline constexpr std::string_view kIssuer = "Tarnovel Connection";
inline constexpr int64_t kTimeStepSeconds = 30;
inline constexpr size_t kMinSecretBytes = 16;

// The stored record: an object with these keys (any order, others skipped) or an
// array of the four values in this order.
struct TOTPInfo {
  std::string name;
  std::vector<uint8_t> secret;  // sealed form: "00" + Base64 of the device-key blob
  uint64_t digits = 0;
  int64_t created_at = 0;
  bool operator==(const TOTPInfo&) const = default;
};

Result<TOTPInfo> parse_totp_info(std::string_view text);
// The object form.
std::string totp_info_to_json(const TOTPInfo& info);

class Totp {
 public:
  // Checks the parameters: 6 to 8 digits, a secret of at least 128 bits, no ":"
  // in the issuer or the account name. The secret is wiped when the last copy goes.
  static Result<Totp> create(std::vector<uint8_t> secret, uint64_t digits, std::string account_name);

  // The code of the step holding `unix_seconds`; none before the epoch.
  std::optional<std::string> generate(int64_t unix_seconds) const;
  std::optional<std::string> generate_current() const;
  // Accepts the codes of the step holding `unix_seconds` and of the steps either side.
  bool check(std::string_view code, int64_t unix_seconds) const;
  // check() at the wall-clock time; an error when the clock reads before the epoch.
  Result<bool> check_current(std::string_view code) const;

  uint32_t digits() const { return digits_; }
  const std::string& account_name() const { return account_name_; }

 private:
  struct Secret {
    std::vector<uint8_t> bytes;
    ~Secret();
  };
  Totp(std::shared_ptr<const Secret> secret, uint32_t digits, std::string account_name)
      : secret_(std::move(secret)), digits_(digits), account_name_(std::move(account_name)) {}
  std::string code_at_step(uint64_t step) const;

  std::shared_ptr<const Secret> secret_;
  uint32_t digits_ = 6;
  std::string account_name_;
};

// The checker of the option "2fa" (or of `raw`, a JSON text). An error for an
// empty option, bad JSON, a secret that does not open with the device key, or bad
// parameters: then two-factor login is not required.
Result<Totp> get_2fa(std::optional<std::string_view> raw = std::nullopt);

// The login notice through a Telegram bot: the option "bot" holds the record as
// JSON, the token sealed with the device key ("00" prefix) or in the clear.
struct TelegramBot {
  std::string token;
  std::string chat_id;
  TelegramBot() = default;
  TelegramBot(const TelegramBot&) = default;
  TelegramBot(TelegramBot&&) = default;
  TelegramBot& operator=(const TelegramBot&) = default;
  TelegramBot& operator=(TelegramBot&&) = default;
  ~TelegramBot();
};

// The object {"token", "chat_id"} or the array [token, chat_id]; the token as stored.
Result<TelegramBot> parse_telegram_bot(std::string_view text);

std::string telegram_message_text(std::string_view code, std::string_view device_id, std::string_view peer_address);

// Where the Bot API is reached, "https://api.telegram.org" unless a test moves it.
void set_telegram_api_base(std::string base);
std::string telegram_api_base();

// What goes out: the opened token, the chat and the text holding the code.
struct TelegramNotice {
  TelegramBot bot;
  std::string text;
  TelegramNotice() = default;
  TelegramNotice(const TelegramNotice&) = default;
  TelegramNotice(TelegramNotice&&) = default;
  TelegramNotice& operator=(const TelegramNotice&) = default;
  TelegramNotice& operator=(TelegramNotice&&) = default;
  ~TelegramNotice();
};

// The notice for a pending check, or none: no check, no bot, a bad record or a
// token that does not open (logged), or no code at `unix_seconds`.
std::optional<TelegramNotice> prepare_telegram_notice(const std::optional<Totp>& two_factor,
                                                      std::string_view peer_address, int64_t unix_seconds);

// Blocking POST of the notice to sendMessage, directly (never through the
// rendezvous tunnel: the token must not pass another server). A status other
// than 2xx is a failure; no error text carries the token.
Result<void> post_telegram_notice(const TelegramNotice& notice);

// Returns at once; the request runs on a thread of its own and only logs a failure.
void send_2fa_code_to_telegram_bot(const std::optional<Totp>& two_factor, std::string_view peer_address);

}  // namespace auth_2fa
