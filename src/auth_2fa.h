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

}  // namespace auth_2fa
