#include "custom_server.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/identity/build_settings.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "wyq_common/base64.h"

namespace custom_server {
namespace {

using json = nlohmann::json;
using wyq_common::make_error;
using wyq_common::Result;

constexpr const char* kParseFailed = "Failed to parse";
constexpr const char* kVerifyFailed = "sign:verify failed";

// Case-insensitive tests are ASCII-only, so that every offset found in the
// lowered text is also a character boundary of the text as written.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr uint32_t kMalformed = 0xFFFFFFFF;

struct Char {
  size_t length;
  uint32_t code_point;
};

// The character at s[i]; a byte that does not start a well-formed UTF-8
// sequence counts as one character of its own.
Char next_char(std::string_view s, size_t i) {
  const auto c = text::utf8_char_at(s, i);
  if (!c) return {1, kMalformed};
  return {c->length, static_cast<uint32_t>(c->value)};
}

std::string reverse_characters(std::string_view s) {
  std::string out(s.size(), '\0');
  size_t back = s.size();
  for (size_t i = 0; i < s.size();) {
    size_t n = next_char(s, i).length;
    back -= n;
    out.replace(back, n, s.substr(i, n));
    i += n;
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
}

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

// Reads the JSON forms of the record event by event, so that a member given
// twice is seen and deep values of unknown members cost no recursion.
class RecordReader final : public json::json_sax_t {
 public:
  CustomServer record;
  std::string error;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr); }
  bool number_integer(number_integer_t) override { return scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
  bool string(string_t& v) override { return scalar(&v); }
  bool binary(binary_t&) override { return scalar(nullptr); }

  bool start_object(std::size_t) override {
    if (skip_ > 0 || (state_ == State::Object && field_ == nullptr)) return enter_skip();
    if (state_ != State::Before) return fail("expected a string");
    state_ = State::Object;
    return true;
  }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    static constexpr std::string_view names[] = {"key", "host", "api", "relay"};
    field_ = nullptr;
    for (size_t i = 0; i < 4; ++i) {
      if (k != names[i]) continue;
      if (seen_[i]) return fail("duplicate field `" + k + "`");
      seen_[i] = true;
      field_ = member(i);
    }
    return true;
  }
  bool end_object() override {
    if (skip_ > 0) return leave_skip();
    state_ = State::Done;
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0 || (state_ == State::Object && field_ == nullptr)) return enter_skip();
    if (state_ != State::Before) return fail("expected a string");
    state_ = State::Array;
    return true;
  }
  bool end_array() override {
    if (skip_ > 0) return leave_skip();
    state_ = State::Done;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error.empty()) error = e.what();
    return false;
  }

 private:
  enum class State { Before, Object, Array, Done };

  std::string* member(size_t i) {
    switch (i) {
      case 0: return &record.key;
      case 1: return &record.host;
      case 2: return &record.api;
      default: return &record.relay;
    }
  }

  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }

  bool scalar(string_t* v) {
    if (skip_ > 0) return true;
    if (state_ == State::Object) {
      if (field_ == nullptr) return true;
      if (v == nullptr) return fail("expected a string");
      *field_ = std::move(*v);
      return true;
    }
    if (state_ == State::Array) {
      if (position_ >= 4) return fail("invalid length, expected at most 4 elements");
      if (v == nullptr) return fail("expected a string");
      *member(position_++) = std::move(*v);
      return true;
    }
    return fail("expected an object or an array");
  }

  bool enter_skip() {
    ++skip_;
    return true;
  }
  bool leave_skip() {
    --skip_;
    return true;
  }

  State state_ = State::Before;
  bool seen_[4] = {false, false, false, false};
  std::string* field_ = nullptr;
  size_t position_ = 0;
  size_t skip_ = 0;
};

Result<CustomServer> record_from_json(std::span<const uint8_t> bytes) {
  RecordReader reader;
  // Strict mode: the one value, with white space around it, and nothing else.
  bool ok = json::sax_parse(bytes.begin(), bytes.end(), &reader, json::input_format_t::json, true);
  if (!ok) return make_error(reader.error.empty() ? "invalid JSON" : reader.error);
  return reader.record;
}

// The verifying key, or none when the text is not Base64 of 32 bytes.
std::optional<std::array<uint8_t, crypto_sign_PUBLICKEYBYTES>> verifying_key(std::string_view b64) {
  auto bytes = wyq_common::base64_decode(b64);
  if (!bytes || bytes->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Result<std::vector<uint8_t>> open_signed(const std::vector<uint8_t>& signed_message, std::string_view key_b64) {
  ensure_sodium();
  auto key = verifying_key(key_b64);
  if (!key || signed_message.size() < crypto_sign_BYTES) return make_error(kVerifyFailed);
  std::vector<uint8_t> message(signed_message.size() - crypto_sign_BYTES);
  unsigned long long len = 0;
  if (crypto_sign_open(message.data(), &len, signed_message.data(), signed_message.size(), key->data()) != 0) {
    return make_error(kVerifyFailed);
  }
  message.resize(static_cast<size_t>(len));
  return message;
}

CustomServer parse_plain(std::string_view text, size_t host_at) {
  CustomServer out;
  for (std::string_view element : split(text.substr(host_at), ",")) {
    if (element.empty()) continue;
    std::string lower = ascii_lower(element);
    if (lower.size() > 4 && lower.starts_with("host=")) {
      out.host = element.substr(5);
    } else if (lower.size() >= 4 && lower.starts_with("key=")) {
      out.key = element.substr(4);
    } else if (lower.size() >= 4 && lower.starts_with("api=")) {
      out.api = element.substr(4);
    } else if (lower.size() > 5 && lower.starts_with("relay=")) {
      out.relay = element.substr(6);
    }
  }
  return out;
}

}  // namespace

Result<CustomServer> decode_server_piece(std::string_view piece, std::string_view public_key_b64) {
  std::string reversed = reverse_characters(piece);
  auto bytes = wyq_common::base64_decode(reversed, wyq_common::Base64Alphabet::UrlSafeNoPadding);
  if (!bytes) bytes = wyq_common::base64_decode(reversed, wyq_common::Base64Alphabet::UrlSafe);
  if (!bytes) return make_error("Invalid Base64");
  if (auto plain = record_from_json(*bytes)) return plain;
  auto message = open_signed(*bytes, public_key_b64);
  if (!message) return std::unexpected(message.error());
  return record_from_json(*message);
}

Result<CustomServer> parse_custom_server_with_key(std::string_view name, std::string_view public_key_b64) {
  std::string lower = ascii_lower(name);
  if (lower.ends_with(".exe.exe")) {
    name.remove_suffix(8);
  } else if (lower.ends_with(".exe")) {
    name.remove_suffix(4);
  }
  lower.resize(name.size());

  if (size_t host_at = lower.find("host="); host_at != std::string::npos) {
    return parse_plain(name, host_at);
  }

  std::string text(name);
  text = text::replace_all(text, "-licensed---", "--");
  text = text::replace_all(text, "-licensed--", "--");
  text = text::replace_all(text, "-licensed-", "--");
  for (std::string_view piece : split(text, "--")) {
    if (auto r = decode_server_piece(text::trim_unicode_space(piece), public_key_b64)) return r;
    if (piece.find('(') == std::string_view::npos) continue;
    for (std::string_view part : split(piece, "(")) {
      if (auto r = decode_server_piece(text::trim_unicode_space(part), public_key_b64)) return r;
    }
  }
  return make_error(kParseFailed);
}

Result<CustomServer> parse_custom_server(std::string_view name) {
  return parse_custom_server_with_key(name, build_settings::server_settings_public_key());
}

}  // namespace custom_server
