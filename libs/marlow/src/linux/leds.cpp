#include "marlow/leds.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace marlow {
namespace {

std::mutex root_mu;
std::filesystem::path& root_path() {
  static std::filesystem::path root = "/sys/class/leds";
  return root;
}

}  // namespace

void set_led_root(std::filesystem::path root) {
  std::lock_guard lock(root_mu);
  root_path() = std::move(root);
}

std::filesystem::path led_root() {
  std::lock_guard lock(root_mu);
  return root_path();
}

std::optional<std::filesystem::path> find_led(std::string_view function) {
  const std::string suffix = "::" + std::string(function);
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(led_root(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > suffix.size() && name.ends_with(suffix)) names.push_back(name);
  }
  if (names.empty()) return std::nullopt;
  // Directory order is arbitrary: name order keeps the choice stable.
  std::sort(names.begin(), names.end());
  return led_root() / names.front();
}

bool led_on(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\v' || text.back() == '\f')) {
    text.remove_suffix(1);
  }
  // A decimal 32-bit integer with an optional sign, equal to 1.
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
    if (value > int64_t{1} << 31) return false;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return false;
  return value == 1;
}

bool read_led(std::string_view function) {
  auto dir = find_led(function);
  if (!dir) return false;
  std::ifstream in(*dir / "brightness", std::ios::binary);
  if (!in) return false;
  char buf[64];
  in.read(buf, sizeof buf);
  if (in.bad()) return false;
  return led_on(std::string_view(buf, static_cast<size_t>(in.gcount())));
}

}  // namespace marlow
